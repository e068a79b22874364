#pragma once
// The desktop shell on Linux: the GTK 3 main loop is the main thread; each window is a GtkWindow
// holding a WebKitGTK web view that loads the embedded pages through the secure custom scheme
// "quillharbor://localhost/" (never from the network); the tray is an Ayatana app indicator.
#include <functional>
#include <memory>

#include "app_context.hpp"
#include "platform/shell.hpp"

namespace qh::platform::linux_desktop {

inline constexpr std::string_view kScheme = "quillharbor";
inline constexpr std::string_view kPageOrigin = "quillharbor://localhost";

class GtkShell;

struct GtkShellStart {
  std::shared_ptr<Shell> shell;  // null when a running instance took this launch's arguments
};

// Initialises GTK on the calling thread (which becomes the main thread) after the single-instance
// guard; fails when there is no display to open.
Result<GtkShellStart> start_gtk_shell(ShellConfig config, const app_context::AppContext& context);

// Runs `script` in the page of window `label` and hands over its result as text (a JSON value's
// text form). Main thread; for tests and diagnostics of a desktop shell.
void evaluate_in_page(Shell& shell, const std::string& label, const std::string& script,
                      std::function<void(Result<std::string>)> done);

}  // namespace qh::platform::linux_desktop
