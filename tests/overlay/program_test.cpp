// The shipped program, started headless with its own data directory, drives the overlay and the
// companion through the page bridge as the overlay page does.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <regex>

#include "core/json.hpp"
#include "shell/xvfb.hpp"
#include "support/temp_dir.hpp"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// One run of the program with one connection to its page bridge. The constructor starts the
// process, learns the address from its log and connects; the destructor stops it.
class Program {
 public:
  Program() {
    const auto log = (home / "program.log").string();
    // QH_PROGRAM must hold the program's path. Home, data and config all point into the temporary
    // directory, so a run neither reads nor changes the user's own files. The port is not known
    // beforehand and has to come from the log.
    pid = qh::test::spawn(
        {std::getenv("QH_PROGRAM"), "--headless"},
        {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string(), "QUILLHARBOR_BRIDGE_PORT=0", "DISPLAY=", "WAYLAND_DISPLAY="},
        log);
    std::smatch m;
    const std::regex address(R"(pages served at http://127\.0\.0\.1:(\d+)/#secret=([0-9a-f]+))");
    std::string text;
    qh::test::eventually(
        [&] {
          // The program is still writing, so each attempt reads the whole log again. The matches
          // in `m` point into `text`, which is why `text` lives outside the lambda and must not
          // change before they are copied out.
          std::ifstream in(log);
          text.assign(std::istreambuf_iterator<char>(in), {});
          return std::regex_search(text, m, address);
        },
        30s);
    // On a timeout the port stays 0, which connected() reports, and the destructor still ends the
    // process.
    if (m.empty()) return;
    port = static_cast<unsigned short>(std::stoi(m[1]));
    secret = m[2];
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator edits the upgrade request, so it must be set before the handshake. It gives
    // the Origin that a page served from this address would send.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge?window=recording_overlay&secret=" + secret);
  }
  ~Program() {
    if (pid > 0) {
      // The check on `pid` matters: kill with -1 would signal every process the user may signal.
      // Waiting here lets the program exit before the members, and with them its data directory,
      // are destroyed.
      kill(pid, SIGTERM);
      qh::test::wait_exit(pid, 10s);
    }
  }
  bool connected() const { return port != 0; }

  // Calls a command and answers {ok, value|error}; events that arrive meanwhile are kept.
  qh::ojson invoke(const std::string& command, qh::json args = qh::json::object()) {
    const int id = ++next_id;
    ws.write(asio::buffer(qh::json{{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", args}}.dump()));
    // Events can arrive before the answer, so reading goes on until a message carries this call's
    // id. The read blocks, and it throws if the connection closes.
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      auto message = qh::ojson::parse(beast::buffers_to_string(buffer.data()));
      if (message["type"] == "event") {
        events.push_back(message);
      } else if (message["id"] == id) {
        return message;
      }
    }
  }
  // Events are collected only while invoke reads, so one that arrives after the last answer is not
  // in this list.
  std::vector<qh::ojson> named(const std::string& event) const {
    std::vector<qh::ojson> out;
    for (const auto& e : events) {
      if (e["event"] == event) out.push_back(e["payload"]);
    }
    return out;
  }

  qh::test::TempDir home{"qh-overlay-program-"};
  pid_t pid = -1;
  unsigned short port = 0;
  std::string secret;
  asio::io_context ioc;
  // The stream uses `ioc`, so `ioc` must be declared before it.
  websocket::stream<tcp::socket> ws{ioc};
  int next_id = 0;
  std::vector<qh::ojson> events;
};

// All steps share one process, so each builds on the state the earlier ones left, and the event
// checks at the end cover the whole run.
TEST(OverlayProgram, OverlayAndCompanionCommandsWorkThroughThePageBridge) {
  Program p;
  ASSERT_TRUE(p.connected()) << qh::test::capture("cat " + (p.home / "program.log").string());

  auto snap = p.invoke("get_companion_snapshot");
  ASSERT_EQ(snap["ok"], true) << snap.dump();
  EXPECT_EQ(snap["value"]["phase"], "idle");
  EXPECT_EQ(snap["value"]["ready"], false);
  EXPECT_EQ(snap["value"]["settings"]["overlay_position"], "bottom");

  // Both overlay windows exist from start-up: the panel opens beside the overlay.
  auto layout = p.invoke("set_overlay_expanded", {{"expanded", true}});
  ASSERT_EQ(layout["ok"], true) << layout.dump();
  EXPECT_EQ(layout["value"].dump(), R"({"revision":1,"expanded":true,"panelLeft":-328.0,"panelTop":-124.0})");
  // The layout is at revision 1 by now. A request that expects revision 0 is answered with 1 and
  // does not advance it, so the collapse below gets 2.
  EXPECT_EQ(p.invoke("request_overlay_expanded", {{"expanded", true}, {"expectedRevision", 0}})["value"]["revision"],
            1);
  EXPECT_EQ(p.invoke("get_overlay_layout")["value"]["expanded"], true);
  EXPECT_EQ(p.invoke("set_overlay_expanded", {{"expanded", false}})["value"]["revision"], 2);

  ASSERT_EQ(p.invoke("set_overlay_state", {{"state", "recording"}})["ok"], true);
  // Announcing an overlay state does not start a visit, so the phase stays idle.
  EXPECT_EQ(p.invoke("get_companion_snapshot")["value"]["phase"], "idle");
  ASSERT_EQ(p.invoke("set_companion_ready", {{"ready", true}, {"rehearsing", false}})["ok"], true);
  ASSERT_EQ(p.invoke("remember_companion_position")["ok"], true);
  ASSERT_EQ(p.invoke("start_overlay_drag")["ok"], true);
  ASSERT_EQ(p.invoke("companion_menu")["ok"], true);
  ASSERT_EQ(p.invoke("open_companion_home", {{"section", "help"}})["ok"], true);
  ASSERT_EQ(p.invoke("hide_recording_overlay_command")["ok"], true);

  struct Refusal {
    std::string command;
    qh::json args;
    std::string error;
  };
  // Nobody has signed in and no visit runs, so each of these must be refused with its own message.
  // use_floating_bar is refused even though the companion was set ready above. The error context
  // is well formed, so its refusal comes from the recording not being current and not from its
  // arguments.
  const Refusal refusals[] = {
      {"pause_visit", {{"paused", true}}, "This visit is no longer recording."},
      {"finish_visit", qh::json::object(), "This visit is no longer recording."},
      {"start_companion_recording", qh::json::object(), "Open Quillharbor to sign in and finish setup."},
      {"use_floating_bar", qh::json::object(), "Finish sign-in and the walkthrough first."},
      {"report_recording_error",
       {{"context",
         {{"userId", "u"},
          {"userGeneration", 0},
          {"recordingGeneration", 0},
          {"operationId", "00000000-0000-4000-8000-000000000000"}}},
        {"message", "m"}},
       "Recording is no longer current"},
  };
  for (const auto& r : refusals) {
    auto answer = p.invoke(r.command, r.args);
    EXPECT_EQ(answer["ok"], false) << r.command;
    EXPECT_EQ(answer["error"], r.error) << r.command;
  }
  ASSERT_EQ(p.invoke("set_recording_mode", {{"aiScribe", false}})["ok"], true);
  EXPECT_EQ(p.invoke("get_companion_snapshot")["value"]["settings"]["ai_scribe_enabled"], false);

  EXPECT_FALSE(p.named("overlay-layout").empty());
  EXPECT_FALSE(p.named("companion-changed").empty());
  // at(0) throws when no such event arrived, which fails the test too.
  EXPECT_EQ(p.named("overlay-state-changed").at(0).dump(), R"({"state":"recording"})");
  EXPECT_EQ(p.named("navigate-to-section").at(0), "help");
  // The single hide command above must send exactly one event.
  EXPECT_EQ(p.named("hide-overlay").size(), 1U);
}

}  // namespace
