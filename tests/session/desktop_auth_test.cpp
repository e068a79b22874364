/*
 * Exercises desktop sign-in through the browser, first in pieces and then as a whole. The piece
 * tests call the URL builder, callback parser, page texts, PKCE helpers and response writer
 * directly. The flow tests invoke `start_browser_signin` on a simulated app whose opener hands the
 * URL to a fake browser; that browser visits the HTTPS double and calls back to the loopback port,
 * after which the code is exchanged for a custom token. The double and its CA are shared by a
 * suite, so its recorded calls pile up from test to test, while app, opener and browser are new
 * for each test. A last test covers which addresses the opener accepts.
 */
#include "commands/desktop_auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "core/log.hpp"
#include "fake_browser.hpp"
#include "https_double.hpp"
#include "platform/opener.hpp"
#include "platform/sim/sim_opener.hpp"
#include "support/fake_page.hpp"

namespace qh::commands::desktop_auth {
namespace {

using namespace std::chrono_literals;

// ---- The pieces ----

TEST(SignInUrl, EmailIsTrimmedAndEncodedOrLeftOut) {
  const std::string base = "https://web.test/auth/desktop-signin?port=5123&state=st-_1&code_challenge=ch_-2";
  // A missing, empty or blank address leaves the parameter out altogether instead of sending
  // `email=`. Otherwise the outer spaces go and the inner one becomes %20. A plus must become %2B,
  // since many query parsers read a bare plus as a space. `~` stays as it is, and each UTF-8 byte
  // is escaped separately, so the two bytes C3 A9 give %C3%A9.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, base},
      {"", base},
      {"   ", base},
      {"  dr.who+notes@clinic.example ", base + "&email=dr.who%2Bnotes%40clinic.example"},
      {"a b~c", base + "&email=a%20b~c"},
      {"\xC3\xA9", base + "&email=%C3%A9"},
  };
  for (const auto& [email, expected] : cases) {
    EXPECT_EQ(build_signin_url("https://web.test", 5123, "st-_1", "ch_-2", email), expected);
  }
}

TEST(SignInCallbackParse, Table) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> expected;  // code, state
  };
  // Parameter order is free and the last non-empty value wins: `code=a&code=b&code=` gives `b`. A
  // plus stays a plus, escapes work in either case, and a lone `%` is kept, so `a%2bb%2B+c` reads
  // as `a+b++c`. The method is case-sensitive, the path must match exactly, and both code and
  // state must be present and not empty. The HTTP version may be absent.
  const Case cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1", std::pair{"abc", "xyz"}},
      {"GET /callback?state=xyz&code=abc HTTP/1.1", std::pair{"abc", "xyz"}},
      {"GET   /callback?code=a&code=b&code=&state=s", std::pair{"b", "s"}},
      {"GET /callback?code=a%2bb%2B+c&state=s%", std::pair{"a+b++c", "s%"}},
      {"GET /callback?x&code=1&other=%FF&state=s", std::nullopt},
      {"GET /callback?code=&state=s HTTP/1.1", std::nullopt},
      {"GET /callback?code=1 HTTP/1.1", std::nullopt},
      {"GET /callback HTTP/1.1", std::nullopt},
      {"GET /favicon.ico HTTP/1.1", std::nullopt},
      {"GET /callbackx?code=1&state=s HTTP/1.1", std::nullopt},
      {"POST /callback?code=1&state=s HTTP/1.1", std::nullopt},
      {"get /callback?code=1&state=s HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_signin_callback(c.line);
    // This has to be an ASSERT: the lines below dereference `c.expected` when `parsed` holds a
    // value, which is valid only if both agree on having one.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.line;
    if (parsed) {
      EXPECT_EQ(parsed->code, c.expected->first) << c.line;
      EXPECT_EQ(parsed->state, c.expected->second) << c.line;
    }
  }
}

TEST(SignInPages, ExactSizesAndText) {
  // The same 50 bytes appear as the literal `Content-Length: 50` in the HttpResponse test, so a
  // change to this page must be made in both places.
  EXPECT_EQ(NOT_FOUND_PAGE.size(), 50u);
  EXPECT_EQ(rejection_page().size(), 815u);
  EXPECT_EQ(success_page().size(), 795u);
  EXPECT_TRUE(
      success_page().starts_with("<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\" />\n"));
  EXPECT_NE(success_page().find("\n    <h1>Signed in to Quillharbor</h1>\n"), std::string::npos);
  EXPECT_NE(
      rejection_page().find("\n    <p>Please close this tab and try signing in again from Quillharbor Desktop.</p>\n"),
      std::string::npos);
  EXPECT_TRUE(success_page().ends_with("</body>\n</html>"));
}

TEST(Pkce, ChallengeAndRandomValues) {
  // The example pair of the PKCE standard.
  EXPECT_EQ(pkce_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 32 random bytes are 256 bits; at 6 bits a character that takes 43 characters, with the base64
  // padding left off.
  auto a = random_base64url(32);
  auto b = random_base64url(32);
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  // The cast matters because `std::isalnum` is undefined for negative values, which a plain `char`
  // may hold. The two extra characters are those base64url uses in place of `+` and `/`, so the
  // value can stand in a query unescaped.
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
  }));
}

TEST(HttpResponse, WrittenWhole) {
  // Both ends of the connection live on this one thread. That works because the client can connect
  // before anyone accepts, and the response is small enough to be written before it is read.
  auto listener = platform::loopback::TcpListener::open();
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  auto browser = platform::loopback::TcpStream::connect(listener->port());
  ASSERT_TRUE(browser.has_value()) << browser.error();
  // A connection to 127.0.0.1 is complete once `connect` returns: it waits to be accepted.
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  // There are two layers here: the outer one tells whether accepting failed, the inner one whether
  // a connection was there.
  ASSERT_TRUE(accepted->has_value());
  // The stream is moved into an optional so that `reset()` can close it. The read loop below ends
  // only on a read of 0 bytes, which comes once the writing side is closed.
  std::optional<platform::loopback::TcpStream> connection = std::move(**accepted);
  write_http_response(*connection, "404 Not Found", NOT_FOUND_PAGE);
  connection.reset();
  std::string got;
  char buf[512];
  while (true) {
    auto n = browser->read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 50\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n<!doctype html><html><body>Not found</body></html>");
}

// ---- The whole sign-in against the web application double and a fake browser ----

std::uint16_t port_of(const std::string& url) {
  // Relies on `port` being the first query parameter. The 6 skips the length of `?port=`, and
  // `stoi` stops at the first non-digit, so `?port=5123&state=...` gives 5123.
  auto at = url.find("?port=");
  EXPECT_NE(at, std::string::npos) << url;
  return static_cast<std::uint16_t>(std::stoi(url.substr(at + 6)));
}

// Fixture for the full flow. The CA is created before the server that is built on it, and deleted
// after it.
class BrowserSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca = new doubles::TestCa();
    server = new doubles::HttpsDouble(*ca);
  }
  static void TearDownTestSuite() {
    delete server;
    delete ca;
  }

  void SetUp() override {
    // The server outlives a single test, so a canned exchange reply or token from an earlier one
    // must be cleared here.
    server->set_exchange_reply(std::nullopt);
    server->set_custom_token("custom-token-123");
    auto config = std::make_shared<SignInConfig>();
    config->web_app_origin = server->origin();
    config->ca_file = ca->ca_file();
    config->signin_timeout = 20s;
    app.app().manage<SignInConfig>(config);
    // Takes the place of the system's browser launcher. An empty `Status` reports success, so the
    // command goes on to wait for the callback.
    opener->set_handler([this](const std::string& url) -> Status {
      browser.open(url);
      return {};
    });
    app.app().manage<platform::Opener>(opener);
    // The window starts hidden so that the full-flow test can tell that a finished sign-in shows
    // and focuses it.
    auto window = app.shell().create_window(platform::WindowConfig{.label = "main", .visible = false});
    ASSERT_TRUE(window);
  }

  test::PageAnswer start(json args = json::object()) {
    // The 60 s limit is well above the 20 s sign-in timeout set in `SetUp`, so a sign-in that
    // hangs comes back as the command's own timeout error.
    return test::FakePage(app).invoke("start_browser_signin", std::move(args), 60s);
  }

  // Starts a sign-in on another thread and waits until the browser was opened.
  std::future<test::PageAnswer> start_in_background() {
    // The count is taken before the thread starts, otherwise a quick opening could be missed. The
    // loop polls for at most 1000 x 10 ms = 10 s and then returns in either case. Once the browser
    // has been opened, the sign-in is under way and a cancel or a second start has something to
    // act on.
    size_t opened = opener->opened().size();
    // Capturing `this` relies on the fixture outliving the thread. The future of `std::async`
    // helps here: its destructor blocks until the task ends, even if the test leaves early.
    auto answer = std::async(std::launch::async, [this] { return start(); });
    for (int i = 0; i < 1000 && opener->opened().size() == opened; ++i) std::this_thread::sleep_for(10ms);
    return answer;
  }

  static inline doubles::TestCa* ca = nullptr;
  static inline doubles::HttpsDouble* server = nullptr;
  test::SimApp app;
  std::shared_ptr<platform::sim::SimOpener> opener = std::make_shared<platform::sim::SimOpener>();
  // Reads `ca` while the fixture is being constructed, which works because GoogleTest runs
  // `SetUpTestSuite` before it constructs the suite's first fixture.
  doubles::FakeBrowser browser{ca->ca_file()};
};

TEST_F(BrowserSignIn, FullFlowReturnsTheCustomToken) {
  log::ScopedCapture capture;
  // Earlier tests may have left visits on the shared server, so only the growth by one is checked.
  int visits = static_cast<int>(server->signin_visits().size());
  auto answer = start({{"email", " dr.who+notes@clinic.example "}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, "custom-token-123");

  auto all_visits = server->signin_visits();
  ASSERT_EQ(static_cast<int>(all_visits.size()), visits + 1);
  const auto& visit = all_visits.back();
  // State and challenge have the same length for different reasons: the challenge is a 32-byte
  // SHA-256 digest, and 32 bytes always encode to 43 characters.
  EXPECT_EQ(visit.state.size(), 43u);
  EXPECT_EQ(visit.code_challenge.size(), 43u);
  EXPECT_EQ(visit.email, "dr.who+notes@clinic.example");
  auto exchange = server->exchange_calls().back();
  EXPECT_TRUE(exchange.verifier_matched);
  EXPECT_EQ(exchange.code, visit.code);
  EXPECT_EQ(exchange.content_type, "application/json");
  EXPECT_FALSE(exchange.had_authorization);

  auto replies = browser.wait_for_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(replies[0].body, success_page());

  // Window changes are looked at only after the shell's pending work has been drained; checked
  // earlier, they might not have been applied yet.
  ASSERT_TRUE(app.shell().drain());
  EXPECT_TRUE(app.shell().sim_window("main")->visible());
  EXPECT_TRUE(app.shell().sim_window("main")->focused());

  // The listener is gone: the port no longer answers.
  auto late = doubles::send_raw_request(port_of(opener->opened().back()), doubles::browser_get_request("/", 1), 2s);
  EXPECT_FALSE(late.answered);

  // Nothing secret in any log line: state, challenge, code, verifier, custom token.
  auto records = capture.sink().records();
  ASSERT_FALSE(records.empty());
  // Checked by index, so the opening message must stay the first record logged after the capture
  // starts.
  EXPECT_EQ(records[0].target, "quillharbor_app_lib::commands::desktop_auth");
  EXPECT_EQ(records[0].message,
            "Opening browser sign-in flow on loopback port " + std::to_string(port_of(opener->opened().back())));
  for (const auto& record : records) {
    for (const std::string& secret :
         {visit.state, visit.code_challenge, visit.code, exchange.code_verifier, std::string("custom-token-123")}) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
}

TEST_F(BrowserSignIn, WrongStateIsRejectedAndTheRightOneStillSucceeds) {
  log::ScopedCapture capture;
  // The forged callback must not end the wait. It is answered with 400, the listener stays up, and
  // the true callback that follows still completes the same sign-in.
  browser.set_behaviour(doubles::FakeBrowser::Behaviour::WrongStateThenFollow);
  auto answer = start();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto replies = browser.wait_for_replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(replies[0].body, rejection_page());
  EXPECT_EQ(replies[1].status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(capture.sink().contains("Rejected browser sign-in callback with mismatched state"));
}

TEST_F(BrowserSignIn, SecondCallbackFindsNoListener) {
  // The listener closes after the first accepted callback, so a replay of the same callback gets
  // no answer at all, not even an error page.
  browser.set_behaviour(doubles::FakeBrowser::Behaviour::FollowTwice);
  auto answer = start();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto replies = browser.wait_for_replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status_line, "HTTP/1.1 200 OK");
  EXPECT_FALSE(replies[1].answered);
  EXPECT_EQ(server->exchange_calls().back().verifier_matched, true);
}

TEST_F(BrowserSignIn, OtherRequestsGetTheNotFoundPageAndTheWaitGoesOn) {
  std::vector<doubles::PageReply> probes;
  browser.set_probe([&](std::uint16_t port, const std::string& target) {
    // Keeps the real state from the callback target, so the last two requests differ from a good
    // one only in their code: one is not valid UTF-8, the other is empty.
    auto state = target.substr(target.find("state="));
    for (const std::string& request :
         {doubles::browser_get_request("/favicon.ico", port), doubles::browser_get_request("/callback", port),
          "POST /" + target.substr(1) + " HTTP/1.1\r\n\r\n",
          doubles::browser_get_request("/callback?code=%FF&" + state, port),
          doubles::browser_get_request("/callback?code=&" + state, port)}) {
      probes.push_back(doubles::send_raw_request(port, request));
    }
    probes.push_back(doubles::send_raw_request(port, ""));  // sends nothing: closed unanswered after 5 s
  });
  auto answer = start();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // The replies themselves are not needed. The call makes sure the browser has finished before
  // `probes`, which its callback fills by reference, is read.
  browser.wait_for_replies();
  ASSERT_EQ(probes.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(probes[i].status_line, "HTTP/1.1 404 Not Found") << i;
    EXPECT_EQ(probes[i].body, NOT_FOUND_PAGE) << i;
  }
  EXPECT_FALSE(probes[5].answered);
}

TEST_F(BrowserSignIn, CancelEndsTheWait) {
  // With `OpenOnly` no callback ever arrives, so the only things that could end this wait are the
  // cancel below and the timeout.
  browser.set_behaviour(doubles::FakeBrowser::Behaviour::OpenOnly);
  auto pending = start_in_background();
  auto cancel = test::FakePage(app).invoke("cancel_browser_signin");
  EXPECT_TRUE(cancel.ok);
  EXPECT_TRUE(cancel.value.is_null());
  auto answer = pending.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "Browser sign-in was cancelled.");
}

TEST_F(BrowserSignIn, NewerStartSupersedesTheWaitingOne) {
  browser.set_behaviour(doubles::FakeBrowser::Behaviour::OpenOnly);
  auto first = start_in_background();
  // Switched only after the first sign-in has opened its page, so the first never gets a callback
  // and the second does. The superseded call ends with the same message as an explicit cancel.
  browser.set_behaviour(doubles::FakeBrowser::Behaviour::Follow);
  auto second = start_in_background();
  EXPECT_EQ(first.get().error(), "Browser sign-in was cancelled.");
  auto answer = second.get();
  EXPECT_TRUE(answer.ok) << answer.value.dump();
}

TEST_F(BrowserSignIn, TimesOut) {
  // Changes the registered config in place. `SetUp` builds a new one for each test, so the short
  // timeout does not leak into others.
  app.app().state<SignInConfig>()->signin_timeout = 300ms;
  browser.set_behaviour(doubles::FakeBrowser::Behaviour::OpenOnly);
  EXPECT_EQ(start().error(), "Browser sign-in timed out. Please try again.");
}

TEST_F(BrowserSignIn, OpenerFailure) {
  opener->set_handler([](const std::string&) -> Status { return Err("no browser installed"); });
  EXPECT_EQ(start().error(), "Could not open browser for sign-in: no browser installed");
}

// A failed exchange is never announced to the browser as a success.
struct ExchangeCase {
  const char* name;
  doubles::CannedReply reply;
  std::string expected;  // error text, or "=<token>" for success
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class ExchangeAnswers : public BrowserSignIn, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeAnswers, ResultAndBrowserPage) {
  const auto& c = GetParam();
  server->set_exchange_reply(c.reply);
  auto answer = start();
  auto replies = browser.wait_for_replies();
  ASSERT_EQ(replies.size(), 1u);
  // The leading `=` marks a success row and is cut off before comparing, so `= tok ` expects the
  // token ` tok ` with both spaces. In the error rows the browser gets the rejection page, which
  // means its reply waits for the outcome of the exchange.
  if (c.expected.starts_with("=")) {
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, c.expected.substr(1));
    EXPECT_EQ(replies[0].body, success_page());
  } else {
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(replies[0].status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(replies[0].body, rejection_page());
  }
}

// Blankness is judged on the trimmed token, but a good token is passed on untrimmed. Unknown
// fields such as `extra` are ignored, whereas a repeated `customToken` is an error and not a case
// of the last one winning.
INSTANTIATE_TEST_SUITE_P(
    BrowserSignIn, ExchangeAnswers,
    ::testing::Values(
        ExchangeCase{"unauthorized",
                     {401, R"({"error":"bad code"})"},
                     "Sign-in verification failed (HTTP 401). Please try again."},
        ExchangeCase{"blank_token",
                     {200, R"({"customToken":"  \t "})"},
                     "Sign-in response did not include an authentication token."},
        ExchangeCase{"spaces_kept", {200, R"({"customToken":" tok ","extra":1})"}, "= tok "},
        ExchangeCase{"missing_token",
                     {200, R"({"token":"x"})"},
                     "Invalid sign-in response from server: error decoding response body: missing field "
                     "`customToken`"},
        ExchangeCase{"repeated_token",
                     {200, R"({"customToken":"a","customToken":"b"})"},
                     "Invalid sign-in response from server: error decoding response body: duplicate field "
                     "`customToken`"},
        ExchangeCase{"token_not_text",
                     {200, R"({"customToken":5})"},
                     "Invalid sign-in response from server: error decoding response body: invalid type: integer "
                     "`5`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserSignIn, UnreachableWebApplication) {
  // The opened URL is built from this origin too, so the browser could not reach the sign-in page
  // either. The handler below swaps in the double's origin and keeps path and query, port and
  // state included.
  app.app().state<SignInConfig>()->web_app_origin = "https://127.0.0.1:1";
  // The sign-in page itself is served by the double; only the exchange goes to the dead origin.
  opener->set_handler([this](const std::string& url) -> Status {
    browser.open(server->origin() + url.substr(url.find("/auth/desktop-signin")));
    return {};
  });
  auto answer = start();
  // Only the start is compared, because the rest of the message is the transport's own text and
  // may differ between systems.
  EXPECT_TRUE(
      answer.error().starts_with("Could not complete sign-in with Quillharbor: error sending request for url "
                                 "(https://127.0.0.1:1/api/desktop/auth/exchange): "))
      << answer.value.dump();
  auto replies = browser.wait_for_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, rejection_page());
}

}  // namespace
}  // namespace qh::commands::desktop_auth

namespace qh::platform {
namespace {

TEST(OpenerAddresses, OnlyWebAddressesAreHandedOver) {
  // The scheme is matched without regard to case. `--help` is refused because it has no web
  // scheme, so it can't reach a launcher as an option. A space or newline makes an address
  // unacceptable even when the scheme is right.
  const std::pair<const char*, bool> cases[] = {{"https://web.test/auth/desktop-signin?port=1", true},
                                                {"HTTP://web.test/", true},
                                                {"file:///etc/passwd", false},
                                                {"javascript:alert(1)", false},
                                                {"--help", false},
                                                {"https://web.test/a b", false},
                                                {"https://web.test/\n", false}};
  for (const auto& [url, ok] : cases) EXPECT_EQ(check_web_url(url).has_value(), ok) << url;
}

}  // namespace
}  // namespace qh::platform
