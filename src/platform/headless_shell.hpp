/*
 * Offers the Shell interface by forwarding windows, menus, handlers and the main loop's work to a
 * simulated shell, while events go to the pages through the bridge. Both parts are set by start(),
 * which is the only way to get an object, so the methods use them without a null test.
 */
#pragma once
// The shell for machines without a display: the simulated shell's main loop and windows, with the
// pages served by the headless page bridge; page calls and the core's events cross that bridge.
#include <memory>

#include "app_context.hpp"
#include "platform/headless_bridge.hpp"
#include "platform/sim/sim_shell.hpp"

namespace qh::platform {

class HeadlessShell final : public Shell {
 public:
  // Starts the page bridge on 127.0.0.1 (port from QUILLHARBOR_BRIDGE_PORT, else ephemeral).
  static Result<std::shared_ptr<HeadlessShell>> start(ShellConfig config, const app_context::AppContext& context);
  ~HeadlessShell() override;

  // The reference is valid only as long as this shell lives.
  HeadlessBridge& bridge() { return *bridge_; }
  sim::SimShell& sim() { return *sim_; }

  // Blocks in the simulated main loop, then stops the bridge and returns the loop's exit code.
  // After that, events no longer reach a page.
  int run() override;
  void post_to_main(std::function<void()> fn) override { sim_->post_to_main(std::move(fn)); }
  bool on_main_thread() const override { return sim_->on_main_thread(); }
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override {
    return sim_->create_window(config);
  }
  std::shared_ptr<Window> window(std::string_view label) const override { return sim_->window(label); }
  std::vector<std::string> window_labels() const override { return sim_->window_labels(); }
  // Events bypass the simulated shell: this one goes to every connected page, and emit_to goes to
  // the pages of the one window named.
  void emit(std::string_view event, const ojson& payload) override;
  void emit_to(std::string_view label, std::string_view event, const ojson& payload) override;
  Tray& tray() override { return sim_->tray(); }
  Status popup_context_menu(std::string_view label, const Menu& menu) override {
    return sim_->popup_context_menu(label, menu);
  }
  std::vector<Monitor> monitors() const override { return sim_->monitors(); }
  std::optional<Position> cursor_position() const override { return sim_->cursor_position(); }
  // Page calls arriving over the bridge are passed to the simulated shell's invoke_from_page, so
  // the handler is set there and not on the bridge.
  void set_invoke_handler(InvokeHandler h) override { sim_->set_invoke_handler(std::move(h)); }
  void set_window_event_handler(WindowEventHandler h) override { sim_->set_window_event_handler(std::move(h)); }
  void set_run_event_handler(RunEventHandler h) override { sim_->set_run_event_handler(std::move(h)); }
  void set_menu_event_handler(MenuEventHandler h) override { sim_->set_menu_event_handler(std::move(h)); }
  void request_exit(int code) override { sim_->request_exit(code); }
  void request_termination() override { sim_->request_termination(); }
  void request_restart() override { sim_->request_restart(); }
  const ShellConfig& config() const override { return sim_->config(); }
  std::filesystem::path app_data_dir() const override { return sim_->app_data_dir(); }
  std::filesystem::path resource_dir() const override { return sim_->resource_dir(); }

 private:
  // Private, as a shell without its two parts would be unusable.
  HeadlessShell() = default;
  std::shared_ptr<sim::SimShell> sim_;
  // Declared after the simulated shell and therefore destroyed before it.
  std::unique_ptr<HeadlessBridge> bridge_;
};

}  // namespace qh::platform
