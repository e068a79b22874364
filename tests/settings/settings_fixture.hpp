/*
 * Puts the application under test between controlled inputs and readable outputs: commands enter
 * through the fake page and key events through the simulated shortcut service, while results are
 * read from the store, the registrations, the recorded calls and the captured log. SetUp hands the
 * application the same shared objects the test keeps, so setting a field on a fake changes the
 * next answer the code gets. Presses run on the main loop and releases on threads of their own,
 * which is why the two helpers wait in different ways and TearDown joins threads before anything
 * else.
 */
#pragma once
// A simulated application with the settings store, the simulated global-shortcut service, the
// toggle states and stand-ins of the neighbouring services, and a page to call commands.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actions.hpp"
#include "core/log.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/sim/sim_global_shortcut.hpp"
#include "ports/companion_windows.hpp"
#include "ports/settings_services.hpp"
#include "settings.hpp"
#include "shortcut.hpp"
#include "support/call_log.hpp"
#include "support/fake_page.hpp"

namespace qh::test {

struct FakeSession final : settings::SessionService {
  std::optional<std::string> user;
  bool operation = false;
  std::optional<std::string> get_current_user() const override { return user; }
  bool has_current_operation() const override { return operation; }
};

struct FakeRecording final : settings::RecordingStatus {
  // Atomic because a release asks for these flags from a service thread, while the test sets them
  // from its own.
  std::atomic<bool> recording{false};
  std::atomic<bool> paused{false};
  bool is_recording() const override { return recording; }
  // `paused` alone does not count: with `recording` false and `paused` true the answer is false,
  // so a test must set both flags to get a paused recording.
  bool is_paused() const override { return recording && paused; }
  std::optional<std::string> active_binding_id() const override {
    // A paused recording still names its binding, because only `recording` is looked at.
    if (!recording) return std::nullopt;
    return std::string("transcribe");
  }
};

// The overlay and companion calls of the settings, recorded.
struct FakeWindows final : NoCompanionWindows {
  test::CallLog calls;
  void record(std::string call) { calls.add(std::move(call)); }
  std::vector<std::string> taken() { return calls.take(); }
  void refresh_companion(const AppHandle&) override { record("refresh_companion"); }
  void update_overlay_position(const AppHandle&) override { record("update_overlay_position"); }
  Status pause_visit(const AppHandle&, bool paused) override {
    record(paused ? "pause_visit(true)" : "pause_visit(false)");
    return {};
  }
};

struct FakeCloud final : settings::CloudDictationService {
  std::optional<settings::LastCloudDictation> last;
  std::optional<settings::LastCloudDictation> take_last_dictation_for_raw(const std::string& user) override {
    // A request for another user gets nothing and leaves the entry in place. The matching user's
    // request empties it, so a second one in a row finds nothing.
    if (!last || last->user_id != user) return std::nullopt;
    return std::exchange(last, std::nullopt);
  }
};

struct FakeCache final : settings::LastNoteCache {
  std::vector<std::string> contents;
  void set(const std::string& user, const std::string& content, const std::optional<std::string>&) override {
    // User `u` with content `c` reads back as `u:c`; the third argument is not recorded.
    contents.push_back(user + ":" + content);
  }
};

struct FakeClipboard final : settings::VerifiedClipboard {
  std::vector<std::string> texts;
  Result<void> write_text_verified(const std::string& text) override {
    texts.push_back(text);
    return {};
  }
};

// What the transcribe action of the action map was asked to do, read from its log lines.
class TranscribeCalls {
 public:
  struct Call {
    std::string op;  // "start" or "stop"
    std::string binding_id;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls() {
    std::vector<Call> out;
    for (const auto& r : capture_.sink().records()) {
      for (const char* op : {"start", "stop"}) {
        const std::string prefix = std::string("TranscribeAction::") + op + " called for binding: ";
        // `rfind` at position 0 can only match at the start, so this is a prefix test. The line
        // `TranscribeAction::start called for binding: transcribe` becomes {"start",
        // "transcribe"}.
        if (r.message.rfind(prefix, 0) == 0) out.push_back({op, r.message.substr(prefix.size())});
      }
    }
    return out;
  }
  void reset() { capture_.sink().clear(); }

 private:
  // Captures from construction on, so lines logged before SetUp creates the object are not
  // counted.
  log::ScopedCapture capture_;
};

class SettingsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& a = sim.app();
    stores = std::make_shared<platform::FileKeyValueStores>(a.app_data_dir());
    // Handed over under the interface type, which lets a derived fixture fill the same slot with
    // another class by registering it earlier.
    a.manage<platform::KeyValueStores>(stores);
    // The service posts presses to the main loop through this function. The lambda holds a raw
    // pointer to the shell, so `sim` has to outlive every post.
    shortcuts = std::make_shared<platform::sim::SimGlobalShortcutService>(
        [shell = &sim.shell()](std::function<void()> fn) { shell->post_to_main(std::move(fn)); });
    a.manage<platform::GlobalShortcutService>(shortcuts);
    toggles = std::make_shared<shortcut::ShortcutToggleStates>();
    a.manage(toggles);
    a.manage<settings::SessionService>(session);
    a.manage<settings::RecordingStatus>(recording);
    a.manage<CompanionWindows>(windows);
    a.manage<settings::CloudDictationService>(cloud);
    a.manage<settings::LastNoteCache>(cache);
    a.manage<settings::VerifiedClipboard>(clipboard);
    transcribe_calls = std::make_unique<TranscribeCalls>();
  }

  void TearDown() override {
    // Joined first, because a release thread may still be running a handler that uses the
    // registrations and stores dealt with below.
    shortcuts->join_release_threads();
    shortcuts->unregister_all();
    stores->flush();
  }

  // The stored "settings" value, or null.
  json stored() const {
    auto store = stores->open(settings::kStoreFile);
    auto v = (*store)->get(settings::kSettingsKey);
    return v ? *v : json(nullptr);
  }
  void store_value(const json& v) const {
    // Goes past the settings code, so a test can plant a record that the normal write would
    // correct or could never produce.
    auto store = stores->open(settings::kStoreFile);
    (*store)->set(settings::kSettingsKey, v);
  }

  // Runs a press or release like the desktop does and waits until the handler ran.
  void press(const std::string& text) {
    ASSERT_TRUE(shortcuts->press(*platform::parse_shortcut(text))) << text;
    // The press is only queued so far; without the drain a test would check results before the
    // handler had run.
    ASSERT_TRUE(sim.shell().drain());
  }
  void release(const std::string& text) {
    ASSERT_TRUE(shortcuts->release(*platform::parse_shortcut(text))) << text;
    // Releases do not go through the main loop, so draining it would not wait for them; joining
    // their threads does.
    shortcuts->join_release_threads();
  }

  // Declared first so that it is built before `page`, which takes it, and destroyed after the
  // other members.
  SimApp sim;
  FakePage page{sim};
  // Null until SetUp, though a derived fixture may already keep the address of this member before
  // that.
  std::shared_ptr<platform::FileKeyValueStores> stores;
  std::shared_ptr<platform::sim::SimGlobalShortcutService> shortcuts;
  std::shared_ptr<shortcut::ShortcutToggleStates> toggles;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FakeRecording> recording = std::make_shared<FakeRecording>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::unique_ptr<TranscribeCalls> transcribe_calls;
};

}  // namespace qh::test
