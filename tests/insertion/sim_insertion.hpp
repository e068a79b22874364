#pragma once
// A simulated application with the scripted desktop wired as the program wires it: the simulated
// keyboard pastes the simulated clipboard into the desktop's focused element, the user session
// sends the paste keystroke, the paste-target worker and the EMR bridge run over the desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "clipboard.hpp"
#include "emr_bridge.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/user_session.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_desktop_input.hpp"
#include "ports/companion_windows.hpp"
#include "ports/dictation_services.hpp"
#include "support/fake_page.hpp"
#include "windows_uia.hpp"

namespace qh::test {

// Records what insertion shows instead of showing it.
class RecordingFeedback final : public NoCompanionWindows, public OverlayControls {
 public:
  void set_tray_state(const AppHandle&, TrayIconState state) override {
    if (state == TrayIconState::Idle) add("tray: idle");
  }
  void set_overlay_state(const AppHandle&, std::string_view state, const std::optional<std::string>&) override {
    add("overlay: " + std::string(state));
  }
  void show_copied_overlay(const AppHandle&) override { add("overlay: copied"); }
  Status report_recording_error(const AppHandle&, const OperationContext&, const std::string& message) override {
    add("notice: " + message);
    return {};
  }
  void collapse_controls() override { add("controls: collapsed"); }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.starts_with("notice: ")) out.push_back(s.substr(8));
    }
    return out;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

struct SimInsertion {
  explicit SimInsertion(bool with_worker = true) {
    clipboard = std::make_shared<platform::sim::SimClipboard>();
    keyboard = std::make_shared<platform::sim::SimKeyboard>();
    desktop = std::make_shared<platform::sim::SimDesktop>(clipboard);
    keyboard->set_sink(desktop);
    desktop->set_own_process_id(1);
    const auto& app = sim.app();
    app.manage<platform::Clipboard>(clipboard);
    app.manage<platform::KeyboardSimulator>(keyboard);
    app.manage<platform::AccessibleDesktop>(desktop);
    app.manage<CompanionWindows>(feedback);
    app.manage<OverlayControls>(feedback);
    session = std::make_shared<UserSession>(std::make_shared<clipboard::PasteShortcut>(app));
    app.manage<UserSession>(session);
    app.manage(cache);
    if (with_worker) {
      worker = *UiaWorker::spawn(desktop);
      app.manage<UiaWorker>(worker);
    }
    bridge = EmrBridge::spawn(desktop);
    app.manage<EmrBridge>(bridge);
  }

  const AppHandle& app() const { return sim.app(); }

  // Runs `step` on the simulated shell's loop, the main thread, where the program runs its
  // insertion pipeline; a loop that does not take the step is a test failure.
  template <class F>
  auto on_main(F&& step) {
    using R = std::invoke_result_t<F&>;
    auto answer = app().run_on_main(std::forward<F>(step), std::chrono::minutes(5));
    if constexpr (std::is_void_v<R>) {
      EXPECT_TRUE(answer.has_value()) << answer.error();
    } else {
      if (!answer) {
        ADD_FAILURE() << answer.error();
        return R(std::unexpected(answer.error()));
      }
      return std::move(*answer);
    }
  }

  // Signs `user` in and opens a recording operation.
  OperationContext begin(const std::string& user = "user-1") {
    if (session->get_current_user() != user) {
      auto ticket = session->begin_auth_transition();
      (void)session->set_user(*ticket, user);
    }
    return *session->begin_recording_operation(false);
  }

  // An editor process with a window and one focused text field holding `value`.
  struct Editor {
    platform::WindowId window;
    platform::sim::ElementId field;
  };
  Editor editor(std::uint32_t pid, std::string title, std::string value = "", platform::sim::SimElementSpec spec = {},
                std::string image = "/usr/bin/editor") {
    desktop->add_process(pid, std::move(image));
    auto window = desktop->add_window({pid, std::move(title)});
    spec.value = std::move(value);
    auto field = desktop->add_element(desktop->root_element(window), spec);
    desktop->focus(field);
    return {window, field};
  }

  SimApp sim;
  std::shared_ptr<platform::sim::SimClipboard> clipboard;
  std::shared_ptr<platform::sim::SimKeyboard> keyboard;
  std::shared_ptr<platform::sim::SimDesktop> desktop;
  std::shared_ptr<RecordingFeedback> feedback = std::make_shared<RecordingFeedback>();
  std::shared_ptr<UserSession> session;
  std::shared_ptr<LastScribeCache> cache = std::make_shared<LastScribeCache>();
  std::shared_ptr<UiaWorker> worker;
  std::shared_ptr<EmrBridge> bridge;
};

}  // namespace qh::test
