/*
 * Runs posted closures one at a time on the thread that called run(). Page calls, menu clicks,
 * second launches, window events and exit requests are all posted there, so their handlers run in
 * the order of posting. The queue and loop flags are guarded by loop_mutex_, the windows, events
 * and monitors by state_mutex_, and the two are not held together. Windows and the tray have locks
 * of their own and can be read from other threads.
 */
#include "platform/sim/sim_shell.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace qh::platform::sim {

namespace {
constexpr std::string_view kLogTarget = "platform::sim_shell";
}  // namespace

// ---------------------------------------------------------------- SimWindow

SimWindow::SimWindow(WindowConfig config)
    : config_(std::move(config)), visible_(config_.visible), always_on_top_(config_.always_on_top) {
  position_ = {config_.x.value_or(0), config_.y.value_or(0)};
  size_ = {config_.width, config_.height};
}

Status SimWindow::show() {
  std::lock_guard lock(mutex_);
  // Showing, hiding and focusing refuse a closed window, whereas the setters for position, size
  // and flags still store their value.
  if (closed_) return Err("window closed");
  visible_ = true;
  return {};
}

Status SimWindow::hide() {
  std::lock_guard lock(mutex_);
  if (closed_) return Err("window closed");
  visible_ = false;
  // Hiding also drops the focus, and a later show() does not bring it back.
  focused_ = false;
  return {};
}

Status SimWindow::set_focus() {
  std::lock_guard lock(mutex_);
  if (closed_) return Err("window closed");
  focused_ = true;
  return {};
}

Status SimWindow::unminimize() { return {}; }

Result<bool> SimWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

Status SimWindow::set_position(Position physical) {
  std::lock_guard lock(mutex_);
  position_ = physical;
  return {};
}

Result<Position> SimWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

Status SimWindow::set_size(Size logical) {
  std::lock_guard lock(mutex_);
  size_ = logical;
  return {};
}

Result<Size> SimWindow::inner_size() const {
  std::lock_guard lock(mutex_);
  // The stored size is logical and the answer is scaled: 400 by 300 at a scale of 1.5 gives 600 by
  // 450. Positions are stored and returned unscaled.
  return Size{size_.width * scale_, size_.height * scale_};
}

// The simulated window has no frame, so both sizes are equal.
Result<Size> SimWindow::outer_size() const { return inner_size(); }

void SimWindow::set_scale(double s) {
  std::lock_guard lock(mutex_);
  scale_ = s;
}

int SimWindow::drag_starts() const {
  std::lock_guard lock(mutex_);
  return drag_starts_;
}

void SimWindow::fail_next_drag(std::string text) {
  std::lock_guard lock(mutex_);
  drag_failure_ = std::move(text);
}

Status SimWindow::set_always_on_top(bool on) {
  std::lock_guard lock(mutex_);
  always_on_top_ = on;
  return {};
}

Status SimWindow::set_ignore_cursor_events(bool ignore) {
  std::lock_guard lock(mutex_);
  ignore_cursor_ = ignore;
  return {};
}

Result<double> SimWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  return scale_;
}

Status SimWindow::close() {
  std::lock_guard lock(mutex_);
  // The object outlives its closing for those who hold it, but the shell's lookups skip it from
  // now on and its label can be used again.
  closed_ = true;
  visible_ = false;
  return {};
}

Status SimWindow::start_dragging() {
  std::lock_guard lock(mutex_);
  if (drag_failure_) {
    std::string text = std::move(*drag_failure_);
    // The failure is used up by one attempt, which is not counted in drag_starts_; the next
    // attempt succeeds.
    drag_failure_.reset();
    return Err(std::move(text));
  }
  ++drag_starts_;
  return {};
}

bool SimWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool SimWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
bool SimWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
bool SimWindow::always_on_top() const {
  std::lock_guard lock(mutex_);
  return always_on_top_;
}
bool SimWindow::ignores_cursor() const {
  std::lock_guard lock(mutex_);
  return ignore_cursor_;
}

// ---------------------------------------------------------------- SimTray

Result<std::vector<std::string>> SimTray::set_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> failed;
  // The new menu replaces the old one even when some items fail. If "separator" and "quit" are set
  // to fail, a menu of "open", a separator and "quit" keeps only "open" and returns "separator"
  // and "quit", in menu order.
  menu_.items.clear();
  for (const auto& item : menu.items) {
    // Separators share one name, so failing "separator" drops all of them.
    const std::string name = item.separator ? "separator" : item.id;
    if (std::find(failing_.begin(), failing_.end(), name) != failing_.end()) {
      failed.push_back(name);
      continue;
    }
    menu_.items.push_back(item);
  }
  return failed;
}
Status SimTray::set_title(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  title_ = std::move(text);
  return {};
}
std::optional<std::string> SimTray::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}
int SimTray::icon_sets() const {
  std::lock_guard lock(mutex_);
  return icon_sets_;
}
void SimTray::fail_item(std::string id) {
  std::lock_guard lock(mutex_);
  // Names add up and stay for later menus; the menu already set is not changed.
  failing_.push_back(std::move(id));
}
Status SimTray::set_tooltip(std::string_view text) {
  std::lock_guard lock(mutex_);
  tooltip_ = text;
  return {};
}
Status SimTray::set_icon(std::string_view resource_name) {
  std::lock_guard lock(mutex_);
  icon_ = resource_name;
  // Setting the same icon again counts too, so a test can tell repeated sets from none.
  ++icon_sets_;
  return {};
}
Menu SimTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
std::string SimTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}
std::string SimTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

// ---------------------------------------------------------------- SimShell

SimShell::SimShell(ShellConfig config) : config_(std::move(config)) {
  // The shell starts with one monitor, so code that looks for one finds it before set_monitors
  // replaces the list.
  monitors_.push_back(Monitor{"SIM-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0});
}

SimShell::~SimShell() = default;

int SimShell::run() {
  // The thread that runs the loop is the program's main thread while it runs.
  main_thread::claim();
  {
    std::lock_guard lock(loop_mutex_);
    main_thread_ = std::this_thread::get_id();
    running_ = true;
    // Tasks posted before the first run are kept in the queue and run once the loop starts.
    stop_ = false;
  }
  loop_cv_.notify_all();
  for (;;) {
    std::function<void()> task;
    {
      // The lock covers only taking the task. It must be free while the task runs, because tasks
      // may post more work or request an exit, and both need it.
      std::unique_lock lock(loop_mutex_);
      loop_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // A stop takes effect only once the queue is empty: with three tasks still waiting behind an
      // exit request, all three run first.
      if (queue_.empty() && stop_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      // A task that throws a standard exception is logged and the loop goes on with the next one.
      QH_ERROR(kLogTarget, "a main-thread task failed: {}", e.what());
    }
    // Wakes drain(), whose marker may have been the task that just ran.
    loop_cv_.notify_all();
  }
  int code;
  {
    std::lock_guard lock(loop_mutex_);
    code = exit_code_;
  }
  if (run_handler_) {
    // The handler is told of the exit without the lock and while running_ is still true, so it may
    // post tasks and on_main_thread() still holds for it.
    RunEvent exit{RunEventKind::Exit, code, false};
    run_handler_(exit);
  }
  {
    std::lock_guard lock(loop_mutex_);
    running_ = false;
    main_thread_ = {};
    // Tasks posted after the loop ended, such as from the exit handler, are dropped without being
    // run.
    queue_.clear();
  }
  main_thread::release();
  loop_cv_.notify_all();
  return code;
}

void SimShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    // After a finished run nothing would take the task, so it is dropped. While the loop is still
    // working off its queue, new tasks are accepted.
    if (stop_ && !running_) return;
    queue_.push_back(std::move(fn));
  }
  loop_cv_.notify_all();
}

bool SimShell::on_main_thread() const {
  std::lock_guard lock(loop_mutex_);
  return running_ && std::this_thread::get_id() == main_thread_;
}

bool SimShell::running() const {
  std::lock_guard lock(loop_mutex_);
  return running_;
}

bool SimShell::drain(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A marker task: when it has run, everything posted before it has run too.
  auto done = std::make_shared<bool>(false);
  // The marker shares ownership of the flag because it may run after drain() has timed out and
  // returned.
  post_to_main([this, done] {
    std::lock_guard lock(loop_mutex_);
    *done = true;
  });
  std::unique_lock lock(loop_mutex_);
  // A loop that is not running ends the wait at once with false. Called on the loop's own thread
  // this waits out the whole timeout, since the marker cannot run meanwhile.
  return loop_cv_.wait_until(lock, deadline, [&] { return *done || !running_; }) && *done;
}

Result<std::shared_ptr<Window>> SimShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(config.label);
  // closed() takes the window's lock while state_mutex_ is held, so window code must not take the
  // two in the opposite order.
  if (it != windows_.end() && !it->second->closed()) {
    return Err("a window with label `" + config.label + "` already exists");
  }
  auto w = std::make_shared<SimWindow>(config);
  // A closed window under the same label is replaced here; those who still hold the old one keep
  // it.
  windows_[config.label] = w;
  return std::static_pointer_cast<Window>(w);
}

std::shared_ptr<Window> SimShell::window(std::string_view label) const { return sim_window(label); }

std::shared_ptr<SimWindow> SimShell::sim_window(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->closed()) return nullptr;
  return it->second;
}

std::vector<std::string> SimShell::window_labels() const {
  std::lock_guard lock(state_mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) {
    if (!w->closed()) out.push_back(label);
  }
  return out;
}

void SimShell::emit(std::string_view event, const ojson& payload) {
  {
    std::lock_guard lock(state_mutex_);
    // An empty target stands for all windows.
    events_.push_back({"", std::string(event), payload});
  }
  events_cv_.notify_all();
}

void SimShell::emit_to(std::string_view label, std::string_view event, const ojson& payload) {
  {
    std::lock_guard lock(state_mutex_);
    // The label is not checked, so an event for a window that does not exist is recorded as well.
    events_.push_back({std::string(label), std::string(event), payload});
  }
  events_cv_.notify_all();
}

Status SimShell::popup_context_menu(std::string_view, const Menu& menu) {
  std::lock_guard lock(state_mutex_);
  context_menu_ = menu;
  return {};
}

std::vector<Monitor> SimShell::monitors() const {
  std::lock_guard lock(state_mutex_);
  return monitors_;
}

std::optional<Position> SimShell::cursor_position() const {
  std::lock_guard lock(state_mutex_);
  return cursor_;
}

void SimShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(state_mutex_);
  monitors_ = std::move(monitors);
}

void SimShell::set_cursor_position(std::optional<Position> p) {
  std::lock_guard lock(state_mutex_);
  cursor_ = p;
}

// The handlers are stored without a lock and read by tasks on the loop's thread, so they must be
// set before run() or from that thread.
void SimShell::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
void SimShell::set_window_event_handler(WindowEventHandler handler) { window_handler_ = std::move(handler); }
void SimShell::set_run_event_handler(RunEventHandler handler) { run_handler_ = std::move(handler); }
void SimShell::set_menu_event_handler(MenuEventHandler handler) { menu_handler_ = std::move(handler); }
void SimShell::set_second_instance_handler(SecondInstanceHandler handler) {
  second_instance_handler_ = std::move(handler);
}

void SimShell::dispatch_exit_request(int code, bool termination) {
  RunEvent request{RunEventKind::ExitRequested, code, false, termination};
  if (run_handler_) run_handler_(request);
  // A handler that sets prevent leaves both the exit code and the loop untouched.
  if (request.prevent) return;
  std::lock_guard lock(loop_mutex_);
  exit_code_ = code;
  // No wake-up is needed, as this runs inside a task and the loop checks stop_ before it waits
  // again. If requests with codes 3 and 5 are both queued and neither is prevented, both are
  // handled and run() returns 5.
  stop_ = true;
}

void SimShell::request_exit(int code) {
  post_to_main([this, code] { dispatch_exit_request(code); });
}

void SimShell::request_termination() {
  // This takes the same path as an ordinary exit, with code 0 and the termination mark, so a
  // handler can still prevent it.
  post_to_main([this] { dispatch_exit_request(0, true); });
}

void SimShell::request_restart() {
  {
    std::lock_guard lock(state_mutex_);
    // The request is counted at once, even if a handler later prevents the restart.
    ++restart_requests_;
  }
  post_to_main([this] { dispatch_exit_request(kRestartCode); });
}

int SimShell::restart_requests() const {
  std::lock_guard lock(state_mutex_);
  return restart_requests_;
}

std::filesystem::path SimShell::app_data_dir() const {
  if (config_.data_dir) return *config_.data_dir;
  return default_app_data_dir(config_.identifier);
}

std::filesystem::path SimShell::resource_dir() const {
  if (config_.resource_dir) return *config_.resource_dir;
  auto exe = current_executable_path();
  // Without a known executable path, the current directory is used.
  return exe ? exe->parent_path() : std::filesystem::current_path();
}

void SimShell::invoke_from_page(std::string label, std::string command,
                                std::variant<json, std::vector<std::uint8_t>> args, ReplyChannel::Responder responder) {
  post_to_main([this, label = std::move(label), command = std::move(command), args = std::move(args),
                responder = std::move(responder)]() mutable {
    // The command is copied rather than moved because the rejection text below still needs it.
    Invocation inv{command, std::move(args), std::move(label), ReplyChannel(command, std::move(responder))};
    // This check comes before the handler, so a call that is not admitted does not reach it.
    if (!capabilities::admit(config_.capabilities.get(), inv)) return;
    if (!invoke_handler_ || !invoke_handler_(std::move(inv))) {
      inv.reply.reject("Command " + command + " not found");
    }
  });
}

void SimShell::click_menu_item(std::string id) {
  post_to_main([this, id = std::move(id)] {
    if (menu_handler_) menu_handler_(id);
  });
}

void SimShell::launch_again(std::vector<std::string> args, std::string cwd) {
  post_to_main([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
    if (second_instance_handler_) second_instance_handler_(std::move(args), std::move(cwd));
  });
}

void SimShell::raise_window_event(WindowEvent event) {
  post_to_main([this, event = std::move(event)]() mutable {
    if (window_handler_) window_handler_(event);
    // The handler runs first so that it can prevent the closing. With no handler set, a close
    // request closes the window.
    if (event.kind == WindowEventKind::CloseRequested && !event.prevent) {
      // A window that is already closed is not found, so a second close request does nothing more.
      if (auto w = sim_window(event.label)) (void)w->close();
    }
  });
}

std::vector<EmittedEvent> SimShell::events() const {
  std::lock_guard lock(state_mutex_);
  return events_;
}

std::vector<EmittedEvent> SimShell::events_named(std::string_view name) const {
  std::lock_guard lock(state_mutex_);
  std::vector<EmittedEvent> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [&](const EmittedEvent& e) { return e.event == name; });
  return out;
}

bool SimShell::wait_for_event(std::string_view name, std::chrono::milliseconds timeout, size_t count) const {
  std::unique_lock lock(state_mutex_);
  return events_cv_.wait_for(lock, timeout, [&] {
    // All events since the last clear_events() count, for whatever target. If two were recorded
    // before the call, a count of 2 succeeds at once.
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const EmittedEvent& e) { return e.event == name; })) >= count;
  });
}

void SimShell::clear_events() {
  std::lock_guard lock(state_mutex_);
  // Clearing before an action makes a later wait see only what that action emits.
  events_.clear();
}

std::optional<Menu> SimShell::last_context_menu() const {
  std::lock_guard lock(state_mutex_);
  return context_menu_;
}

}  // namespace qh::platform::sim
