// Insertion on a real X desktop: a private Xvfb, a private session bus with the accessibility bus,
// small GTK windows with labelled entries, and the program's desktop facilities (GTK clipboard,
// XTest keyboard, AT-SPI). The paste goes through the real clipboard and keystroke, and the result
// is read back through AT-SPI.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <algorithm>
#include <future>

#include "app_context.hpp"
#include "clipboard.hpp"
#include "emr_bridge.hpp"
#include "managers/user_session.hpp"
#include "platform/accessibility.hpp"
#include "platform/backend.hpp"
#include "platform/clipboard.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "shell/xvfb.hpp"
#include "support/temp_dir.hpp"
#include "windows_uia.hpp"

using namespace std::chrono_literals;

namespace qh {
namespace {

using test::capture;
using test::eventually;
using test::spawn;
using test::wait_exit;

// Ends a child started for the test (by its process id).
void stop(pid_t& pid) {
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
    const std::vector<std::string> env = {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket,
                                          "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "XDG_DATA_HOME=" + (home / "data").string(), "QUILLHARBOR_HEADLESS=",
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
    eventually([&] { return std::filesystem::exists(socket); }, 5s);
    a11y = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {}, (home / "a11y.log").string());
    eventually([] { return name_has_owner("org.a11y.Bus"); }, 10s);
  }
  ~AccessibleDesktopSession() {
    for (auto& w : windows) stop(w);
    stop(a11y);
    stop(bus);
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

  // Starts an entry window with this title; answers its X window id (0 when it did not appear).
  platform::WindowId open_window(const std::string& title) {
    const auto log = (home / ("window-" + std::to_string(windows.size()) + ".log")).string();
    pid_t pid = spawn({std::string(QH_ENTRY_WINDOW), title}, {"NO_AT_BRIDGE=0"}, log);
    windows.push_back(pid);
    std::string id;
    eventually([&] {
      id = x.run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | head -1");
      return !id.empty() && capture("cat " + log).find("ready") != std::string::npos;
    }, 20s);
    return id.empty() ? 0 : std::stoull(id);
  }
  void close_window(std::size_t index) { stop(windows.at(index)); }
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
std::shared_ptr<platform::UiElement> focus_field(platform::AccessibleDesktop& desktop, platform::WindowId window) {
  std::shared_ptr<platform::UiElement> field;
  eventually([&] {
    desktop.bring_to_foreground(window, [] { return true; });
    field = desktop.focused_element();
    return field && field->control_kind() == platform::ControlKind::Edit &&
           field->process_id() == std::optional<std::uint32_t>(desktop.window_process(window));
  }, 15s);
  return field;
}

OperationContext begin(UserSession& session) {
  if (!session.get_current_user()) {
    auto ticket = session.begin_auth_transition();
    (void)session.set_user(*ticket, "user-1");
  }
  return *session.begin_recording_operation(false);
}

TEST(DesktopInsertion, PasteIsVerifiedThroughTheEntrysText) {
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const auto chart = d.open_window("Chart - Doe, Jane");
  ASSERT_NE(chart, 0u);
  with_program([&](const AppHandle& app, UserSession& session) {
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    auto field = focus_field(desktop, chart);
    ASSERT_TRUE(field);
    auto context = begin(session);
    // The first answers of a freshly started application can be slow: try the capture until it holds.
    ASSERT_TRUE(eventually([&] { return app.state<UiaWorker>()->capture_paste_target(context.operation_id, true, false).has_value(); }, 30s));
    const std::string sentence = "Patient reports mild headache since Tuesday.";
    auto outcome = app.run_on_main(
        [&] { return clipboard::paste_text_into_target(sentence, app, session, context, false); }, 30s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, InsertionOutcome::PastedVerified) << (*outcome ? "" : outcome->error());
    // The entry's text, read back through AT-SPI, holds the sentence.
    EXPECT_EQ(field->value(), sentence);
  });
}

TEST(DesktopInsertion, WrongWindowGetsNothingAndTheTextWaitsOnTheClipboard) {
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const auto chart_a = d.open_window("Chart - Doe, Jane");
  const auto chart_b = d.open_window("Chart - Roe, Richard");
  ASSERT_NE(chart_a, 0u);
  ASSERT_NE(chart_b, 0u);
  with_program([&](const AppHandle& app, UserSession& session) {
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    auto field_a = focus_field(desktop, chart_a);
    ASSERT_TRUE(field_a);
    auto context = begin(session);
    // The first answers of a freshly started application can be slow: try the capture until it holds.
    ASSERT_TRUE(eventually([&] { return app.state<UiaWorker>()->capture_paste_target(context.operation_id, true, false).has_value(); }, 30s));
    // The user moves to another chart and the captured one is closed.
    auto field_b = focus_field(desktop, chart_b);
    ASSERT_TRUE(field_b);
    d.close_window(0);
    auto outcome = app.run_on_main(
        [&] { return clipboard::paste_text_into_target("Follow up in two weeks.", app, session, context, false); }, 30s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, InsertionOutcome::ClipboardReady);
    EXPECT_EQ(field_b->value(), "");
    auto held = app.state<platform::Clipboard>()->read_text();
    EXPECT_EQ(held.value_or(std::nullopt), "Follow up in two weeks.");
  });
}

TEST(DesktopInsertion, EmrScanListsTheLabelledEntriesAndPushFillsOne) {
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const auto chart = d.open_window("Chart - Doe, Jane");
  ASSERT_NE(chart, 0u);
  with_program([&](const AppHandle& app, UserSession&) {
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    ASSERT_TRUE(focus_field(desktop, chart));
    auto bridge = app.state<EmrBridge>();
    // The first answers of a freshly started application can be slow: scan until one answers.
    Result<EmrSnapshot> snap = Err("not scanned");
    eventually([&] {
      snap = bridge->capture_snapshot("user-1");
      return snap.has_value();
    }, 40s);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->window_title, "Chart - Doe, Jane");
    EXPECT_EQ(snap->app_name, "qh_entry_window");
    std::vector<std::string> labels;
    std::string plan;
    for (const auto& f : snap->fields) {
      labels.push_back(f.label);
      if (f.label == "Plan") plan = f.id;
    }
    std::sort(labels.begin(), labels.end());
    ASSERT_EQ(labels, (std::vector<std::string>{"Chief complaint", "Plan"}));
    EXPECT_NE(snap->visible_text.find("Chief complaint"), std::string::npos);

    auto summary = bridge->push_fields(app, "user-1", snap->snapshot_id, "Chart - Doe, Jane",
                                       {{plan, "**Rest** and fluids"}});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(to_json(*summary).dump(), R"({"filledCount":1,"failedCount":0,"abortedReason":null,"results":[{"fieldId":")" +
                                            plan + R"(","label":"Plan","status":"filled","method":"uia_value","error":null}]})");
    auto rescan = bridge->capture_snapshot("user-1");
    ASSERT_TRUE(rescan);
    for (const auto& f : rescan->fields) {
      if (f.label == "Plan") EXPECT_EQ(f.current_value, "Rest and fluids");
    }
  });
}

}  // namespace
}  // namespace qh
