#pragma once

// The webview application shell: windows with web views and labels, the command bridge from page
// scripts, named events to the pages, tray and menus, window and run events, closures on the main
// thread, exit and restart, and the application's directories. Backends: sim (in-process, used
// by tests and headless runs) and linux (GTK + WebKitGTK).

#include <chrono>
#include <filesystem>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/invocation.hpp"

namespace qh::platform {

enum class WindowTheme { System, Light, Dark };

struct WindowConfig {
  std::string label;
  std::string url;  // page path inside the embedded assets, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;
  std::optional<double> y;
  std::string background_color;  // "#242424"
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus = true;          // takes focus when shown
  bool skip_taskbar = false;  // no taskbar entry
  bool shadow = true;
  bool focusable = true;  // false: never takes the keyboard focus
  bool visible_on_all_workspaces = false;
  bool accept_first_mouse = false;  // a click on an inactive window acts at once
  WindowTheme theme = WindowTheme::System;
  // The shell takes files dropped on the window and tells the page ("drag-drop" with the paths);
  // off: the page's own drop handling applies.
  bool file_drop = true;
};

struct Position {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};

struct Monitor {
  std::string name;
  Position position;       // physical pixels
  Size size;               // physical pixels
  Position work_position;  // work area (without panels), physical pixels
  Size work_size;
  double scale_factor = 1.0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Status set_position(Position physical) = 0;
  virtual Result<Position> outer_position() const = 0;
  virtual Status set_size(Size logical) = 0;
  virtual Result<Size> inner_size() const = 0;
  // Physical pixels, frame included (the same as the inner size for undecorated windows).
  virtual Result<Size> outer_size() const = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Status close() = 0;
  virtual Status start_dragging() = 0;
  // Whether the window has the keyboard focus; backends that cannot tell fail.
  virtual Result<bool> is_focused() const { return Err("focus state unavailable"); }
};

enum class WindowEventKind { Moved, CloseRequested, ThemeChanged, Focused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  Position position;     // Moved
  bool dark = false;     // ThemeChanged
  bool focused = false;  // Focused
  // CloseRequested: set by a handler to keep the window open.
  bool prevent = false;
};

enum class RunEventKind { ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  // Exit code asked for; kRestartCode for a restart request.
  int code = 0;
  // ExitRequested: set by a handler to keep the application running.
  bool prevent = false;
  // ExitRequested: the system ends the program (a termination signal, the end of the desktop
  // session), not the user; a handler holds the exit back only while it finishes safely.
  bool termination = false;
};

inline constexpr int kRestartCode = 0x7fff'fffe;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  std::string accelerator;         // shown beside the text, e.g. "Ctrl+Q"
  std::vector<MenuItem> children;  // a submenu when not empty
};

struct Menu {
  std::vector<MenuItem> items;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Installs the menu. Items (or separators) that the platform could not create are left out and
  // named in the answer (their ids; "separator" for a separator); the rest of the menu is shown.
  virtual Result<std::vector<std::string>> set_menu(const Menu& menu) = 0;
  virtual Status set_tooltip(std::string_view text) = 0;
  // The text shown beside the icon where the desktop shows one; none clears it.
  virtual Status set_title(std::optional<std::string> text) = 0;
  // A file shipped beside the executable; an empty name is the product's built-in icon.
  virtual Status set_icon(std::string_view resource_name) = 0;
};

// Local files a page may read through the shell's "asset" scheme ("asset://localhost/<path>"):
// paths relative to the resource folder, matched by glob patterns ("*" within one folder name, "**"
// across folders). Denied patterns win over allowed ones.
struct AssetScope {
  bool enabled = true;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const AssetScope&) const = default;
};

// Whether the scope lets a page read `path` (relative, "/"-separated; any empty, "." or ".."
// component is refused).
bool asset_scope_allows(const AssetScope& scope, std::string_view path);

// Where the updater facility looks for new versions, and the key their installers must be signed with.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool operator==(const UpdaterConfig&) const = default;
};

struct ShellConfig {
  // Reverse-domain identifier; the application data directory is <data home>/<identifier>.
  std::string identifier;
  std::string product_name;
  // From the application's configuration (a shell started without them serves no assets).
  AssetScope asset_scope{false, {}, {}};
  UpdaterConfig updater;
  // Overrides for tests and portable runs.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::vector<std::string> args;  // the process's command line, program path first
  // The facility commands the pages may call, per window; none without it.
  std::shared_ptr<const capabilities::CapabilityList> capabilities;
};

class Shell {
 public:
  using InvokeHandler = std::function<bool(Invocation&&)>;
  using WindowEventHandler = std::function<void(WindowEvent&)>;
  using RunEventHandler = std::function<void(RunEvent&)>;
  using MenuEventHandler = std::function<void(std::string_view id)>;
  // A second launch of the program handed over its arguments (program path first) and working
  // directory; the second process has ended.
  using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  virtual ~Shell() = default;

  // Runs the event loop on the calling thread (which becomes the main thread) until the
  // application exits; answers the exit code (kRestartCode after a restart request).
  virtual int run() = 0;
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  // A fixed wait of the main thread (between a clipboard write and the paste keystroke, ...).
  // Backends whose clipboard is served by the event loop keep serving it during the wait; closures
  // posted meanwhile still run only after the current one.
  virtual void pause_main(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Events to the pages: to every window, or to the window with this label.
  virtual void emit(std::string_view event, const ojson& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const ojson& payload) = 0;

  virtual Tray& tray() = 0;
  virtual Status popup_context_menu(std::string_view window_label, const Menu& menu) = 0;
  // Every monitor, the primary one first.
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Position> cursor_position() const = 0;

  // The core's handlers. The invoke handler is called on the main thread for each page call; when
  // it answers false the shell rejects the call with "Command <name> not found".
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_run_event_handler(RunEventHandler handler) = 0;
  virtual void set_menu_event_handler(MenuEventHandler handler) = 0;
  // Backends without a single-instance guard ignore it. Without a handler a desktop backend shows
  // and focuses the window "main".
  virtual void set_second_instance_handler(SecondInstanceHandler handler) { (void)handler; }
  // Drops every handler above. The handlers hold the application's handle, which holds the shell:
  // at the end of the application this breaks that cycle so that the shell is destroyed (on the
  // main thread, after the loop has ended).
  void release_handlers();

  // Asks the loop to end (the run-event handler may prevent it).
  virtual void request_exit(int code) = 0;
  // The same with status 0 for the system's termination request (`RunEvent::termination`).
  virtual void request_termination() = 0;
  // Asks the loop to end with the restart code; when it has ended the executable is started
  // again with the same arguments.
  virtual void request_restart() = 0;

  virtual const ShellConfig& config() const = 0;
  virtual std::filesystem::path app_data_dir() const = 0;
  virtual std::filesystem::path resource_dir() const = 0;
};

// The user's folder of the application's data: <XDG_DATA_HOME or ~/.local/share>/<identifier> on
// Linux (platform/linux/xdg_data_dir.cpp), <the roaming application data folder>\<identifier> on
// Windows (platform/windows/known_folders.cpp).
std::filesystem::path default_app_data_dir(std::string_view identifier);
// The path of the running executable (resources are shipped beside it); platform/linux/
// own_process.cpp and platform/windows/own_process.cpp.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace qh::platform
