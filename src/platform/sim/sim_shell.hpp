#pragma once

// In-process shell: a task loop as the main thread, windows that keep their state in memory,
// every emitted event recorded, and hooks for tests to act as a page, a user or the desktop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell.hpp"

namespace qh::platform::sim {

struct EmittedEvent {
  std::string target;  // window label, or empty for all windows
  std::string event;
  ojson payload;
};

class SimWindow final : public Window {
 public:
  explicit SimWindow(WindowConfig config);
  const std::string& label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Result<bool> is_visible() const override;
  Status set_position(Position physical) override;
  Result<Position> outer_position() const override;
  Status set_size(Size logical) override;
  Result<Size> inner_size() const override;
  Result<Size> outer_size() const override;
  Status set_always_on_top(bool on) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Result<double> scale_factor() const override;
  Status close() override;
  Status start_dragging() override;
  Result<bool> is_focused() const override { return focused(); }

  // Test view of the window's state.
  bool visible() const;
  bool focused() const;
  bool closed() const;
  bool always_on_top() const;
  bool ignores_cursor() const;
  const WindowConfig& config() const { return config_; }
  // The scale factor of the monitor the window is on (1 unless a test sets it).
  void set_scale(double s);
  int drag_starts() const;
  // The next `start_dragging` fails with `text`.
  void fail_next_drag(std::string text);

 private:
  WindowConfig config_;
  mutable std::mutex mutex_;
  bool visible_;
  bool focused_ = false;
  bool closed_ = false;
  bool always_on_top_;
  bool ignore_cursor_ = false;
  Position position_;
  Size size_;  // logical
  double scale_ = 1.0;
  int drag_starts_ = 0;
  std::optional<std::string> drag_failure_;
};

class SimTray final : public Tray {
 public:
  Result<std::vector<std::string>> set_menu(const Menu& menu) override;
  Status set_tooltip(std::string_view text) override;
  Status set_title(std::optional<std::string> text) override;
  Status set_icon(std::string_view resource_name) override;
  Menu menu() const;
  std::string tooltip() const;
  std::optional<std::string> title() const;
  std::string icon() const;
  int icon_sets() const;
  // The platform cannot create the item with this id (or a separator, with "separator").
  void fail_item(std::string id);

 private:
  mutable std::mutex mutex_;
  Menu menu_;
  std::string tooltip_;
  std::optional<std::string> title_;
  std::string icon_;
  int icon_sets_ = 0;
  std::vector<std::string> failing_;
};

class SimShell final : public Shell {
 public:
  explicit SimShell(ShellConfig config);
  ~SimShell() override;

  int run() override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;

  void emit(std::string_view event, const ojson& payload) override;
  void emit_to(std::string_view label, std::string_view event, const ojson& payload) override;

  Tray& tray() override { return tray_; }
  Status popup_context_menu(std::string_view window_label, const Menu& menu) override;
  std::vector<Monitor> monitors() const override;
  std::optional<Position> cursor_position() const override;

  void set_invoke_handler(InvokeHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_run_event_handler(RunEventHandler handler) override;
  void set_menu_event_handler(MenuEventHandler handler) override;
  void set_second_instance_handler(SecondInstanceHandler handler) override;

  void request_exit(int code) override;
  void request_termination() override;
  void request_restart() override;

  const ShellConfig& config() const override { return config_; }
  std::filesystem::path app_data_dir() const override;
  std::filesystem::path resource_dir() const override;

  // ---- hooks for tests and the headless mode ----

  // A page in window `label` calls `command`; `responder` receives the answer (from any thread).
  void invoke_from_page(std::string label, std::string command, std::variant<json, std::vector<std::uint8_t>> args,
                        ReplyChannel::Responder responder);
  void click_menu_item(std::string id);
  // A second launch of the program hands over its arguments and working directory, as the
  // desktop's single-instance guard does.
  void launch_again(std::vector<std::string> args, std::string cwd);
  // Raises a window event as the desktop would; answers whether a handler prevented it.
  void raise_window_event(WindowEvent event);

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  // Waits until `count` events named `name` were emitted.
  bool wait_for_event(std::string_view name, std::chrono::milliseconds timeout, size_t count = 1) const;
  void clear_events();
  std::optional<Menu> last_context_menu() const;
  SimTray& sim_tray() { return tray_; }
  std::shared_ptr<SimWindow> sim_window(std::string_view label) const;
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor_position(std::optional<Position> p);
  // Runs every closure posted so far (waits until the loop has reached them).
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool running() const;
  int restart_requests() const;

 private:
  void dispatch_exit_request(int code, bool termination = false);

  ShellConfig config_;
  SimTray tray_;

  mutable std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool running_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;

  mutable std::mutex state_mutex_;
  mutable std::condition_variable events_cv_;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
  std::optional<Menu> context_menu_;
  std::vector<Monitor> monitors_;
  std::optional<Position> cursor_;
  int restart_requests_ = 0;

  InvokeHandler invoke_handler_;
  WindowEventHandler window_handler_;
  RunEventHandler run_handler_;
  MenuEventHandler menu_handler_;
  SecondInstanceHandler second_instance_handler_;
};

}  // namespace qh::platform::sim
