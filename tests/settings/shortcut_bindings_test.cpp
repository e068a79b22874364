/*
 * Drives the page commands that change, reset, suspend and resume a shortcut, and checks that the
 * stored text and the registered shortcut stay in step. Each test starts from a stored record with
 * two bindings that start-up has registered, so one of them can collide with the other. After a
 * failed change the earlier shortcut must be in force again, whether the text was bad, the system
 * refused it or the store could not be written. Suspending is different: it stays in effect until
 * a resume, even across a failed change.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "settings_fixture.hpp"

namespace qh::test {
namespace {

using settings::AppSettings;
using settings::ShortcutBinding;

class ShortcutBindings : public SettingsAppTest {
 protected:
  void SetUp() override {
    SettingsAppTest::SetUp();
    AppSettings s = AppSettings::defaults();
    s.bindings["test"] = ShortcutBinding{"test", "Test", "Logs only.", "alt+t", "alt+t"};
    // Written before start-up, because `init_shortcuts` registers whatever the record holds at
    // that moment.
    settings::write_settings(sim.app(), s);
    shortcut::init_shortcuts(sim.app());
  }

  // Asks the service and not the record, so a test can notice when the two disagree.
  bool registered(const char* text) const { return shortcuts->is_registered(*platform::parse_shortcut(text)); }
  std::string current(const std::string& id) const { return stored()["bindings"][id]["current_binding"]; }
};

TEST_F(ShortcutBindings, ChangeRegistersAndStoresTheNewText) {
  auto answer = page.invoke("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+shift+d"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, json::parse(R"({"success":true,"error":null,"binding":{"id":"transcribe",
        "name":"Transcribe","description":"Converts your speech into text.","default_binding":"ctrl+space",
        "current_binding":"ctrl+shift+d"}})"));
  EXPECT_TRUE(registered("ctrl+shift+d"));
  EXPECT_FALSE(registered("ctrl+space"));
  EXPECT_EQ(current("transcribe"), "ctrl+shift+d");

  // Reset takes no text from the page; the binding goes back to its own `default_binding`.
  auto reset = page.invoke("reset_binding", {{"id", "transcribe"}});
  ASSERT_TRUE(reset.ok) << reset.value;
  EXPECT_EQ(reset.value["binding"]["current_binding"], "ctrl+space");
  EXPECT_TRUE(registered("ctrl+space"));
  EXPECT_FALSE(registered("ctrl+shift+d"));
  EXPECT_EQ(current("transcribe"), "ctrl+space");
}

TEST_F(ShortcutBindings, ChangeToTheSameTextRegistersItAgain) {
  // This very binding already holds "ctrl+space". Its old registration must not count as a
  // conflict, or saving an unchanged shortcut would answer that it is already in use.
  auto answer = page.invoke("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+space"}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["success"], true);
  EXPECT_TRUE(registered("ctrl+space"));
}

// A failed change answers its error and leaves the record and the previous registration alone.
struct FailedChange {
  const char* name;
  std::string text;
  bool rejected;  // the command itself fails (else it answers success false)
  // Compared in full when the command itself fails. Otherwise only the beginning is compared,
  // since detail from the parser or the system follows it.
  std::string error_prefix;
};

class ShortcutBindingFailures : public ShortcutBindings, public ::testing::WithParamInterface<FailedChange> {};

TEST_P(ShortcutBindingFailures, KeepThePreviousShortcut) {
  // Set for every row but used by only one; the other texts never reach this shortcut.
  shortcuts->refuse(*platform::parse_shortcut("ctrl+f12"));
  const json before = stored();
  auto answer = page.invoke("change_binding", {{"id", "transcribe"}, {"binding", GetParam().text}});
  if (GetParam().rejected) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), GetParam().error_prefix);
  } else {
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["success"], false);
    EXPECT_TRUE(answer.value["binding"].is_null());
    EXPECT_TRUE(answer.value["error"].get<std::string>().starts_with(GetParam().error_prefix)) << answer.value["error"];
  }
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(registered("ctrl+space"));
  EXPECT_TRUE(registered("alt+t"));
}

// The rows fail at successive stages. "ctrl+alt" has no real key and is turned down by the command
// itself. "space+ctrl" has one and gets further, but does not parse because the modifier comes
// last. "ALT + T" parses to the shortcut that the "test" binding holds, and the error quotes the
// text as it was typed. "ctrl+f12" is valid and free, and only the system refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutBindingFailures,
    ::testing::Values(
        FailedChange{"only_modifiers", "ctrl+alt", true, "Shortcut must contain at least one non-modifier key"},
        FailedChange{"modifier_after_key", "space+ctrl", false,
                     "Failed to register shortcut: Failed to parse shortcut 'space+ctrl': "},
        FailedChange{"not_a_key", "win+a", false, "Failed to register shortcut: Failed to parse shortcut 'win+a': "},
        FailedChange{"held_by_another_binding", "ALT + T", false,
                     "Failed to register shortcut: Shortcut 'ALT + T' is already in use"},
        FailedChange{"refused_by_the_system", "ctrl+f12", false,
                     "Failed to register shortcut: Couldn't register shortcut 'ctrl+f12': "}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture's stores, refusing every open while `refuse` says so.
class RefusingStores final : public platform::KeyValueStores {
 public:
  // Takes the address of the fixture's pointer and not a copy, because the pointer is still null
  // when this object is made. It is followed only when a store is opened.
  RefusingStores(const std::shared_ptr<platform::FileKeyValueStores>* stores, std::function<bool()> refuse)
      : stores_(stores), refuse_(std::move(refuse)) {}
  Result<std::shared_ptr<platform::KeyValueStore>> open(std::string_view name) override {
    // Asked again at every open, so the same object works normally until the condition becomes
    // true and works again once it is false.
    if (refuse_()) return std::unexpected(std::string("No space left on device"));
    return (*stores_)->open(name);
  }

 private:
  const std::shared_ptr<platform::FileKeyValueStores>* stores_;
  std::function<bool()> refuse_;
};

class ShortcutBindingWriteFailure : public ShortcutBindings {
 protected:
  void SetUp() override {
    // Registered first, so it is the store every command reaches. The write fails once the new
    // shortcut is registered, which is the command's last step.
    sim.app().manage<platform::KeyValueStores>(
        std::make_shared<RefusingStores>(&stores, [this] { return registered("ctrl+shift+d"); }));
    // The base set-up already writes through the refusing stores. That succeeds because
    // "ctrl+shift+d" is not registered yet, and by then the service that the condition asks
    // exists.
    ShortcutBindings::SetUp();
  }
};

TEST_F(ShortcutBindingWriteFailure, RestoresThePreviousShortcut) {
  const json before = stored();
  auto answer = page.invoke("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+shift+d"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "No space left on device");
  // The new shortcut was already registered when the write failed, so the command has to remove it
  // and register the old one again.
  EXPECT_TRUE(registered("ctrl+space"));
  EXPECT_FALSE(registered("ctrl+shift+d"));
  // `stored()` uses the fixture's own stores, so it can read whether or not the wrapper is
  // refusing.
  EXPECT_EQ(stored(), before);
}

TEST_F(ShortcutBindings, UnknownIdAnswersNotFound) {
  for (const char* command : {"change_binding", "reset_binding"}) {
    // Both commands get the same arguments; `reset_binding` has no use for the text.
    auto answer = page.invoke(command, {{"id", "nope"}, {"binding", "ctrl+k"}});
    ASSERT_TRUE(answer.ok) << command;
    EXPECT_EQ(answer.value, json::parse(R"({"success":false,"binding":null,
            "error":"Binding with id 'nope' not found"})"));
  }
  // Suspending or resuming an unknown id is not an error, unlike changing one.
  EXPECT_TRUE(page.invoke("suspend_binding", {{"id", "nope"}}).ok);
  EXPECT_TRUE(page.invoke("resume_binding", {{"id", "nope"}}).ok);
}

TEST_F(ShortcutBindings, SuspendAndResume) {
  ASSERT_TRUE(page.invoke("suspend_binding", {{"id", "transcribe"}}).ok);
  EXPECT_FALSE(registered("ctrl+space"));
  // Neither call may be repeated: a second suspend finds nothing to unregister, and a second
  // resume finds the shortcut already held. Both answer with an error, so the page has to pair
  // them.
  auto again = page.invoke("suspend_binding", {{"id", "transcribe"}});
  EXPECT_TRUE(again.error().starts_with("Failed to unregister shortcut 'ctrl+space': ")) << again.value;

  ASSERT_TRUE(page.invoke("resume_binding", {{"id", "transcribe"}}).ok);
  EXPECT_TRUE(registered("ctrl+space"));
  EXPECT_EQ(page.invoke("resume_binding", {{"id", "transcribe"}}).error(), "Shortcut 'ctrl+space' is already in use");
}

TEST_F(ShortcutBindings, PagesRecordingOrderAfterAFailedChange) {
  // Suspend while editing, a refused text, then resume: the stored shortcut works again.
  ASSERT_TRUE(page.invoke("suspend_binding", {{"id", "transcribe"}}).ok);
  auto changed = page.invoke("change_binding", {{"id", "transcribe"}, {"binding", "space+ctrl"}});
  EXPECT_EQ(changed.value["success"], false);
  // The failed change does not bring back a shortcut that was suspended before it, so the resume
  // below is still needed.
  EXPECT_FALSE(registered("ctrl+space"));
  ASSERT_TRUE(page.invoke("resume_binding", {{"id", "transcribe"}}).ok);
  EXPECT_TRUE(registered("ctrl+space"));
}

TEST_F(ShortcutBindings, StartUpLogsABindingWhoseShortcutIsTaken) {
  // Drops what the set-up registered, so that the only conflict left is the one between the two
  // bindings in the new record.
  shortcuts->unregister_all();
  AppSettings s = AppSettings::defaults();
  // The spelling differs from "ctrl+space", but both parse to the same shortcut, so the clash does
  // not depend on equal text.
  s.bindings["also"] = ShortcutBinding{"also", "Also", "", "ctrl+space", "Ctrl+Space"};
  settings::write_settings(sim.app(), s);
  qh::log::ScopedCapture capture;
  shortcut::init_shortcuts(sim.app());
  EXPECT_TRUE(registered("ctrl+space"));
  // "also" sorts first, so it holds the shortcut and "transcribe" is refused.
  EXPECT_TRUE(capture.sink().contains(
      "Failed to register shortcut transcribe during init: Shortcut 'ctrl+space' is already in use"));
  // The refused binding stays in the record, where it can still be given another shortcut.
  EXPECT_EQ(settings::read_bindings(sim.app()).size(), 2U);
}

}  // namespace
}  // namespace qh::test
