#include "platform/windows/browser_shell.hpp"

#include "core/log.hpp"
#include "platform/own_process.hpp"
#include "platform/windows/display_monitors.hpp"

namespace qh::platform::windows {

namespace {
constexpr const char* kLogTarget = "platform::windows::browser_shell";
}

Result<std::shared_ptr<BrowserShell>> BrowserShell::start(std::shared_ptr<Shell> pages, BrowserShellOptions options) {
  if (options.browser.empty()) options.browser = QH_TRY(find_app_browser());
  if (!options.spawner) options.spawner = make_process_spawner();
  std::shared_ptr<BrowserShell> shell(new BrowserShell(std::move(pages), std::move(options)));
  shell->loop_ = QH_TRY(MessageLoopThread::start("qh-windows"));

  // The tray's and the guard's threads reach the main loop through the page shell, which outlives
  // them (both end in the destructor); the shell itself is held there only on the main thread, so
  // that its last owner never lets go of it on one of those threads.
  std::weak_ptr<BrowserShell> weak = shell;
  Shell* page_shell = shell->pages_.get();
  TrayOptions tray;
  tray.resource_dir = shell->resource_dir();
  tray.builtin_icon_rgba = shell->options_.tray_icon_rgba;
  tray.builtin_icon_side = shell->options_.tray_icon_side;
  tray.on_menu_event = [page_shell, weak](std::string_view id) {
    page_shell->post_to_main([weak, id = std::string(id)] {
      if (auto s = weak.lock(); s && s->menu_handler_) s->menu_handler_(id);
    });
  };
  shell->tray_ = QH_TRY(Win32Tray::create(shell->loop_, std::move(tray)));
  shell->session_end_ = QH_TRY(SessionEndWindow::create(shell->loop_, [] { report_termination_request(); }));

  if (auto* instance = shell->options_.instance.get()) {
    shell->instance_thread_ = std::thread([page_shell, weak, instance] {
      while (auto handover = instance->accept_one()) {
        page_shell->post_to_main([weak, handover = std::move(*handover)]() mutable {
          if (auto s = weak.lock()) s->on_second_launch(std::move(handover.args), std::move(handover.cwd));
        });
      }
    });
  }
  return shell;
}

BrowserShell::~BrowserShell() {
  retire_instance();
  end_browsers();
  session_end_.reset();
  tray_.reset();  // on the window thread, before the thread ends
}

int BrowserShell::run() {
  const int code = pages_->run();
  // No launch is handed to a program on its way out (nor, after a restart request, to the old
  // instance instead of the new one): later launches wait for this process to end.
  retire_instance();
  end_browsers();
  return code;
}

void BrowserShell::retire_instance() {
  if (!options_.instance) return;
  options_.instance->stop();
  if (instance_thread_.joinable()) instance_thread_.join();
  options_.instance->retire();
}

void BrowserShell::end_browsers() {
  std::map<std::string, std::shared_ptr<BrowserAppWindow>, std::less<>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows = windows_;
  }
  for (auto& [label, window] : windows) window->end_browser();
}

Result<std::shared_ptr<Window>> BrowserShell::create_window(const WindowConfig& config) {
  BrowserAppWindow::Launch launch;
  launch.spawner = options_.spawner;
  launch.browser = options_.browser;
  launch.profile = QH_TRY(app_window_profile(app_data_dir(), config.label));
  launch.address = options_.page_address(config.url.starts_with('/') ? config.url : "/" + config.url, config.label);
  auto state = QH_TRY(pages_->create_window(config));
  auto window = std::make_shared<BrowserAppWindow>(std::move(state), config, std::move(launch));
  {
    std::lock_guard lock(windows_mutex_);
    if (auto old = windows_.find(config.label); old != windows_.end()) old->second->end_browser();
    windows_[config.label] = window;
  }
  if (config.visible) QH_TRY_STATUS(window->show());
  return std::static_pointer_cast<Window>(window);
}

std::vector<Monitor> BrowserShell::monitors() const { return display_monitors(); }

std::optional<Position> BrowserShell::cursor_position() const { return windows::cursor_position(); }

std::shared_ptr<Window> BrowserShell::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void BrowserShell::set_menu_event_handler(MenuEventHandler h) {
  menu_handler_ = h;
  pages_->set_menu_event_handler(std::move(h));
}

void BrowserShell::set_second_instance_handler(SecondInstanceHandler h) { second_instance_handler_ = std::move(h); }

void BrowserShell::on_second_launch(std::vector<std::string> args, std::string cwd) {
  if (second_instance_handler_) {
    second_instance_handler_(std::move(args), std::move(cwd));
    return;
  }
  auto main = window("main");
  if (!main) return;
  if (auto shown = main->show(); !shown) QH_WARN(kLogTarget, "Could not show the main window: {}", shown.error());
}

}  // namespace qh::platform::windows
