/*
 * Runs a real HeadlessBridge on loopback and talks to it as a browser would: plain HTTP for pages
 * and launch codes, and a websocket at /bridge for calls and events. HeadlessBridgeTest starts a
 * new bridge for each test, with an on_invoke that records the call and succeeds only for echo;
 * derived fixtures change the limits through adjust before the start. The clients get, ws_open and
 * exchange block until the answer is there, so a test can check the result right after the call.
 * Port, origin and secret are taken from the running bridge.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "raw_http.hpp"
#include "support/launch_code.hpp"

#include "platform/headless_bridge.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using qh::platform::HeadlessBridge;

namespace {

// A header the response does not have leaves its field empty, which is how tests see that no
// cookie was set.
struct Reply {
  int status = 0;
  std::string body, location, cookie, policy;
};

Reply get(std::uint16_t port, const std::string& target, const std::string& cookie = {}, const std::string& host = {}) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return Reply{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::location]),
               std::string(res[http::field::set_cookie]), std::string(res["Content-Security-Policy"])};
}

// Opens the bridge's websocket; the handshake error, if any, as text.
std::string ws_open(websocket::stream<tcp::socket>& ws, std::uint16_t port, const std::string& origin,
                    const std::string& secret, const std::string& cookie = {}) {
  // A failed connect throws; only a failed handshake comes back as text, so an empty result means
  // the bridge accepted.
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The lambda refers to this function's parameters, which works because handshake runs it before
  // the function returns. Empty values leave the header out instead of sending it blank.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
  }));
  beast::error_code ec;
  ws.handshake("127.0.0.1:" + std::to_string(port),
               "/bridge?window=main" + (secret.empty() ? std::string() : "&secret=" + secret), ec);
  return ec ? ec.message() : "";
}

// Sends one message and answers the next one received.
std::string exchange(websocket::stream<tcp::socket>& ws, const std::string& message) {
  ws.text(true);
  ws.write(asio::buffer(message));
  beast::flat_buffer buffer;
  // Takes whatever message comes next, so no event may be waiting when this is called.
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

class HeadlessBridgeTest : public testing::Test {
 protected:
  // Limits a test lowers so that a few connections reach them.
  virtual void adjust(HeadlessBridge::Options&) {}

  // adjust is called here and not in a constructor, where a derived fixture's override would not
  // run yet. The settings after it replace anything an override puts in the same fields.
  void SetUp() override {
    HeadlessBridge::Options o;
    adjust(o);
    o.assets = &qh::embedded_assets::EmbeddedAssetTable::builtin();
    o.policy = "default-src 'none'; script-src 'self'";
    o.on_invoke = [this](std::string window, std::string command, qh::json args,
                         qh::platform::ReplyChannel::Responder reply) {
      // Recorded before the reply goes out, so a test that has read the reply finds its call here.
      // Replies are passed on as JSON text: hi becomes "hi" with its quotes.
      calls.push_back(window + " " + command + " " + args.dump());
      if (command == "echo") return reply(true, qh::json(args.value("text", "")).dump());
      reply(false, qh::json("Command " + command + " not found").dump());
    };
    auto started = HeadlessBridge::start(std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error();
    bridge = std::move(*started);
  }
  std::unique_ptr<HeadlessBridge> bridge;
  std::vector<std::string> calls;
};

}  // namespace

// Browsers keep the part after # to themselves, so an address with the secret there does not send
// it to the server. The page itself is served without the secret and so must not contain it.
TEST_F(HeadlessBridgeTest, PagesArePublicAndTheSecretStaysInTheFragment) {
  EXPECT_EQ(bridge->url("/"), bridge->origin() + "/#secret=" + bridge->secret());
  EXPECT_EQ(bridge->url("/src/overlay/", "recording_overlay"),
            bridge->origin() + "/src/overlay/?window=recording_overlay#secret=" + bridge->secret());

  auto page = get(bridge->port(), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.cookie.empty());
  EXPECT_NE(page.body.find("__QUILLHARBOR__"), std::string::npos);
  EXPECT_EQ(page.body.find(bridge->secret()), std::string::npos);
  EXPECT_TRUE(page.policy.starts_with("default-src 'none'; script-src 'self' 'sha256-")) << page.policy;
  EXPECT_NE(page.policy.find("'nonce-"), std::string::npos);
}

// An address that sends a secret to the server leads to our own start page, whatever its path.
TEST_F(HeadlessBridgeTest, AnAddressWithASecretRedirectsOnlyToOurOwnPage) {
  // Copied into Location, the path of the first target would lead a browser to another host. The
  // second carries a wrong secret and gets the same answer as the right one.
  for (const std::string& target :
       std::vector<std::string>{"//evil.example/?secret=" + bridge->secret(), "/x?secret=0123&window=main",
                                "/?secret=" + bridge->secret() + "&window=recording_overlay"}) {
    auto r = get(bridge->port(), target);
    EXPECT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.location, "/") << target;
    EXPECT_TRUE(r.cookie.empty()) << target;
  }
}

struct Refusal {
  std::string name, target;
  std::string host;
};

class HeadlessBridgeRefusal : public HeadlessBridgeTest, public testing::WithParamInterface<Refusal> {};

TEST_P(HeadlessBridgeRefusal, IsForbidden) {
  const auto& c = GetParam();
  std::string host = c.host;
  // The port is known only once the bridge runs, so rows write $PORT, five characters, and it is
  // filled in here.
  if (auto p = host.find("$PORT"); p != std::string::npos) host.replace(p, 5, std::to_string(bridge->port()));
  auto r = get(bridge->port(), c.target, {}, host);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden");
  EXPECT_TRUE(r.cookie.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, HeadlessBridgeRefusal,
                         testing::Values(Refusal{"RebindingHost", "/", "evil.test:$PORT"},
                                         Refusal{"LocalhostName", "/", "localhost:$PORT"},
                                         Refusal{"OtherHost", "/src/overlay/index.html", "-"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HeadlessBridgeTest, WebsocketNeedsTheSecretAndTheBridgeOrigin) {
  asio::io_context ioc;
  struct Case {
    std::string origin, secret, cookie;
    bool accepted;
  };
  const std::string secret = bridge->secret();
  const std::vector<Case> cases = {
      {bridge->origin(), secret, "", true},
      {"http://127.0.0.1:1", secret, "", false},
      {"http://evil.test", secret, "", false},
      {"", secret, "", false},
      {bridge->origin(), std::string(64, '0'), "", false},
      {bridge->origin(), "", "", false},
      {bridge->origin(), "", "qh_bridge_" + std::to_string(bridge->port()) + "=" + secret, false},
  };
  for (const auto& c : cases) {
    websocket::stream<tcp::socket> ws(ioc);
    EXPECT_EQ(ws_open(ws, bridge->port(), c.origin, c.secret, c.cookie).empty(), c.accepted)
        << c.origin << " " << c.secret << " " << c.cookie;
  }
}

TEST_F(HeadlessBridgeTest, InvokeGetsItsReplyAndEventsReachTheWindow) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ASSERT_EQ(ws_open(ws, bridge->port(), bridge->origin(), bridge->secret()), "");
  ws.write(asio::buffer(std::string(R"({"type":"invoke","id":7,"cmd":"echo","args":{"text":"hi"}})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"reply","id":7,"ok":true,"value":"hi"})");
  // read appends to the buffer, so without this the next comparison would see both messages.
  buffer.consume(buffer.size());

  ws.write(asio::buffer(std::string(R"({"type":"invoke","id":8,"cmd":"nope"})")));
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()),
            R"({"type":"reply","id":8,"ok":false,"error":"Command nope not found"})");
  buffer.consume(buffer.size());
  EXPECT_EQ(calls, (std::vector<std::string>{R"(main echo {"text":"hi"})", "main nope {}"}));

  // The event for the other window is emitted first. When the first message read is
  // check-for-updates, this window was passed over, and the test need not wait for something that
  // never comes.
  bridge->emit(std::string("recording_overlay"), "not-for-main", nullptr);
  bridge->emit(std::nullopt, "check-for-updates", nullptr);
  bridge->emit(std::string("main"), "navigate-to-section", "general");
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"event","event":"check-for-updates","payload":null})");
  buffer.consume(buffer.size());
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()),
            R"({"type":"event","event":"navigate-to-section","payload":"general"})");
}

TEST(HeadlessBridgeAddress, OnlyLoopbackIsAccepted) {
  for (std::string address : {"0.0.0.0", "192.168.1.10", "::", "not an address"}) {
    HeadlessBridge::Options o;
    o.address = address;
    o.assets = &qh::embedded_assets::EmbeddedAssetTable::builtin();
    auto r = HeadlessBridge::start(std::move(o));
    ASSERT_FALSE(r.has_value()) << address;
    EXPECT_EQ(r.error(), "The page bridge listens only on 127.0.0.1, not on " + address);
  }
}

TEST_F(HeadlessBridgeTest, IsNotReachableOnOtherAddressesOfThisMachine) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int tried = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto ip = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
    if (ip.is_loopback()) continue;
    asio::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(ip, bridge->port()), ec);
    // EXPECT and not ASSERT, which would return before the list is freed.
    EXPECT_TRUE(ec) << "reachable on " << ip.to_string();
    ++tried;
  }
  freeifaddrs(list);
  // With no address tried the loop has checked nothing, so the test counts as skipped rather than
  // passed.
  if (tried == 0) GTEST_SKIP() << "this machine has no other IPv4 address";
}

// Messages a page can send that are not well-formed invokes are still answered by their id.
TEST_F(HeadlessBridgeTest, EveryMessageWithAnIdIsAnsweredOverTheSocket) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ASSERT_EQ(ws_open(ws, bridge->port(), bridge->origin(), bridge->secret()), "");
  const std::string deep(200'000, '[');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"invoke","id":1,"cmd":"echo","args":{"text":"a\ud83d"}})",
       "{\"type\":\"reply\",\"id\":1,\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}"},
      {R"({"type":"invoke","id":2,"cmd":"echo","args":{}} trailing)",
       R"({"type":"reply","id":2,"ok":false,"error":"malformed bridge message"})"},
      {R"({"type":"invoke","id":3,"cmd":"echo","args":{"text":NaN}})",
       R"({"type":"reply","id":3,"ok":false,"error":"malformed bridge message"})"},
      {R"({"type":"invoke","id":4,"cmd":"echo","args":)" + deep + std::string(200'000, ']') + "}",
       R"({"type":"reply","id":4,"ok":false,"error":"malformed bridge message: nested deeper than 512 levels"})"},
  };
  // One socket serves all cases, so a refused message must also leave the connection open for the
  // next.
  for (const auto& [message, expected] : cases) EXPECT_EQ(exchange(ws, message), expected) << message.substr(0, 80);
}

namespace {

tcp::socket plain_connection(asio::io_context& ioc, std::uint16_t port) {
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// UBSan checks a call on a class with virtual functions by probing memory through a pipe, which it
// cannot open while the test below holds every file; the check is left out of this one call.
__attribute__((no_sanitize("vptr"))) bool logged(qh::log::CaptureSink& sink, std::string_view text) {
  return sink.contains(text);
}

class HeadlessBridgePlainLimits : public HeadlessBridgeTest {
 protected:
  void adjust(HeadlessBridge::Options& o) override {
    o.max_plain_connections = 4;
    o.plain_request_timeout = std::chrono::milliseconds(300);
  }
};

// The timeout of an hour rules out that a connection is closed for being slow, so a close in this
// fixture points to the bound of 4.
class HeadlessBridgeFewPlain : public HeadlessBridgeTest {
 protected:
  void adjust(HeadlessBridge::Options& o) override {
    o.max_plain_connections = 4;
    o.plain_request_timeout = std::chrono::hours(1);
  }
};

class HeadlessBridgeSmallQueue : public HeadlessBridgeTest {
 protected:
  // Each reply in the test carries 102,400 characters of text, so ten waiting replies fit into
  // 1,048,576 bytes and the eleventh does not.
  void adjust(HeadlessBridge::Options& o) override { o.max_queued_bytes = 1024 * 1024; }
};

}  // namespace

// A connection that never completes its request is closed when its time is up.
TEST_F(HeadlessBridgePlainLimits, ARequestThatDoesNotArriveInTimeIsClosed) {
  asio::io_context ioc;
  for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost: 127.0.0.1"}) {
    auto s = plain_connection(ioc, bridge->port());
    if (!sent.empty()) asio::write(s, asio::buffer(sent));
    EXPECT_EQ(qh::test::raw_ending(s.native_handle(), 10), "closed") << "after sending '" << sent << "'";
  }
}

// Plain connections are bounded in number: a new one closes the oldest and is served.
TEST_F(HeadlessBridgeFewPlain, ANewConnectionClosesTheOldestOverTheBound) {
  asio::io_context ioc;
  std::vector<tcp::socket> idle;
  // The four sockets fill the bound and are kept in the vector so that they stay open. The fifth
  // connection pushes out idle[0], while idle[1] can still send its request.
  for (int i = 0; i < 4; ++i) idle.push_back(plain_connection(ioc, bridge->port()));
  EXPECT_EQ(qh::test::raw_get_new(bridge->port()), "200");
  EXPECT_EQ(qh::test::raw_ending(idle[0].native_handle(), 10), "closed");
  EXPECT_EQ(qh::test::raw_get(idle[1].native_handle(), bridge->port()), "200");
  // The command bridge still opens (its handshake is a plain request until it carries the secret).
  websocket::stream<tcp::socket> ws(ioc);
  EXPECT_EQ(ws_open(ws, bridge->port(), bridge->origin(), bridge->secret()), "");
}

// Running out of files while accepting only pauses the bridge: it accepts again once files are free.
TEST_F(HeadlessBridgeTest, AcceptingSurvivesRunningOutOfFiles) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of a sanitizer build test memory through a pipe of their own,
  // which cannot be made while this test holds the last free descriptor: every virtual call then
  // reads as a bad object. The release build runs this test.
  GTEST_SKIP() << "a sanitizer build needs free file descriptors for its own checks";
#endif
  qh::log::ScopedCapture capture;
  asio::io_context ioc;
  tcp::socket waiting(ioc);
  // Opened before the limit drops: connecting an open socket needs no new descriptor.
  waiting.open(tcp::v4());
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor: with the limit there, no file can be opened.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit exhausted = before;
  // The limit is one above the highest number allowed. If 0 to 11 are in use, dup gives 12, and a
  // limit of 12 leaves no number free. Only the soft limit changes, so it can be raised again
  // later.
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  beast::error_code connected;
  // The kernel completes the connection and keeps it in the listen queue, so this succeeds
  // although the bridge cannot accept it yet.
  waiting.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge->port()), connected);
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    refused = logged(capture.sink(), "Could not accept a connection to the page bridge: Too many open files");
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The limit is restored before any other check, since a failed ASSERT leaves the test and later
  // ones would run without files.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(connected) << connected.message();
  ASSERT_TRUE(refused) << "the bridge never met the limit";
  EXPECT_EQ(qh::test::raw_get(waiting.native_handle(), bridge->port()), "200");
  EXPECT_EQ(get(bridge->port(), "/").status, 200);
}

// A page that sends calls and never reads the answers is disconnected before their replies pile up.
TEST_F(HeadlessBridgeSmallQueue, APageThatDoesNotReadIsDisconnected) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().open(tcp::v4());
  // Set before connecting, so that it bounds the receive window from the start; the small buffer
  // makes unread replies pile up in the bridge rather than in this socket.
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  ASSERT_EQ(ws_open(ws, bridge->port(), bridge->origin(), bridge->secret()), "");
  const std::string text(100 * 1024, 'x');
  constexpr int kCalls = 300;  // 30 MB of replies
  beast::error_code ec;
  // A write error ends the loop without failing the test: the bridge may disconnect while calls
  // are still being sent.
  for (int sent = 0; sent < kCalls && !ec; ++sent) {
    const qh::json call = {{"type", "invoke"}, {"id", sent + 1}, {"cmd", "echo"}, {"args", {{"text", text}}}};
    ws.write(asio::buffer(call.dump()), ec);
  }
  // Below the websocket: what the bridge sent arrives, then the connection ends.
  EXPECT_EQ(qh::test::raw_ending(ws.next_layer().native_handle(), 10), "closed");

  // Other pages are not affected.
  websocket::stream<tcp::socket> other(ioc);
  ASSERT_EQ(ws_open(other, bridge->port(), bridge->origin(), bridge->secret()), "");
  EXPECT_EQ(exchange(other, R"({"type":"invoke","id":1,"cmd":"echo","args":{"text":"hi"}})"),
            R"({"type":"reply","id":1,"ok":true,"value":"hi"})");
}

// ---- Launch codes ----------------------------------------------------------------------------------

namespace {

using qh::test::launch_code_of;
using qh::test::post_launch;

class HeadlessBridgeExpiredCodes : public HeadlessBridgeTest {
 protected:
  // With no lifetime a code has run out by the time it is posted, so the test needs no waiting.
  void adjust(HeadlessBridge::Options& o) override { o.launch_code_lifetime = std::chrono::milliseconds(0); }
};

class HeadlessBridgeFewCodes : public HeadlessBridgeTest {
 protected:
  void adjust(HeadlessBridge::Options& o) override { o.max_launch_codes = 2; }
};

}  // namespace

// A browser the program starts gets an address with a fresh one-time code and no lasting secret;
// the code is traded for the secret once, and a second use is refused.
TEST_F(HeadlessBridgeTest, ALaunchCodeIsTradedForTheSecretOnlyOnce) {
  const std::string address = bridge->launch_url("/src/overlay/", "recording_overlay");
  const std::string code = launch_code_of(address);
  ASSERT_EQ(code.size(), 64u) << address;
  EXPECT_EQ(address, bridge->origin() + "/src/overlay/?window=recording_overlay#launch=" + code);
  EXPECT_EQ(address.find(bridge->secret()), std::string::npos);
  EXPECT_NE(launch_code_of(bridge->launch_url()), code);  // every launch has its own code

  // The code itself opens nothing.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  // A failed try to open the socket with the code does not use it up: the trade below still
  // succeeds.
  EXPECT_NE(ws_open(ws, bridge->port(), bridge->origin(), code), "");

  const auto first = post_launch(bridge->port(), code, bridge->origin());
  EXPECT_EQ(first.status, 200);
  // parse is told not to throw; a body that is not JSON gives a discarded value, which does not
  // equal the expected object, and the test fails with the body shown.
  EXPECT_EQ(qh::json::parse(first.body, nullptr, false), (qh::json{{"secret", bridge->secret()}})) << first.body;
  EXPECT_TRUE(first.cookie.empty());
  const auto second = post_launch(bridge->port(), code, bridge->origin());
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body, "Forbidden");
}

// What is refused, and that a refused request leaves the code for its page.
TEST_F(HeadlessBridgeTest, ALaunchCodeIsTradedOnlyByTheBridgesOwnPages) {
  const std::string code = launch_code_of(bridge->launch_url());
  struct Case {
    std::string name, body, origin;
    http::verb method;
    int status;
  };
  // The first four rows hold the valid code, so only the origin or the method can be the reason
  // for the refusal. A wrong method gets 405, the rest 403.
  const std::vector<Case> cases = {
      {"foreign origin", code, "http://evil.test", http::verb::post, 403},
      {"other port", code, "http://127.0.0.1:1", http::verb::post, 403},
      {"no origin", code, "", http::verb::post, 403},
      {"read, not posted", code, bridge->origin(), http::verb::get, 405},
      {"unknown code", std::string(64, '0'), bridge->origin(), http::verb::post, 403},
      {"the secret", bridge->secret(), bridge->origin(), http::verb::post, 403},
      {"empty", "", bridge->origin(), http::verb::post, 403},
  };
  for (const auto& c : cases) {
    const auto r = post_launch(bridge->port(), c.body, c.origin, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.find(bridge->secret()), std::string::npos) << c.name;
  }
  // The code still works after seven refused requests, four of which carried it.
  EXPECT_EQ(post_launch(bridge->port(), code, bridge->origin()).status, 200);
}

TEST_F(HeadlessBridgeExpiredCodes, AnExpiredLaunchCodeIsRefused) {
  const auto r = post_launch(bridge->port(), launch_code_of(bridge->launch_url()), bridge->origin());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden");
}

// Codes never exchanged do not pile up: beyond the bound the oldest is dropped.
TEST_F(HeadlessBridgeFewCodes, ANewLaunchCodeDropsTheOldestOverTheBound) {
  // The third code goes over the bound of 2 and drops the first. Trading the middle one leaves the
  // newest valid.
  const std::string oldest = launch_code_of(bridge->launch_url());
  const std::string middle = launch_code_of(bridge->launch_url());
  const std::string newest = launch_code_of(bridge->launch_url());
  EXPECT_EQ(post_launch(bridge->port(), oldest, bridge->origin()).status, 403);
  EXPECT_EQ(post_launch(bridge->port(), middle, bridge->origin()).status, 200);
  EXPECT_EQ(post_launch(bridge->port(), newest, bridge->origin()).status, 200);
}
