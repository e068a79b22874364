#pragma once
// A real X desktop for tests: a private Xvfb, a private session bus with the accessibility bus,
// small GTK windows with labelled entries (QH_ENTRY_WINDOW), and the program's shell and desktop
// facilities (GTK clipboard, XTest keyboard, X11 shortcuts, AT-SPI) started in the test process.
// Every wait is a condition with a generous limit: a loaded machine makes these tests slower, not
// red.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_context.hpp"
#include "clipboard.hpp"
#include "emr_bridge.hpp"
#include "managers/user_session.hpp"
#include "platform/accessibility.hpp"
#include "platform/backend.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "shell/xvfb.hpp"
#include "support/temp_dir.hpp"
#include "windows_uia.hpp"

namespace qh::test {

using namespace std::chrono_literals;

// Ends a child started for the test (by its process id).
inline void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  wait_exit(pid, 3s);
  pid = -1;
}

// Xvfb, a session bus and the accessibility bus, entered by this test process.
struct AccessibleDesktopSession {
  test::Xvfb x;
  test::TempDir home{"qh-insertion-"};
  pid_t bus = -1;
  pid_t a11y = -1;
  std::vector<pid_t> windows;

  AccessibleDesktopSession() {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    const std::string socket = (home / "bus").string();
    const std::vector<std::string> env = {"DISPLAY=" + x.display(),
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket,
                                          "HOME=" + home.path().string(),
                                          "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "XDG_DATA_HOME=" + (home / "data").string(),
                                          "QUILLHARBOR_HEADLESS=",
                                          "GTK_A11Y="};
    for (const auto& kv : env) {
      const auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    // As the program does: its own GTK stays off the accessibility bus it reads (the windows
    // under test are on it).
    setenv("NO_AT_BRIDGE", "1", 1);
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket}, {},
                (home / "bus.log").string());
    eventually([&] { return std::filesystem::exists(socket); }, 30s);
    a11y = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {}, (home / "a11y.log").string());
    eventually([] { return name_has_owner("org.a11y.Bus"); }, 60s);
  }
  ~AccessibleDesktopSession() {
    for (auto& w : windows) stop_child(w);
    stop_child(a11y);
    stop_child(bus);
  }

  bool ready() const { return x.running() && name_has_owner("org.a11y.Bus"); }

  static bool name_has_owner(const char* name) {
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!c) return false;
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(c);
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
  }

  // Starts an entry window with this title and these field labels (QH_ENTRY_WINDOW says how they
  // are written; none: its two default entries), with extra environment entries; answers its X
  // window id (0 when it did not appear).
  platform::WindowId open_window(const std::string& title, const std::vector<std::string>& labels = {},
                                 const std::vector<std::string>& extra_env = {}) {
    const auto log = (home / ("window-" + std::to_string(windows.size()) + ".log")).string();
    std::vector<std::string> argv = {std::string(QH_ENTRY_WINDOW), title};
    argv.insert(argv.end(), labels.begin(), labels.end());
    std::vector<std::string> env = {"NO_AT_BRIDGE=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_t pid = spawn(argv, env, log);
    windows.push_back(pid);
    std::string id;
    eventually(
        [&] {
          id = x.run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | head -1");
          return !id.empty() && capture("cat " + log).find("ready") != std::string::npos;
        },
        90s);
    return id.empty() ? 0 : std::stoull(id);
  }
  void close_window(std::size_t index) { stop_child(windows.at(index)); }
};

// The program's shell and desktop facilities in this process; the body runs on a driver thread
// while the GTK loop runs here.
template <class Body>
void with_program(Body body) {
  static const auto context = app_context::generate_app_context();
  test::TempDir data{"qh-insertion-data-"};
  platform::ShellConfig config;
  config.identifier = "com.quillharbor.insertiontest";
  config.args = {"quillharbor"};
  config.data_dir = data / "app";
  auto started = platform::linux_desktop::start_gtk_shell(config, context);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(started->shell);
  auto shell = started->shell;
  auto runtime = std::make_shared<rt::Runtime>(2, 2);
  AppHandle app(shell, runtime);
  platform::register_desktop_facilities(platform::Backend::Desktop, app);
  ASSERT_TRUE(app.state<platform::AccessibleDesktop>()) << "AT-SPI did not start";
  auto session = std::make_shared<UserSession>(std::make_shared<clipboard::PasteShortcut>(app));
  app.manage<UserSession>(session);
  auto worker = *UiaWorker::spawn(app.state<platform::AccessibleDesktop>());
  app.manage<UiaWorker>(worker);
  app.manage<EmrBridge>(EmrBridge::spawn(app.state<platform::AccessibleDesktop>()));
  std::thread driver([&] {
    body(app, *session);
    shell->request_exit(0);
  });
  shell->run();
  driver.join();
  runtime->shutdown();
  app.clear_state();
}

// Gives the window the input focus and waits until AT-SPI reports a focused field in it.
inline std::shared_ptr<platform::UiElement> focus_field(platform::AccessibleDesktop& desktop,
                                                        platform::WindowId window) {
  std::shared_ptr<platform::UiElement> field;
  eventually(
      [&] {
        desktop.bring_to_foreground(window, [] { return true; });
        field = desktop.focused_element();
        return field && field->control_kind() == platform::ControlKind::Edit &&
               field->process_id() == std::optional<std::uint32_t>(desktop.window_process(window));
      },
      90s);
  return field;
}

// The field's text through AT-SPI; a read can come back empty while the bus is busy, so it is
// read again until it answers.
inline std::optional<std::string> field_text(platform::UiElement& field) {
  auto value = field.value();
  eventually(
      [&] {
        value = field.value();
        return value.has_value();
      },
      30s);
  return value;
}

}  // namespace qh::test
