// The desktop shell under a private Xvfb: the real program's main window, the page and the bridge,
// and the single-instance hand-over.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <tuple>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/mod.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "overlay.hpp"
#include "platform/app_handle.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/page_probe.hpp"
#include "support/temp_dir.hpp"
#include "x11_probe.hpp"
#include "xvfb.hpp"

using namespace std::chrono_literals;

namespace {

// A private X server and home folder for one test. The settings, the caches and the runtime folder
// with the single-instance socket all lie below this home, so programs started with the same
// Desktop find each other, and those of another test do not.
struct Desktop {
  qh::test::Xvfb x;
  qh::test::TempDir home{"qh-shell-"};
  std::vector<std::string> env() const {
    // The runtime folder has to exist before a program starts, and XDG asks that its owner alone
    // has access to it. Repeating this at each call does no harm.
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    return {"DISPLAY=" + x.display(),
            "HOME=" + home.path().string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "QUILLHARBOR_HEADLESS=",
            "NO_AT_BRIDGE=1"};
  }
  // Puts this desktop's environment into the test process itself (for a shell started in-process).
  void enter() const {
    // Splits at the first equals sign, so a value may contain more of them: "A=b=c" sets A to
    // "b=c". The final 1 overwrites inherited values, which is how the empty QUILLHARBOR_HEADLESS
    // replaces one set outside.
    for (const auto& kv : env()) {
      const auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
};

// QH_PROGRAM has to hold the path of the program under test before a test spawns it.
std::string program() { return std::getenv("QH_PROGRAM"); }

// The id of the program's main window once it is shown (empty when it never is).
std::string shown_main_window(const Desktop& d) {
  std::string id;
  qh::test::eventually(
      [&] {
        // --onlyvisible leaves out a window that exists but is hidden, which the tests of hiding
        // rely on. The anchored pattern leaves out windows whose title merely contains the name.
        id = d.x.run("xdotool search --onlyvisible --name '^Quillharbor$' 2>/dev/null | head -1");
        return !id.empty();
      },
      60s);
  return id;
}

// The configuration of a shell run in this process on desktop `d`.
qh::platform::ShellConfig shell_config(const Desktop& d) {
  qh::platform::ShellConfig config;
  config.identifier = "com.quillharbor.test";
  config.args = {"quillharbor"};
  config.data_dir = d.home / "data";
  return config;
}

// The answer of `script` evaluated in the page of window `label` of a shell run in this process
// ("timeout" when none comes within 10 s).
template <class S>
std::string read_in_page(const std::shared_ptr<S>& shell, const std::string& label, const std::string& script) {
  // Shared between this function and the callback, because the answer may still arrive after the
  // time-out, when this call has long returned. Call this from a thread other than the one running
  // the shell's loop: the wait would block the very loop that has to produce the answer. The
  // answer is JSON text, so a page's empty string arrives as two quote characters.
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  shell->post_to_main([shell, p, label, script] {
    qh::platform::linux_desktop::evaluate_in_page(
        *shell, label, script, [p](qh::Result<std::string> r) { p->set_value(r ? *r : "error: " + r.error()); });
  });
  return f.wait_for(10s) == std::future_status::ready ? f.get() : std::string("timeout");
}

// The pages' commands of a shell run in this process go to the program's command table.
template <class S>
std::shared_ptr<qh::commands::Dispatcher> answer_commands(const std::shared_ptr<S>& shell, qh::AppHandle& app) {
  auto dispatcher = std::make_shared<qh::commands::Dispatcher>(app, qh::commands::build_command_table());
  // The handler keeps its own share of the dispatcher, so the commands go on being answered even
  // if the caller drops the returned pointer.
  shell->set_invoke_handler(
      [dispatcher](qh::platform::Invocation&& inv) { return dispatcher->app_invoke_handler(std::move(inv)); });
  return dispatcher;
}

const qh::app_context::AppContext& app_context() {
  // Built at the first call and kept until the process ends, so it outlives the shells that are
  // started with it.
  static const auto context = qh::app_context::generate_app_context();
  return context;
}

// A desktop shell in this process, on the desktop `d`.
qh::Result<qh::platform::linux_desktop::GtkShellStart> start_shell_in_process(const Desktop& d) {
  // Checked before the environment is changed. The environment in turn has to be set before the
  // shell starts, because GTK reads DISPLAY when it opens the display.
  if (!d.x.running()) return qh::Err("the X server did not start");
  d.enter();
  return qh::platform::linux_desktop::start_gtk_shell(shell_config(d), app_context());
}

}  // namespace

TEST(Desktop, MainWindowOpensAt1120By780OnTheDarkBackgroundAndASecondLaunchFocusesIt) {
  Desktop d;
  ASSERT_TRUE(d.x.running());
  const auto log = (d.home / "first.log").string();
  pid_t first = qh::test::spawn({program()}, d.env(), log);
  ASSERT_GT(first, 0);

  const std::string id = shown_main_window(d);
  ASSERT_FALSE(id.empty()) << qh::test::capture("cat " + log);
  const std::string geometry = d.x.run("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 1120x780"), std::string::npos) << geometry;
  // GTK sets this window property when it asks the window manager for a dark frame, so it shows
  // that the dark theme reached the window itself and not just the page.
  const std::string variant = d.x.run("xprop -id " + id + " _GTK_THEME_VARIANT");
  EXPECT_NE(variant.find("\"dark\""), std::string::npos) << variant;

  // Once the page has drawn, the window's margins are still the dark background.
  const std::string shot = std::string(QH_BINARY_DIR) + "/shell-main-window.png";
  // ImageMagick gives a channel as a fraction from 0 to 1, so it is scaled by 255 and rounded. The
  // background #242424 has 0x24 = 36 in each channel and reads as "36,36,36".
  auto pixel = [&](int x, int y) {
    const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
    return d.x.run("/usr/bin/convert " + shot + " -format '%[fx:round(255*" + p + ".r)],%[fx:round(255*" + p +
                   ".g)],%[fx:round(255*" + p + ".b)]' info:");
  };
  ASSERT_TRUE(qh::test::eventually(
      [&] {
        d.x.run("/usr/bin/import -window " + id + " " + shot);
        // %k is the number of distinct colours. A window that shows nothing but its background has
        // one, so a second colour means that the page has drawn. The picture is taken anew at each
        // attempt, and the pixel checks below read the last one.
        const std::string colours = d.x.run("/usr/bin/convert " + shot + " -format '%k' info:");
        return !colours.empty() && colours != "1";
      },
      60s))
      << "the page drew nothing";
  EXPECT_EQ(pixel(1100, 760), "36,36,36");
  EXPECT_EQ(pixel(1100, 20), "36,36,36");

  // A second launch hands over and ends; the first instance takes the focus.
  ASSERT_TRUE(qh::test::focus_nothing(d.x.display()));
  // The focus was taken away just before, so the check below cannot pass merely because the first
  // window still had it. Both launches share one environment and thus one runtime folder, which is
  // how the second finds the first.
  pid_t second = qh::test::spawn({program(), "--resume-setup"}, d.env(), (d.home / "second.log").string());
  EXPECT_EQ(qh::test::wait_exit(second, 60s), std::optional<int>(0))
      << qh::test::capture("cat " + d.home.path().string() + "/second.log");
  EXPECT_TRUE(qh::test::eventually(
      [&] {
        auto chain = qh::test::focus_chain(d.x.display());
        // xdotool prints window ids in decimal, so std::stoul gives the number to look for in the
        // chain.
        return std::find(chain.begin(), chain.end(), std::stoul(id)) != chain.end();
      },
      30s));
  // With WNOHANG, waitpid gives 0 while the child is running and its pid once it has ended.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first instance keeps running";

  // A clean exit destroys the shell, and with it the single-instance socket.
  const auto socket = d.home / "run" / (qh::app_context::generate_app_context().config.identifier + ".instance");
  // Seen to exist first, so that its absence after the exit proves a removal and not a wrong path.
  EXPECT_TRUE(std::filesystem::exists(socket));
  // Exit code 0 after SIGTERM means that the program caught the signal and ended by itself; a
  // process killed by the signal would have no exit code of its own.
  kill(first, SIGTERM);
  EXPECT_EQ(qh::test::wait_exit(first, 60s), std::optional<int>(0)) << qh::test::capture("cat " + log);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

namespace {

// Whether the program has finished its start-up: its signal thread is started right before the
// event loop runs.
bool started_up(pid_t pid) {
  // Linux lists the threads of a process under /proc/<pid>/task, with the name of each in "comm".
  // Such a name holds at most 15 characters, and "quillharbor-sig" is exactly that long, so a
  // longer name would be cut and no longer match. With -l, grep prints the names of matching
  // files, so empty output means that there is no such thread yet.
  return !qh::test::capture("grep -l quillharbor-sig /proc/" + std::to_string(pid) + "/task/*/comm 2>/dev/null")
              .empty();
}

}  // namespace

TEST(Desktop, ClosingHidesTheMainWindowASecondLaunchBringsItBackAndStartHiddenKeepsItHidden) {
  Desktop d;
  ASSERT_TRUE(d.x.running());
  const auto log = (d.home / "first.log").string();
  pid_t first = qh::test::spawn({program()}, d.env(), log);
  ASSERT_GT(first, 0);
  std::string id = shown_main_window(d);
  ASSERT_FALSE(id.empty()) << qh::test::capture("cat " + log);
  // Kept for the whole first half: the second launch has to bring back this very window, so a
  // newly created one would fail the test.
  const unsigned long window = std::stoul(id);

  // The frame's close button hides the window; the process goes on.
  ASSERT_TRUE(qh::test::request_close(d.x.display(), window));
  EXPECT_TRUE(qh::test::eventually([&] { return !qh::test::is_mapped(d.x.display(), window); }, 30s));
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << qh::test::capture("cat " + log);

  // A second launch shows and focuses the same window.
  ASSERT_TRUE(qh::test::focus_nothing(d.x.display()));
  pid_t second = qh::test::spawn({program()}, d.env(), (d.home / "second.log").string());
  EXPECT_EQ(qh::test::wait_exit(second, 60s), std::optional<int>(0));
  EXPECT_TRUE(qh::test::eventually(
      [&] {
        auto chain = qh::test::focus_chain(d.x.display());
        // Both conditions are tested in the same attempt, as a window can be mapped before it
        // receives the focus.
        return qh::test::is_mapped(d.x.display(), window) && std::ranges::find(chain, window) != chain.end();
      },
      30s));
  kill(first, SIGTERM);
  // The first program must be gone before its settings file is edited. A running one could write
  // over the change, and the next start would be handed over to it instead of reading the file.
  ASSERT_EQ(qh::test::wait_exit(first, 60s), std::optional<int>(0)) << qh::test::capture("cat " + log);

  // With start_hidden the next start leaves the window hidden until a second launch asks for it.
  const auto store =
      d.home / "data" / qh::app_context::generate_app_context().config.identifier / "settings_store.json";
  qh::json stored;
  {
    std::ifstream in(store);
    ASSERT_TRUE(in.good()) << store;
    stored = qh::json::parse(in);
  }
  // One value is changed in the parsed document and the whole is written back, so the other stored
  // settings stay as the program left them.
  stored["settings"]["start_hidden"] = true;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next program reads it.
  std::ofstream(store) << stored.dump();
  pid_t hidden = qh::test::spawn({program()}, d.env(), log);
  // Without this wait the check below would prove nothing: a program that is still starting shows
  // no window either.
  ASSERT_TRUE(qh::test::eventually([&] { return started_up(hidden); }, 60s)) << qh::test::capture("cat " + log);
  auto visible_main_window = [&] {
    return !d.x.run("xdotool search --onlyvisible --name '^Quillharbor$' 2>/dev/null | head -1").empty();
  };
  // Here the time-out is the expected result, so this line takes the full two seconds when the
  // test passes.
  EXPECT_FALSE(qh::test::eventually(visible_main_window, 2s));
  pid_t again = qh::test::spawn({program()}, d.env(), (d.home / "again.log").string());
  EXPECT_EQ(qh::test::wait_exit(again, 60s), std::optional<int>(0));
  EXPECT_FALSE(shown_main_window(d).empty());
  kill(hidden, SIGTERM);
  EXPECT_EQ(qh::test::wait_exit(hidden, 60s), std::optional<int>(0)) << qh::test::capture("cat " + log);
}

TEST(Desktop, PageShowsTheBuildIdentityAndReceivesEvents) {
  Desktop d;
  ASSERT_TRUE(d.x.running());
  d.enter();
  static const auto context = qh::app_context::generate_app_context();
  auto config = shell_config(d);
  // Resources for the asset scheme: one file in its scope, one outside, one link from inside out.
  config.asset_scope = context.config.asset_scope;
  config.resource_dir = d.home / "res";
  std::filesystem::create_directories(d.home / "res" / "resources");
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  for (const auto& name : {"resources/dot.png", "private.png"}) {
    // All the files have the same content, so a refusal can come from the path alone and not from
    // a broken image.
    std::ofstream(d.home / "res" / name, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
  // The name "resources/link.png" fits the scope while its target lies outside it. Matching the
  // name alone would let it through, so the link has to be resolved for it to be refused.
  std::filesystem::create_symlink(d.home / "res" / "private.png", d.home / "res" / "resources" / "link.png");
  auto started = qh::platform::linux_desktop::start_gtk_shell(config, context);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(started->shell);
  auto shell = started->shell;
  auto runtime = std::make_shared<qh::rt::Runtime>();
  qh::AppHandle app(shell, runtime);
  // Set before the window is created, so that the page's first commands already find a handler.
  auto dispatcher = answer_commands(shell, app);
  ASSERT_TRUE(shell->create_window(context.config.windows.at(0)).has_value());

  auto read = [&](const std::string& script) { return read_in_page(shell, "main", script); };
  std::string identity, event, rejected, assets;
  // The script calls block until the main loop answers, and this thread is about to run that loop,
  // so they need a thread of their own. The strings it fills are read after the join, which is why
  // they need no lock.
  std::thread driver([&] {
    qh::test::eventually(
        [&] {
          identity = read("document.getElementById('build-identity')?.textContent ?? ''");
          return identity.find("0.6.1") != std::string::npos;
        },
        40s);
    // Images load after the script has returned, so the outcome of each is noted on the window
    // object and collected by the polling below.
    read(R"js((() => {
      window.assets = {};
      for (const name of ["resources/dot.png", "private.png", "resources/link.png"]) {
        const image = new Image();
        image.onload = () => { window.assets[name] = "loaded"; };
        image.onerror = () => { window.assets[name] = "refused"; };
        image.src = "asset://localhost/" + name;
      }
    })())js");
    qh::test::eventually(
        [&] {
          assets = read("JSON.stringify(window.assets)");
          // None of the three names contains a colon, so each settled image adds exactly one, and
          // three colons mean that no image is still loading.
          return std::count(assets.begin(), assets.end(), ':') == 3;
        },
        20s);
    // The failed call settles later as well. Its error is stored in the page and polled together
    // with the event, and the catch keeps it from ending as an unhandled rejection.
    read("window.__QUILLHARBOR__.invoke('no_such_command').catch((e) => { window.rejected = e; })");
    read(
        "window.__QUILLHARBOR__.listen('navigate-to-section', (m) => { window.seen = `${m.event} "
        "${JSON.stringify(m.payload)}`; })");
    // Emitted after the listen call: read waits for the script's answer, so the page has evaluated
    // that call by now.
    app.emit("navigate-to-section", "general");
    qh::test::eventually(
        [&] {
          event = read("window.seen ?? ''");
          rejected = read("window.rejected ?? ''");
          // Two quote characters are the JSON form of the empty string, which stands for "nothing
          // yet". The wait goes on until both the event and the error are there.
          return event != "\"\"" && rejected != "\"\"";
        },
        20s);
    shell->request_exit(0);
  });
  // Blocks until the driver asks for the exit, so this thread is the shell's main thread for that
  // time.
  EXPECT_EQ(shell->run(), 0);
  driver.join();
  runtime->shutdown();
  EXPECT_EQ(identity, R"x("Quillharbor 0.6.1 (0.6.1-hardened-runtime-2)")x");
  // Parsed twice: the script's result is a JSON string whose content is itself JSON. Comparing
  // objects makes the order in which the images settled irrelevant.
  EXPECT_EQ(qh::json::parse(qh::json::parse(assets).get<std::string>()),
            qh::json::parse(R"({"resources/dot.png":"loaded","private.png":"refused","resources/link.png":"refused"})"))
      << assets;
  EXPECT_EQ(event, R"x("navigate-to-section \"general\"")x");
  EXPECT_EQ(rejected, R"x("Command no_such_command not found")x");
}

// Each overlay window loads the overlay page under its own label: the pill in "recording_overlay",
// the controls panel in "recording_controls".
TEST(Desktop, EachOverlayWindowShowsItsOwnPartOfTheOverlayPage) {
  Desktop d;
  ASSERT_TRUE(d.x.running());
  d.enter();
  static const auto context = qh::app_context::generate_app_context();
  auto config = shell_config(d);
  auto started = qh::platform::linux_desktop::start_gtk_shell(config, context);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto shell = started->shell;
  auto runtime = std::make_shared<qh::rt::Runtime>();
  qh::AppHandle app(shell, runtime);
  auto dispatcher = answer_commands(shell, app);
  // Both windows come from the same configuration function and differ in label, title and size, so
  // what they show has to follow from the label.
  for (const auto& [label, title, width, height] :
       {std::tuple{"recording_overlay", qh::overlay::kOverlayTitle, qh::overlay::kOverlayWidth,
                   qh::overlay::kOverlayHeight},
        std::tuple{"recording_controls", qh::overlay::kControlsTitle, qh::overlay::kControlsSize,
                   qh::overlay::kControlsSize}}) {
    ASSERT_TRUE(
        shell->create_window(qh::overlay::overlay_window_config(label, std::string(title), width, height)).has_value());
  }
  auto read = [&](const std::string& label, const std::string& script) { return read_in_page(shell, label, script); };
  // Gives an empty string until one of the two parts is in the document, and then the address's
  // query and the part. The panel is looked for first, so a page that showed both would be
  // reported as "controls".
  const std::string what =
      "(() => { const part = document.querySelector('.controls-panel') ? 'controls' : "
      "document.querySelector('.pill') ? 'pill' : ''; return part && `${location.search} ${part}`; })()";
  std::string overlay, controls;
  std::thread driver([&] {
    qh::test::eventually(
        [&] {
          overlay = read("recording_overlay", what);
          controls = read("recording_controls", what);
          // Waits for some part in each window, not for the right one. If the two were swapped,
          // the wait would still end at once, and the comparison below would show what each window
          // held.
          return overlay.find("pill") != std::string::npos || overlay.find("controls") != std::string::npos
                     ? controls.find("pill") != std::string::npos || controls.find("controls") != std::string::npos
                     : false;
        },
        40s);
    shell->request_exit(0);
  });
  EXPECT_EQ(shell->run(), 0);
  driver.join();
  runtime->shutdown();
  EXPECT_EQ(overlay, R"("?window=recording_overlay pill")");
  EXPECT_EQ(controls, R"("?window=recording_controls controls")");
}

TEST(HeadlessProgram, WithoutADisplayPrintsThePagesAddressAndServesThem) {
  qh::test::TempDir home("qh-headless-");
  const auto log = (home / "out.log").string();
  // Both display variables are set to empty, so neither an X nor a Wayland display of the machine
  // running the test can be picked up.
  pid_t pid =
      qh::test::spawn({program()},
                      {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + home.path().string(),
                       "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string()},
                      log);
  ASSERT_GT(pid, 0);
  std::smatch m;
  std::string out;
  // Group 1 is the origin, group 2 the port and group 3 the secret of 64 hexadecimal digits. The
  // origin can thus be fetched on its own, without the secret.
  const std::regex banner(R"(quillharbor: pages served at (http://127\.0\.0\.1:(\d+))/#secret=([0-9a-f]{64}))");
  EXPECT_TRUE(qh::test::eventually(
      [&] {
        out = qh::test::capture("cat " + log);
        return std::regex_search(out, m, banner);
      },
      15s))
      << out;
  if (!m.empty()) {
    // Copied out of the match, which merely points into "out". The match stays valid up to here
    // because the polling stops at the first success and leaves that text unchanged.
    const std::string origin = m[1], secret = m[3];
    // Fetched without the secret. A browser would not send it with this request either, because
    // the part of an address after "#" stays on the client's side.
    const std::string page = qh::test::capture("curl -s '" + origin + "/'");
    EXPECT_NE(page.find("__QUILLHARBOR__"), std::string::npos) << page;
    // The page is served to anyone who asks, so it must not give away the secret.
    EXPECT_EQ(page.find(secret), std::string::npos);
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(qh::test::wait_exit(pid, 10s), std::optional<int>(0));
}

TEST(Desktop, CloseRequestsAndExitRequestsReachTheCoreWhichMayRefuseThem) {
  Desktop d;
  auto started = start_shell_in_process(d);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto shell = started->shell;
  const auto& context = app_context();
  std::vector<std::string> seen;  // main thread only
  shell->set_window_event_handler([&](qh::platform::WindowEvent& e) {
    if (e.kind == qh::platform::WindowEventKind::CloseRequested) {
      seen.push_back("close " + e.label);
      // Refusing alone would leave the window open and visible. Hiding it as well is what the
      // driver waits for below.
      e.prevent = true;
      (void)shell->window(e.label)->hide();
    }
  });
  int exit_requests = 0;
  shell->set_run_event_handler([&](qh::platform::RunEvent& e) {
    if (e.kind == qh::platform::RunEventKind::ExitRequested) {
      seen.push_back("exit requested " + std::to_string(e.code));
      // The counter is raised before it is compared: the first request gives 1 == 1 and is
      // refused, the second gives 2 == 1 and goes through.
      e.prevent = ++exit_requests == 1;  // the first request is refused
    } else {
      seen.push_back("exit " + std::to_string(e.code));
    }
  });
  ASSERT_TRUE(shell->create_window(context.config.windows.at(0)).has_value());

  std::thread driver([&] {
    shell->post_to_main([] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        // gtk_window_close asks for a close as the frame's button does, so the handler above gets
        // its say; destroying the widget would bypass it. GTK calls belong on the main thread,
        // hence the post.
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
      }
      g_list_free(windows);
    });
    // The exit is requested after the close has been handled, which fixes the order of the entries
    // in "seen".
    qh::test::eventually([&] { return shell->window("main")->is_visible() == qh::Result<bool>(false); }, 10s);
    shell->request_exit(3);
    // Leaves the loop time to refuse the first request before the second arrives. That the program
    // is still there to take the second shows that the refusal held.
    std::this_thread::sleep_for(300ms);
    shell->request_exit(4);
  });
  const int code = shell->run();
  driver.join();
  // The code of the request that was let through, not the 3 of the refused one.
  EXPECT_EQ(code, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"close main", "exit requested 3", "exit requested 4", "exit 4"}));
  ASSERT_NE(shell->window("main"), nullptr) << "a refused close keeps the window";
}

// Once the main loop has stopped, nothing posted to it can run: a closure still waiting at the
// stop and every later one are dropped, so whoever waits for an answer learns it at once instead
// of waiting out a time-out (a worker updating the tray at exit).
TEST(Desktop, AfterTheLoopHasStoppedPostsFailAtOnce) {
  Desktop d;
  auto started = start_shell_in_process(d);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto shell = started->shell;
  const auto& context = app_context();
  ASSERT_TRUE(shell->create_window(context.config.windows.at(0)).has_value());
  auto [tx, rx] = qh::oneshot<bool>();
  auto waiting = std::make_shared<qh::OneShotSender<bool>>(std::move(tx));
  shell->set_run_event_handler([&](qh::platform::RunEvent& e) {
    // Posted in the loop's last turn: it is still waiting when the loop stops.
    if (e.kind == qh::platform::RunEventKind::Exit) shell->post_to_main([waiting] { waiting->send(true); });
  });
  waiting.reset();
  shell->request_exit(0);
  EXPECT_EQ(shell->run(), 0);

  // Generous limits: a dropped closure answers long before any of them.
  auto answer = rx.wait_for(60s);
  EXPECT_EQ(answer, (std::expected<bool, qh::RecvError>(std::unexpected(qh::RecvError::Closed))));
  // These calls come from a second thread after run() has returned, when no loop is left to serve
  // them. Each has to report the error itself: a plain false from is_visible, for example, would
  // pass off a failed question as an answer.
  std::thread worker([&] {
    auto runtime = std::make_shared<qh::rt::Runtime>(1, 1);
    qh::AppHandle app(shell, runtime);
    auto ran = app.run_on_main([] { return true; }, 60s);
    EXPECT_EQ(ran, (qh::Result<bool>(qh::Err("The main thread is no longer running"))));
    EXPECT_EQ(shell->tray().set_tooltip("Recording"), qh::Status(qh::Err("The main thread is no longer running")));
    EXPECT_EQ(shell->window("main")->is_visible(), qh::Result<bool>(qh::Err("The main thread is no longer running")));
    runtime->shutdown();
  });
  worker.join();
}

namespace {

// The items of every menu the shell shows, as they map, in order; each menu is closed once read.
// Counts too the web view's requests for a menu (one per right click on a page, whether a menu is
// shown or not).
struct ShownMenus {
  std::mutex mutex;
  std::vector<std::vector<std::string>> menus;
  int requests = 0;

  // Main thread, once a web view exists (false when the web view's signal is not found).
  bool watch() {
    // An emission hook is called for a signal on whatever object emits it, so menus that the web
    // view creates by itself are seen without having a pointer to them. The price is that on_map
    // hears of all widgets and has to pick out the menus.
    map_signal_ = g_signal_lookup("map", GTK_TYPE_WIDGET);
    map_hook_ = g_signal_add_emission_hook(map_signal_, 0, &ShownMenus::on_map, this, nullptr);
    // The type is looked up by name and exists once WebKit has registered it, which is why a web
    // view has to come first. An unknown type gives 0, and so does the signal then.
    const GType web_view = g_type_from_name("WebKitWebView");
    request_signal_ = web_view ? g_signal_lookup("context-menu", web_view) : 0;
    if (!request_signal_) return false;
    request_hook_ = g_signal_add_emission_hook(request_signal_, 0, &ShownMenus::on_request, this, nullptr);
    return true;
  }
  // Main thread, once its loop has stopped.
  ~ShownMenus() {
    // The hooks hold a bare pointer to this object, so they must not outlast it. An id of 0 means
    // that the hook was never added, as when watch gave up half-way.
    if (map_hook_) g_signal_remove_emission_hook(map_signal_, map_hook_);
    if (request_hook_) g_signal_remove_emission_hook(request_signal_, request_hook_);
  }
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, since the main thread may add a menu while the driver
    // thread is still looking at the result.
    return menus;
  }
  int requested() {
    std::lock_guard lock(mutex);
    return requests;
  }

 private:
  guint map_signal_ = 0;
  gulong map_hook_ = 0;
  guint request_signal_ = 0;
  gulong request_hook_ = 0;

  static gboolean on_request(GSignalInvocationHint*, guint, const GValue*, gpointer self) {
    auto* menus = static_cast<ShownMenus*>(self);
    std::lock_guard lock(menus->mutex);
    ++menus->requests;
    // TRUE keeps the hook installed. With FALSE it would be removed after the first request and
    // the later clicks would go uncounted.
    return TRUE;
  }
  static gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer self) {
    // The first value of an emission is the object that emits the signal.
    auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    if (!GTK_IS_MENU(widget)) return TRUE;
    std::vector<std::string> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) {
      // Separators are menu items too, so they have to be tested for first; otherwise they would
      // be listed by their label and not as "-".
      if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) {
        items.emplace_back("-");
      } else if (GTK_IS_MENU_ITEM(c->data)) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
        // A menu item may have no label, and a string cannot be made from a null pointer.
        items.emplace_back(label ? label : "");
      }
    }
    g_list_free(children);
    {
      auto* menus = static_cast<ShownMenus*>(self);
      std::lock_guard lock(menus->mutex);
      menus->menus.push_back(std::move(items));
    }
    // The menu is in the middle of being mapped here, so closing it is left to the loop's next
    // turns. The added reference keeps the menu alive until then and is dropped along with the
    // source, which runs once. The menu has to close because an open one grabs the pointer and
    // would swallow the next click.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer menu) {
          gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(widget), g_object_unref);
    return TRUE;
  }
};

}  // namespace

// The web view's own menu offers only text editing: a right click on the page or on a link shows
// no menu at all (no Back, Forward, Stop, Reload or link items), one in a text field its editing
// items alone.
TEST(Desktop, TheWebViewsOwnMenuOffersOnlyTextEditing) {
  Desktop d;
  auto started = start_shell_in_process(d);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto shell = started->shell;
  auto runtime = std::make_shared<qh::rt::Runtime>();
  qh::AppHandle app(shell, runtime);
  auto dispatcher = answer_commands(shell, app);
  ASSERT_TRUE(shell->create_window(app_context().config.windows.at(0)).has_value());
  ShownMenus shown;
  // Called after create_window, because the lookup of the web view's type fails before one exists.
  ASSERT_TRUE(shown.watch());  // this thread runs the shell's main loop

  // Three places over the page, each its own quarter of the window's top left.
  const std::string place = R"js((() => {
    if (location.protocol !== 'quillharbor:' || document.readyState !== 'complete') return '';
    if (!document.getElementById('menu-probe-field')) {
      const put = (element, left) => {
        Object.assign(element.style, { position: 'fixed', left: left + 'px', top: '40px', width: '160px',
                                       height: '60px', zIndex: 100000, background: '#888' });
        document.body.appendChild(element);
      };
      const plain = document.createElement('div');
      plain.id = 'menu-probe-plain';
      put(plain, 40);
      const link = document.createElement('a');
      link.id = 'menu-probe-link';
      link.href = 'https://quillharbor.example/';
      link.textContent = 'link';
      put(link, 240);
      const field = document.createElement('input');
      field.id = 'menu-probe-field';
      field.value = 'some text';
      put(field, 440);
    }
    return document.elementFromPoint(520, 70)?.id ?? '';
  })())js";
  std::string placed;
  std::vector<std::vector<std::string>> menus;
  int requests = 0;
  std::thread driver([&] {
    qh::test::eventually(
        [&] {
          // The script can be repeated: it adds its elements when the field is not there yet and
          // otherwise just reports. It ends by asking what lies at (520, 70), the middle of the
          // field, so the wait also covers an element of the page that is still on top of it.
          placed = read_in_page(shell, "main", place);
          return placed == R"("menu-probe-field")";
        },
        60s);
    (void)shell->window("main")->show();
    const std::string id = shown_main_window(d);
    // The page and the link first, then the field; each click is answered (the web view asked
    // for its menu, and a menu shown has mapped) before the next.
    int clicks = 0;
    // The middles of the three elements: each is 160 wide, so those at 40, 240 and 440 have theirs
    // at 120, 320 and 520. Vertically it is 40 + 60 / 2 = 70.
    for (const auto* x : {"120", "320", "520"}) {
      d.x.run("xdotool mousemove --window " + id + " " + x + " 70 click 3");
      ++clicks;
      // Compared with the clicks made so far, so that each is answered before the next. If one is
      // not, the loop ends, the count stays below three and the assertion on it fails without
      // waiting for the rest.
      if (!qh::test::eventually([&] { return shown.requested() >= clicks; }, 30s)) break;
    }
    requests = shown.requested();
    // The request is counted before its menu is mapped, so the menu of the last click may still be
    // on its way.
    qh::test::eventually([&] { return !shown.seen().empty(); }, 30s);
    menus = shown.seen();
    shell->request_exit(0);
  });
  EXPECT_EQ(shell->run(), 0);
  driver.join();
  runtime->shutdown();
  // Checked from cause to effect: without the elements the clicks mean nothing, and without three
  // requests a missing menu would not show that the web view held it back. The size check after
  // them also guards the use of the first menu.
  ASSERT_EQ(placed, R"("menu-probe-field")");
  ASSERT_EQ(requests, 3) << "each right click asks the web view for its menu";
  ASSERT_EQ(menus.size(), 1u) << "only the text field shows a menu";
  // The labels without their mnemonics' marks.
  std::vector<std::string> items;
  for (auto item : menus.front()) {
    // GTK marks the access key with an underscore, as in "_Paste", and its place can differ, so
    // the marks are removed before comparing.
    std::erase(item, '_');
    items.push_back(item);
  }
  EXPECT_NE(std::ranges::find(items, "Paste"), items.end());
  EXPECT_NE(std::ranges::find(items, "Select All"), items.end());
  for (const auto& item : items) {
    // regex_match has to cover the whole label, so an entry such as "Copy Link" is not let through
    // by the "Copy" in the list.
    EXPECT_TRUE(std::regex_match(
        item,
        std::regex("-|Cut|Copy|Paste|Delete|Select All|Insert Unicode Control Character|Input Methods|.*Emoji.*")))
        << "not a text editing item: " << item;
  }
}

namespace {

// A line from pipe `fd` within `timeout` (empty when none comes).
std::string read_line(int fd, std::string& pending, std::chrono::milliseconds timeout) {
  // A read may bring more than one line. The rest stays in "pending" for the next call, so all
  // calls for one pipe must pass the same string: "a\nb" gives "a" now and keeps "b" as the start
  // of the next line.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (pending.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd readable{fd, POLLIN, 0};
    // Waits in slices of 100 ms and returns to the loop's condition after each, so the call ends
    // at most about one slice after its limit. An interrupted poll takes the same way and is
    // simply repeated.
    if (poll(&readable, 1, 100) <= 0) continue;
    char chunk[512];
    const auto n = read(fd, chunk, sizeof chunk);
    if (n > 0) pending.append(chunk, static_cast<std::size_t>(n));
  }
  const auto at = pending.find('\n');
  // An incomplete line is not lost here: it stays in "pending", and a later call can complete it.
  if (at == std::string::npos) return {};
  std::string line = pending.substr(0, at);
  pending.erase(0, at + 1);
  return line;
}

}  // namespace

// The page probe of the whole-program desktop tests takes only pipes of the user's own, open to
// nobody else and not reached through links; it answers counts of matching visible elements and
// clicks, never the page's text.
TEST(Desktop, ThePageProbeTakesOnlyPrivatePipesAndAnswersCountsAndClicks) {
  Desktop d;
  auto started = start_shell_in_process(d);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto shell = started->shell;
  ASSERT_TRUE(shell->create_window(app_context().config.windows.at(0)).has_value());
  namespace fs = std::filesystem;
  const auto pipes = [&](const std::string& name, fs::perms mode) {
    const auto folder = d.home / name;
    fs::create_directories(folder);
    for (const auto* pipe : {"requests", "answers"}) {
      EXPECT_EQ(mkfifo((folder / pipe).c_str(), 0600), 0);
      // mkfifo's mode is reduced by the process's umask, so the exact mode, with the group's
      // rights for "shared", is set separately.
      fs::permissions(folder / pipe, mode);
    }
    return folder;
  };
  const auto own = pipes("own", fs::perms::owner_read | fs::perms::owner_write);
  const auto shared =
      pipes("shared", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  fs::create_directories(d.home / "files");
  fs::create_directories(d.home / "links");
  for (const auto* name : {"requests", "answers"}) {
    std::ofstream(d.home / "files" / name) << "";
    fs::permissions(d.home / "files" / name, fs::perms::owner_read | fs::perms::owner_write);
    // The links lead to the very pipes that are accepted below when they are reached directly, so
    // their refusal comes from the link.
    fs::create_symlink(own / name, d.home / "links" / name);
  }
  // Each folder fails for its own reason: pipes open to the group, plain files with the right
  // mode, links, and a folder that does not exist.
  for (const auto& refused : {shared, d.home / "files", d.home / "links", d.home / "missing"}) {
    EXPECT_EQ(qh::platform::linux_desktop::open_page_probe(*shell, refused.string()), nullptr) << refused;
  }
  auto probe = qh::platform::linux_desktop::open_page_probe(*shell, own.string());
  ASSERT_NE(probe, nullptr);

  // Opening a pipe for reading alone would block until a writer opens it, and the other way round.
  // On Linux, opening it for both returns at once and keeps both ends present, so no side sees an
  // end of file between two requests. O_CLOEXEC keeps the pipes from programs started later.
  const int requests = open((own / "requests").c_str(), O_RDWR | O_CLOEXEC);
  const int answers = open((own / "answers").c_str(), O_RDWR | O_CLOEXEC);
  std::string placed;
  std::vector<std::string> answered;
  std::thread driver([&] {
    qh::test::eventually(
        [&] {
          // Adds one visible and one hidden paragraph, and one disabled and one enabled button
          // with equal text, so that counting and clicking can be told apart. A counter on the
          // enabled button records the clicks that really arrive.
          placed = read_in_page(shell, "main", R"js((() => {
            if (location.protocol !== 'quillharbor:' || document.readyState !== 'complete') return '';
            if (!document.getElementById('probe-note')) {
              document.body.insertAdjacentHTML('beforeend',
                '<p id="probe-note">Patient Jane Doe, chest pain</p><p hidden>Patient hidden</p>' +
                '<button id="probe-off" disabled>Patient button</button>' +
                '<button id="probe-on">Patient button</button>');
              document.getElementById('probe-on').addEventListener('click', () => {
                window.pressed = (window.pressed ?? 0) + 1;
              });
            }
            return 'placed';
          })())js");
          return placed == R"("placed")";
        },
        60s);
    std::string pending;
    // Traced through the page: request 1 finds two paragraphs that begin with "Patient" but counts
    // the visible one; request 2 counts both buttons and clicks; request 3 matches nothing, so
    // there is nothing to click. Request 4 names an unknown window and gets an error with its id,
    // while request 5 names no window and gets one without.
    for (const auto* request : {
             R"({"window":"main","select":"p","text":"^Patient","id":1})",
             R"({"window":"main","select":"button","text":"Patient button","click":true,"id":2})",
             R"({"window":"main","select":"p","text":"nobody","click":true,"id":3})",
             R"({"window":"nowhere","select":"p","id":4})",
             R"({"select":"p","id":5})",
         }) {
      const std::string line = std::string(request) + "\n";
      EXPECT_EQ(write(requests, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      // A request is a single line, and its answer is read before the next is written, so the
      // answers keep the order of the requests. A missing answer adds an empty string and shows up
      // in the comparison.
      answered.push_back(read_line(answers, pending, 30s));
    }
    // The probe's own word that it clicked is not enough. A 1 here shows that the enabled button
    // was pressed, and pressed once, although the disabled one comes first in the page.
    answered.push_back(read_in_page(shell, "main", "window.pressed ?? 0"));
    shell->request_exit(0);
  });
  EXPECT_EQ(shell->run(), 0);
  driver.join();
  // The probe was opened on the shell and these pipes, so it is released first, with the loop
  // stopped and both still there.
  probe.reset();
  close(requests);
  close(answers);
  EXPECT_EQ(answered, (std::vector<std::string>{
                          R"({"count":1,"id":1})",
                          R"({"clicked":true,"count":2,"id":2})",
                          R"({"clicked":false,"count":0,"id":3})",
                          R"({"error":"the page did not answer","id":4})",
                          R"({"error":"a request names its window and selector"})",
                          "1",
                      }));
}
