/*
 * Checks that writing audio settings leaves the rest of the stored record as it is. A record is
 * stored and read through the adapter, then both the store and the audio copy are changed before
 * the copy is written back.
 */
#include <gtest/gtest.h>

#include "settings_fixture.hpp"
#include "wiring/settings_adapters.hpp"

namespace qh::test {
namespace {

using settings::AppSettings;

using AudioSettingsAdapter = SettingsAppTest;

TEST_F(AudioSettingsAdapter, ReadsTheRecordAndWritesOnlyTheAudioFields) {
  settings::AudioSettingsFromStore adapter({stores, sim.app().app_data_dir()});
  AppSettings s = AppSettings::defaults();
  s.selected_microphone = "USB Mic";
  s.audio_feedback = true;
  s.ai_scribe_enabled = false;
  settings::write_settings(sim.app(), s);

  auto audio = adapter.read();
  EXPECT_EQ(audio.selected_microphone, "USB Mic");
  EXPECT_TRUE(audio.audio_feedback);
  EXPECT_FALSE(audio.ai_scribe_enabled);

  // Another field changes between the audio read and its write; the write keeps that change.
  ASSERT_TRUE(page.invoke("change_ai_scribe_enabled_setting", {{"enabled", true}}).ok);
  audio.selected_output_device = "Headset";
  audio.system_audio_enabled = true;
  // This value and the ai_scribe_enabled one below must not reach the store: after the write the
  // record still holds false and true for them.
  audio.always_on_microphone = true;
  audio.ai_scribe_enabled = false;
  adapter.write(audio);

  const json after = stored();
  EXPECT_EQ(after["selected_output_device"], "Headset");
  EXPECT_EQ(after["system_audio_enabled"], true);
  EXPECT_EQ(after["always_on_microphone"], false);
  EXPECT_EQ(after["ai_scribe_enabled"], true);
  EXPECT_EQ(after["selected_microphone"], "USB Mic");
}

}  // namespace
}  // namespace qh::test
