// The overlay windows on an X11 desktop (a private Xvfb): the overlay maps with its window
// attributes at the computed place, shows the recording state, and a click outside the open
// controls panel closes it. The mouse hook sees mouse buttons and never a keystroke.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <atomic>
#include <future>
#include <map>

#include "app_context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/mod.hpp"
#include "companion.hpp"
#include "managers/user_session.hpp"
#include "overlay.hpp"
#include "overlay_fixture.hpp"
#include "overlay_geometry.hpp"
#include "platform/app_handle.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/xinput_mouse_hook.hpp"
#include "shell/xvfb.hpp"
#include "support/temp_dir.hpp"
#include "tray.hpp"

using namespace std::chrono_literals;

namespace {

// Runs the real GTK shell, X input hook and tray on a private X display and judges them from
// outside, through xdotool, xprop, screenshots and D-Bus. Desktop::enter has to come first,
// because the shell, the hook and their libraries find display and directories in the process
// environment. In the two tests with a shell, the test thread runs the GTK loop inside
// shell->run() while a driver thread acts, gathers results in locals and finally calls
// request_exit. The checks on those results follow once the driver is joined.
struct Desktop {
  qh::test::Xvfb x;
  qh::test::TempDir home{"qh-overlay-desktop-"};
  void enter() const {
    std::filesystem::create_directories(home / "run");
    // The XDG rules want the runtime directory open to its owner alone; this replaces whatever
    // mode the umask gave it.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"DISPLAY", x.display()},
                                                          {"HOME", home.path().string()},
                                                          {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                          {"XDG_DATA_HOME", (home / "data").string()},
                                                          {"NO_AT_BRIDGE", "1"}}) {
      // The last argument overwrites values inherited from the caller's session, so the test
      // cannot end up on the real display or in the real home.
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // The program's GTK shell in this process, keeping its data in this desktop's home.
  qh::Result<qh::platform::linux_desktop::GtkShellStart> start_shell(const std::string& identifier) const {
    // Generated once per process and shared by each shell started here; the config is built anew
    // for each call.
    static const auto context = qh::app_context::generate_app_context();
    qh::platform::ShellConfig config;
    config.identifier = identifier;
    config.args = {"quillharbor"};
    config.data_dir = home / "data";
    return qh::platform::linux_desktop::start_gtk_shell(config, context);
  }
  // Gives the id of the first mapped window with this title, or empty text when there is none,
  // which is what callers poll for. The anchors keep a longer title containing the same words from
  // matching.
  std::string visible_window(const std::string& title) const {
    return x.run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
  }
};

TEST(OverlayDesktop, OverlayMapsAboveEverythingAtItsPlaceAndAnOutsideClickClosesThePanel) {
  Desktop d;
  ASSERT_TRUE(d.x.running());
  d.enter();
  auto started = d.start_shell("com.quillharbor.test");
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(started->shell);
  auto shell = started->shell;
  auto runtime = std::make_shared<qh::rt::Runtime>();
  qh::AppHandle app(shell, runtime);
  auto recording = std::make_shared<qh::test::ScriptedRecording>();
  app.manage<qh::companion::CompanionRecording>(recording);
  qh::companion::register_companion_state(app);
  qh::overlay::register_overlay_adapters(app);
  // Stores and mouse hook are registered before create_overlay_windows, which starts the
  // outside-click monitoring on the registered hook.
  app.manage<qh::platform::KeyValueStores>(std::make_shared<qh::platform::FileKeyValueStores>(app.app_data_dir()));
  app.manage<qh::platform::GlobalMouseHook>(std::make_shared<qh::platform::linux_desktop::XInputMouseHook>());
  auto session = std::make_shared<qh::UserSession>();
  app.manage(session);
  // The session gets its user before a recording operation is begun on it; the scripted recording
  // then carries that operation.
  ASSERT_TRUE(session->set_user(*session->begin_auth_transition(), "alice").has_value());
  recording->start(*session->begin_recording_operation(true));  // a visit is recording
  auto dispatcher = std::make_shared<qh::commands::Dispatcher>(app, qh::commands::build_command_table());
  // Set before the windows are created, so that a page finds a handler for its first call. The
  // lambda shares ownership of the dispatcher.
  shell->set_invoke_handler(
      [dispatcher](qh::platform::Invocation&& inv) { return dispatcher->app_invoke_handler(std::move(inv)); });
  qh::overlay::create_overlay_windows(app);

  // Evaluates a script in the overlay page from the driver thread. The work is posted because GTK
  // may be used only on the main thread. The promise is shared since the callback can still come
  // after the ten seconds are over and this call has returned. Results are JSON text, so a string
  // arrives with its quotes and the bare words error and timeout cannot be mistaken for one.
  auto page = [&](const std::string& script) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    shell->post_to_main([shell, p, script] {
      qh::platform::linux_desktop::evaluate_in_page(*shell, "recording_overlay", script,
                                                    [p](qh::Result<std::string> r) { p->set_value(r ? *r : "error"); });
    });
    return f.wait_for(10s) == std::future_status::ready ? f.get() : std::string("timeout");
  };

  // Filled by the driver and read after join. The driver makes no fatal assertion itself: that
  // would leave the lambda early, skip request_exit and keep run() waiting.
  std::string overlay_id, geometry, props, page_state, colours, controls_geometry;
  bool controls_shown = false, controls_closed = false, collapsed = false;
  std::thread driver([&] {
    qh::companion::set_companion_ready(app, true, false);  // ready and "always": the overlay shows
    qh::test::eventually([&] { return !(overlay_id = d.visible_window("Quillharbor Overlay")).empty(); });
    if (!overlay_id.empty()) {
      geometry = d.x.run("xdotool getwindowgeometry " + overlay_id);
      props = d.x.run("xprop -id " + overlay_id + " _NET_WM_STATE _NET_WM_WINDOW_TYPE WM_HINTS _NET_WM_DESKTOP");
      // The state is set again on each poll, because an announcement made before the page listens
      // would be lost to it.
      qh::test::eventually(
          [&] {
            qh::overlay::set_overlay_state(app, "recording");
            page_state = page("document.body.dataset.state ?? ''");
            return page_state == "\"recording\"";
          },
          40s);
      const std::string shot = std::string(QH_BINARY_DIR) + "/overlay-recording.png";
      // The drawn page: the screen's pixels where the overlay is (a transparent window's own
      // pixmap has no meaning without a compositor).
      qh::test::eventually(
          [&] {
            // The crop is the overlay's expected rectangle: x is 1600 - 54 = 1546 and y is 1000 *
            // 3/4 - 36 = 714. The next command counts the distinct colours in it; more than two
            // means that something was drawn there.
            d.x.run("/usr/bin/import -window root -crop 36x72+1546+714 +repage " + shot);
            colours = d.x.run("/usr/bin/convert " + shot + " -format %k info:");
            return std::atoi(colours.c_str()) > 2;
          },
          15s);
    }
    auto layout = qh::overlay_geometry::set_controls_expanded(app, true, std::nullopt);
    // A failed call or a layout that is not expanded ends the expression here, without polling for
    // a window that will not come.
    controls_shown = layout && layout->expanded &&
                     qh::test::eventually([&] { return !d.visible_window("Quillharbor Recording Controls").empty(); });
    if (controls_shown) {
      controls_geometry = d.x.run("xdotool getwindowgeometry " + d.visible_window("Quillharbor Recording Controls"));
    }
    // The point (100, 100) lies left of both the panel, which starts at x 1218, and the overlay at
    // 1546, so it counts as outside.
    d.x.run("xdotool mousemove 100 100 click 1");
    // The layout state and the window on screen are polled separately: the first shows that the
    // click was understood, the second that the panel was really unmapped.
    collapsed = qh::test::eventually([&] { return !qh::overlay_geometry::get_overlay_layout(app).expanded; }, 10s);
    controls_closed =
        qh::test::eventually([&] { return d.visible_window("Quillharbor Recording Controls").empty(); }, 10s);
    shell->request_exit(0);
  });
  // Must run before the join: the driver's page calls and window changes are served by this loop,
  // and it ends only at the driver's request_exit.
  EXPECT_EQ(shell->run(), 0);
  driver.join();
  // The runtime is shut down before the managed state is cleared, so that its tasks do not outlive
  // what they use.
  runtime->shutdown();
  app.clear_state();

  // Stops here when nothing mapped, as the texts below would be empty and their failures would
  // hide the cause.
  ASSERT_FALSE(overlay_id.empty()) << "the overlay never mapped";
  // Xvfb's screen is 1600 x 1000 at scale 1 without panels: bottom placement.
  EXPECT_NE(geometry.find("Position: 1546,714"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 36x72"), std::string::npos) << geometry;
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_STICKY"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
  // With the input hint off, the window manager does not give the overlay keyboard focus, and
  // typing stays in the user's own application.
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  EXPECT_EQ(page_state, "\"recording\"");
  EXPECT_GT(std::atoi(colours.c_str()), 2) << "the overlay page rendered blank";
  EXPECT_TRUE(controls_shown);
  // To the right there is no room (1546 + 44 + 320 exceeds 1600), so the panel goes left: 1546 -
  // 328 = 1218. Centred on the overlay's height, it starts at 714 - 124 = 590.
  EXPECT_NE(controls_geometry.find("Position: 1218,590"), std::string::npos) << controls_geometry;
  EXPECT_TRUE(collapsed) << "the click outside did not close the panel";
  EXPECT_TRUE(controls_closed);
}

TEST(OverlayDesktop, MouseHookSeesButtonsAndNeverKeys) {
  Desktop d;
  ASSERT_TRUE(d.x.running());
  d.enter();
  qh::platform::linux_desktop::XInputMouseHook hook;
  std::mutex m;
  std::vector<std::string> seen;
  std::atomic<bool> listening = false;
  // listen() blocks, so it needs its own thread. A jthread requests the stop and joins in its
  // destructor, also when an assertion returns early. It is declared after the hook, mutex and
  // vector, so it ends before they are destroyed.
  std::jthread listener([&](std::stop_token stop) {
    listening = true;
    auto done = hook.listen(
        [&](const qh::platform::MouseButtonEvent& e) {
          // The test thread reads and clears the vector while listen() is still delivering, hence
          // the lock on both sides.
          std::lock_guard l(m);
          seen.push_back(std::string(e.action == qh::platform::MouseButtonAction::Press ? "press " : "release ") +
                         (e.button == qh::platform::MouseButton::Left     ? "left"
                          : e.button == qh::platform::MouseButton::Right  ? "right"
                          : e.button == qh::platform::MouseButton::Middle ? "middle"
                                                                          : "other"));
        },
        stop);
    EXPECT_TRUE(done.has_value()) << done.error();
  });
  // This flag only shows that the thread runs, not that the hook has registered with the X server;
  // the clicks below settle that.
  ASSERT_TRUE(qh::test::eventually([&] { return listening.load(); }));
  // Middle clicks until the hook reports one: from then on its selection is in place.
  ASSERT_TRUE(qh::test::eventually(
      [&] {
        d.x.run("xdotool click 2");
        std::lock_guard l(m);
        return !seen.empty();
      },
      10s));
  // A click gives a press and a release, so an odd count means a release is still on its way.
  // Without this wait it could arrive after the clear and become the first entry of the expected
  // list.
  qh::test::eventually(
      [&] {
        std::lock_guard l(m);
        return seen.size() % 2 == 0;
      },
      2s);
  {
    std::lock_guard l(m);
    seen.clear();
  }
  // The left click comes last on purpose: events arrive in order, so a reported key or wheel step
  // would show up before it. Button 4 is the wheel, which the expected list leaves out.
  d.x.run(
      "xdotool type --delay 5 'secret' && xdotool key Return && xdotool click 3 && xdotool click 4 && xdotool click 1");
  ASSERT_TRUE(qh::test::eventually(
      [&] {
        std::lock_guard l(m);
        return seen.size() >= 4;
      },
      10s));
  // After the join nothing writes to the vector any more, so the comparison needs no lock.
  listener.request_stop();
  listener.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"press right", "release right", "press left", "release left"}));
}

}  // namespace

namespace {

// One menu entry of the indicator's exported menu: its label and its shortcut, as "Control+q".
struct ExportedItem {
  std::string label;
  std::string shortcut;
};

// Walks the menu depth first and appends to out, a parent before its children. A node without a
// label is not listed, but its children are still read.
void read_layout(GVariant* node, std::vector<ExportedItem>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ in the format hands back props and children as new references, released at the end of
  // the function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  ExportedItem item;
  if (GVariant* label = g_variant_lookup_value(props, "label", G_VARIANT_TYPE_STRING)) {
    // The text belongs to the variant, so it is copied before the unref.
    item.label = g_variant_get_string(label, nullptr);
    g_variant_unref(label);
  }
  // The value is a list of shortcuts, each a list of keys. For [["Control", "q"]] the first key
  // gives "Control" and the second appends "+q".
  if (GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
    GVariantIter outer;
    g_variant_iter_init(&outer, shortcut);
    GVariant* keys = nullptr;
    while ((keys = g_variant_iter_next_value(&outer))) {
      GVariantIter inner;
      g_variant_iter_init(&inner, keys);
      const gchar* key = nullptr;
      // The & borrows the key text from keys, which therefore has to live until this loop is done.
      while (g_variant_iter_next(&inner, "&s", &key))
        item.shortcut += (item.shortcut.empty() ? "" : "+") + std::string(key);
      g_variant_unref(keys);
    }
    g_variant_unref(shortcut);
  }
  if (!item.label.empty()) out.push_back(item);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&it))) {
    // Children are boxed as variants; each is unwrapped to the tuple that the format above
    // expects.
    GVariant* inner = g_variant_get_variant(child);
    read_layout(inner, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

// The tray as a desktop's indicator host sees it: the menu exported on the session bus carries the
// accelerator texts of Settings and Quit, and the icon it points at is 256 x 256 pixels. The menu
// is replaced on every change of state: the menu it replaces goes without touching freed objects
// (GObject reports that as a critical warning).
TEST(TrayDesktop, TheExportedMenuCarriesTheAcceleratorsAndTheIconIs256Square) {
  int gobject_faults = 0;
  // Counts warnings and criticals of the GObject domain through the user pointer. The plus sign
  // turns the lambda into the plain function pointer that GLib takes. It is installed before the
  // shell starts, so that start-up is counted too.
  const guint log_handler = g_log_set_handler(
      "GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      +[](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<int*>(count); },
      &gobject_faults);
  Desktop d;
  ASSERT_TRUE(d.x.running());
  d.enter();
  const std::string socket = (d.home / "bus").string();
  // Without forking, the returned pid is the bus itself, which is the process that the SIGTERM at
  // the end has to reach.
  pid_t bus = qh::test::spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket}, {},
                              (d.home / "bus.log").string());
  ASSERT_TRUE(qh::test::eventually([&] { return std::filesystem::exists(socket); }, 30s));
  // Set once the socket exists and before the shell starts, so that the tray exports its menu on
  // this private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  auto started = d.start_shell("com.quillharbor.traytest");
  ASSERT_TRUE(started.has_value()) << started.error();
  auto shell = started->shell;
  auto runtime = std::make_shared<qh::rt::Runtime>();
  qh::AppHandle app(shell, runtime);

  std::vector<ExportedItem> items;
  std::thread driver([&] {
    (void)shell->tray().set_icon("");
    (void)shell->tray().set_menu(qh::tray::tray_menu(qh::tray::TrayIconState::Recording, std::nullopt));
    (void)shell->tray().set_menu(qh::tray::tray_menu(qh::tray::TrayIconState::Idle, std::nullopt));
    // GLib shares one session connection per process, so its own unique name below also addresses
    // the tray's menu. The driver may block in the call because the main thread's loop answers it.
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    qh::test::eventually(
        [&] {
          GVariant* r = g_dbus_connection_call_sync(
              c, g_dbus_connection_get_unique_name(c), "/org/ayatana/NotificationItem/com_quillharbor_traytest/Menu",
              "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
              G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
          // No reply yet means the menu is not exported so far; the poll tries again.
          if (!r) return false;
          guint32 revision = 0;
          GVariant* layout = nullptr;
          g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
          // read_layout only appends, so entries from an earlier, incomplete poll have to go
          // first.
          items.clear();
          read_layout(layout, items);
          g_variant_unref(layout);
          g_variant_unref(r);
          return items.size() > 3;
        },
        30s);
    g_object_unref(c);
    shell->request_exit(0);
  });
  EXPECT_EQ(shell->run(), 0);
  driver.join();
  runtime->shutdown();
  app.clear_state();
  kill(bus, SIGTERM);
  qh::test::wait_exit(bus, 3s);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  g_log_remove_handler("GLib-GObject", log_handler);
  // Checked after the shell, its state and the bus are gone, so faults during teardown count as
  // well.
  EXPECT_EQ(gobject_faults, 0);

  std::map<std::string, std::string> shortcuts;
  for (const auto& item : items) shortcuts[item.label] = item.shortcut;
  ASSERT_TRUE(shortcuts.contains("Settings...")) << items.size();
  // The key is exported under its key name, comma, not as the character.
  EXPECT_EQ(shortcuts["Settings..."], "Control+comma");
  EXPECT_EQ(shortcuts["Quit"], "Control+q");
  EXPECT_EQ(shortcuts["Check for Updates..."], "");

  GError* error = nullptr;
  // The file lies under the data directory that start_shell configured. On failure the result is
  // null and error holds the reason.
  GdkPixbuf* icon = gdk_pixbuf_new_from_file((d.home / "data" / "tray-icon.png").c_str(), &error);
  ASSERT_TRUE(icon) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  g_object_unref(icon);
}
