/*
 * Calls the audio commands the way the page does, with JSON arguments in and a value or an error
 * text out. The fixture registers fake session, companion and settings objects with a simulated
 * app, then builds a real recording manager on top. Tests change the fakes or the simulated
 * devices, invoke a command, and check the reply together with the stored settings, live streams
 * and window refreshes. Much of the checking concerns order: guards run before devices are listed,
 * and a failed change leaves the earlier state behind.
 */
#include <gtest/gtest.h>

#include "audio_fakes.hpp"
#include "audio_test_support.hpp"
#include "support/fake_page.hpp"

namespace qh::test::audio {
namespace {

using qh::commands::AudioSessionView;
using qh::managers::audio::AudioRecordingManager;
using qh::managers::audio::AudioSettingsStore;

class AudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of adding sets the listed index, so USB Mic becomes "0" and Built-in Mic "1". The
    // default is deliberately the second one, so a mix-up of "first" and "default" would show.
    mic = sims.add_input("USB Mic");
    builtin = sims.add_input("Built-in Mic");
    sims.add_output("Speakers");
    sims.host().set_default_input("Built-in Mic");
    sims.host().set_default_output("Speakers");
    // The fakes go in before the manager is built from the app, so they are there for anything it
    // looks up.
    app().manage<AudioSessionView>(session);
    app().manage<CompanionWindows>(companion);
    app().manage<AudioSettingsStore>(settings);
    manager = std::make_shared<AudioRecordingManager>(app());
    app().manage<AudioRecordingManager>(manager);
  }
  // Closes whatever a test left open while the simulated devices still exist.
  void TearDown() override {
    manager->close_microphone_stream();
    manager->stop_any_mic_preview();
  }
  const AppHandle& app() { return sim_app.app(); }
  // Returns a copy made under the lock, so a check works on one consistent snapshot.
  AudioSettings stored() {
    std::lock_guard l(settings->m);
    return settings->value;
  }

  SimHostScope sims;
  SimApp sim_app;
  // Built from sim_app, so it must stay declared after it; members are constructed in the order of
  // declaration.
  FakePage page{sim_app};
  std::shared_ptr<sim::SimDevice> mic, builtin;
  // Shared with the app, which lets a test change a fake's state after it has been registered.
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FakeCompanion> companion = std::make_shared<FakeCompanion>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<AudioRecordingManager> manager;
};

TEST_F(AudioCommands, DeviceListsBeginWithTheDefaultEntry) {
  auto mics = page.invoke("get_available_microphones");
  ASSERT_TRUE(mics.ok) << mics.value;
  // The "default" entry comes on top of the real devices, and the real default input is marked as
  // well, so two entries have is_default set. Indexes are strings and start at "0" after the extra
  // entry.
  EXPECT_EQ(
      mics.value.dump(),
      R"([{"index":"default","is_default":true,"name":"Default"},{"index":"0","is_default":false,"name":"USB Mic"},)"
      R"({"index":"1","is_default":true,"name":"Built-in Mic"}])");
  auto outs = page.invoke("get_available_output_devices");
  ASSERT_TRUE(outs.ok);
  ASSERT_EQ(outs.value.size(), 2u);
  EXPECT_EQ(outs.value[1]["index"], "0");  // playback-only devices keep their own numbering
  EXPECT_EQ(outs.value[1]["name"], "Speakers");

  // The same host error reaches the page with a different prefix from each of the two commands.
  sims.host().set_list_error("host is gone");
  EXPECT_EQ(page.invoke("get_available_microphones").error(), "Failed to list audio devices: host is gone");
  EXPECT_EQ(page.invoke("get_available_output_devices").error(), "Failed to list output devices: host is gone");
}

TEST_F(AudioCommands, SelectingTheMicrophone) {
  struct Case {
    const char* name;
    std::string device;
    std::string error;                        // empty: accepted
    std::optional<std::string> stored_after;  // the stored selection afterwards
  };
  // The rows run in order on the same settings. The second is refused, so it still finds the "USB
  // Mic" stored by the first. Device names must match in case, whereas the default sentinel may be
  // written in any case and clears the selection.
  const std::vector<Case> cases = {
      {"a listed device", "USB Mic", "", "USB Mic"},
      {"letter case differs", "usb mic", "This microphone is no longer available. Choose another input.", "USB Mic"},
      {"the default sentinel", "DEFAULT", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = page.invoke("set_selected_microphone", {{"deviceName", c.device}});
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(stored().selected_microphone, c.stored_after) << c.name;
  }
  // An empty selection is reported to the page as "default".
  EXPECT_EQ(page.invoke("get_selected_microphone").value, "default");
  // One refresh for each of the two accepted choices and none for the refused one.
  EXPECT_EQ(companion->refreshes, 2);
}

TEST_F(AudioCommands, GuardsComeFirst) {
  // Works as a tripwire: a command that listed devices before its guard would return this text and
  // not the guard's message.
  sims.host().set_list_error("must not be listed");
  session->operation = true;
  EXPECT_EQ(page.invoke("set_selected_microphone", {{"deviceName", "USB Mic"}}).error(),
            "Finish the active visit before changing recording settings.");
  EXPECT_EQ(page.invoke("change_system_audio_enabled_setting", {{"enabled", true}}).error(),
            "Finish the active visit before changing recording settings.");
  EXPECT_FALSE(stored().system_audio_enabled);
  // Cleared so that the missing login is the one remaining reason to refuse.
  session->operation = false;
  session->signed_in = false;
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"set_selected_microphone", {{"deviceName", "USB Mic"}}},
                                                 {"set_selected_output_device", {{"deviceName", "Speakers"}}},
                                                 {"update_microphone_mode", {{"alwaysOn", false}}},
                                                 {"change_system_audio_enabled_setting", {{"enabled", true}}}}) {
    EXPECT_EQ(page.invoke(command, args).error(), "Authentication required: No user logged in") << command;
  }
  // Covers both rounds: none of the refused commands wrote to the settings.
  EXPECT_EQ(settings->writes, 0);
}

TEST_F(AudioCommands, AFailedReopenRestoresThePreviousMicrophone) {
  // Nothing is selected yet, so the stream opens on the default, Built-in Mic.
  ASSERT_TRUE(manager->open_microphone_stream());
  // USB Mic stays in the device list and passes that check; it fails later, when the recorder asks
  // for its configurations.
  mic->set_configs_error("device busy");
  auto r = page.invoke("set_selected_microphone", {{"deviceName", "USB Mic"}});
  EXPECT_EQ(r.error(), "Couldn\u2019t select microphone: Failed to open recorder: device busy");
  // The selection is back to what it was before the command, not left on the microphone that
  // failed.
  EXPECT_EQ(stored().selected_microphone, std::nullopt);
  EXPECT_EQ(manager->microphone_name(), "Built-in Mic");  // reopened on the previous microphone
  EXPECT_TRUE(manager->is_stream_open());
  // Exactly one live stream shows that the earlier stream was closed before the microphone was
  // opened again.
  EXPECT_TRUE(wait_until([&] { return builtin->live_streams() == 1; }));
  EXPECT_EQ(companion->refreshes, 0);
}

TEST_F(AudioCommands, OutputDeviceModeAndCallAudioSettings) {
  // Unlike microphones, an output device is stored without being looked up in the list, so an
  // unknown name is accepted.
  ASSERT_TRUE(page.invoke("set_selected_output_device", {{"deviceName", "Not A Device"}}).ok);
  EXPECT_EQ(page.invoke("get_selected_output_device").value, "Not A Device");
  ASSERT_TRUE(page.invoke("set_selected_output_device", {{"deviceName", "default"}}).ok);
  EXPECT_EQ(page.invoke("get_selected_output_device").value, "default");

  EXPECT_EQ(page.invoke("update_microphone_mode", {{"alwaysOn", true}}).error(),
            "Always-on microphone is no longer supported");
  // Turning the mode off is still accepted, although turning it on is refused.
  ASSERT_TRUE(page.invoke("update_microphone_mode", {{"alwaysOn", false}}).ok);
  EXPECT_FALSE(stored().always_on_microphone);
  EXPECT_EQ(page.invoke("get_microphone_mode").value, false);

  ASSERT_TRUE(page.invoke("change_system_audio_enabled_setting", {{"enabled", true}}).ok);
  EXPECT_TRUE(stored().system_audio_enabled);
  EXPECT_EQ(page.invoke("is_system_audio_initialized").value, false);  // nothing opened a stream yet
}

TEST_F(AudioCommands, PreviewOnlyInTheWalkthroughRehearsal) {
  // The rehearsal flag starts out unset, so this is refused before any device is opened.
  EXPECT_EQ(page.invoke("start_mic_level_preview", {{"previewId", "w1"}}).error(),
            "Microphone preview is only available in the walkthrough.");
  companion->rehearsing_flag = true;
  // A rehearsal alone isn't enough: an active recording still blocks the preview.
  session->operation = true;
  EXPECT_EQ(page.invoke("start_mic_level_preview", {{"previewId", "w1"}, {"deviceName", nullptr}}).error(),
            "Finish the active recording first.");
  session->operation = false;
  ASSERT_TRUE(page.invoke("start_mic_level_preview", {{"previewId", "w1"}, {"deviceName", "USB Mic"}}).ok);
  EXPECT_EQ(mic->live_streams(), 1);
  // A preview is stopped by its own id. Any other id gets a successful reply but leaves the stream
  // running.
  ASSERT_TRUE(page.invoke("stop_mic_level_preview", {{"previewId", "nobody"}}).ok);
  EXPECT_EQ(mic->live_streams(), 1);
  ASSERT_TRUE(page.invoke("stop_mic_level_preview", {{"previewId", "w1"}}).ok);
  EXPECT_EQ(mic->live_streams(), 0);
  // A named microphone that is missing gives an error; the preview doesn't fall back to the
  // default.
  EXPECT_EQ(page.invoke("start_mic_level_preview", {{"previewId", "w2"}, {"deviceName", "Gone"}}).error(),
            "Selected microphone is unavailable.");
}

}  // namespace
}  // namespace qh::test::audio
