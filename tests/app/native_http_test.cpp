// The pages' HTTPS requests against a local double reached through the web application's host
// name (mapped to 127.0.0.1 in the client's resolve list).
#include <gtest/gtest.h>

#include "doubles/https_double.hpp"
#include "native_http.hpp"

namespace qh {
namespace {

using native_http::Request;

// Runs one HTTPS double per test and a client configuration that treats `app.quillharbor.test` at
// the double's port as the web application. Tests may change `config` before a `send` to try other
// settings.
class NativeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = std::to_string(server.port());
    config.web_app_origin = "https://app.quillharbor.test:" + port;
    config.ca_file = ca.ca_file();
    // The second host resolves to the double as well, so a refusal of it comes from the
    // destination check and not from a failed name lookup.
    config.resolve = {"app.quillharbor.test:" + port + ":127.0.0.1", "other.quillharbor.test:" + port + ":127.0.0.1"};
    // Small enough that the 5000 bytes of `/api/big` go over it, while the other replies stay well
    // below.
    config.max_response_bytes = 1024;
    base = "https://app.quillharbor.test:" + port;
    // Each call that arrives is recorded, so an empty `seen` proves that no request got to this
    // route. The reply is the method, a space and the body: a GET without a body gives "GET " with
    // the space at the end.
    server.add_route("*", "/api/echo", [this](const doubles::HttpCall& r) {
      seen.push_back(r);
      return doubles::CannedReply{200, r.method + " " + r.body, "text/plain; charset=utf-8", {}};
    });
    server.add_route("*", "/api/missing", [](const doubles::HttpCall&) {
      return doubles::CannedReply{404, "no such thing", "text/plain", {}};
    });
    server.add_route("*", "/api/empty", [](const doubles::HttpCall&) {
      return doubles::CannedReply{500, "", "text/plain", {}};
    });
    // The byte E9 is "é" in ISO-8859-1 but is not valid UTF-8 on its own, so the right text comes
    // out only if the charset in the content type is used.
    server.add_route("*", "/api/latin1", [](const doubles::HttpCall&) {
      return doubles::CannedReply{200, "caf\xE9", "text/plain; charset=ISO-8859-1", {}};
    });
    // A UTF-8 byte order mark, then "ok", then FF, a byte that never occurs in UTF-8.
    server.add_route("*", "/api/broken", [](const doubles::HttpCall&) {
      return doubles::CannedReply{200,
                                  "\xEF\xBB\xBF"
                                  "ok\xFF",
                                  "application/json",
                                  {}};
    });
    server.add_route("*", "/api/big", [](const doubles::HttpCall&) {
      return doubles::CannedReply{200, std::string(5000, 'x'), "text/plain", {}};
    });
    // The target is the echo route under the other host name, which the same double serves. If the
    // client followed the redirect, the call would be recorded in `seen`.
    server.add_route("*", "/api/away", [this](const doubles::HttpCall&) {
      return doubles::CannedReply{
          302,
          "moved",
          "text/plain",
          {{"Location", "https://other.quillharbor.test:" + std::to_string(server.port()) + "/api/echo"}}};
    });
  }

  // Reads `config` at each call, so a change made between two calls applies to the next one.
  Result<native_http::Response> send(Request r) { return native_http::native_http_request(config, r); }

  // Must stay above `server`, which is constructed from it.
  doubles::TestCa ca;
  doubles::HttpsDouble server{ca};
  native_http::Config config;
  std::string base;
  std::vector<doubles::HttpCall> seen;
};

// Host, scheme and port must all match the configured origin. A trailing dot, a subdomain or a
// loopback address in place of the name is refused, and so is a URL without a port, because https
// then means 443 and not the double's port. The custom scheme has no default port, hence "Missing
// port".
TEST_F(NativeHttp, DestinationsOtherThanTheWebApplicationOverHttpsAreRefused) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url, error;
  } cases[] = {
      {"not a url", "Invalid URL: "},
      {"https://app.quillharbor.test./api/echo", "Destination not allowed"},
      {"https://x.app.quillharbor.test/api/echo", "Destination not allowed"},
      {"https://other.quillharbor.test:" + port + "/api/echo", "Destination not allowed"},
      {"http://app.quillharbor.test:" + port + "/api/echo", "Destination not allowed"},
      // The web application's host at a port other than its own.
      {"https://app.quillharbor.test/api/echo", "Destination not allowed"},
      {"https://app.quillharbor.test:443/api/echo", "Destination not allowed"},
      {"https://app.quillharbor.test:" + std::to_string(server.port() == 1 ? 2 : 1) + "/api/echo",
       "Destination not allowed"},
      {"https://127.0.0.1:" + port + "/api/echo", "Destination not allowed"},
      {"https://[::1]:" + port + "/api/echo", "Destination not allowed"},
      {"https://2130706433/", "Destination not allowed"},
      {"file:///etc/hostname", "Missing host"},
      {"custom://app.quillharbor.test/x", "Missing port"},
  };
  for (const auto& c : cases) {
    auto r = send({"GET", c.url, std::nullopt, std::nullopt});
    ASSERT_FALSE(r.has_value()) << c.url;
    // Only the start is compared, because the "Invalid URL: " text may go on with details of the
    // parse failure.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.url << ": " << r.error();
  }
  // The refusals happened before anything was sent to the echo route.
  EXPECT_TRUE(seen.empty());
}

// The host is matched without regard to case, and `post` arrives at the server as POST. Methods
// outside the supported set are refused under their upper-case name, so `options` is reported as
// OPTIONS.
TEST_F(NativeHttp, TheHostInAnyCaseWithItsPortPassesAndMethodsAreUpperCased) {
  auto r = send({"post", "https://APP.Quillharbor.TEST:" + std::to_string(server.port()) + "/api/echo", std::nullopt,
                 std::string("{\"a\":1}")});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST {\"a\":1}");
  for (std::string method : {"options", "HEAD", "trace"}) {
    std::string upper = method;
    // The cast to unsigned char matters because `toupper` is undefined for negative char values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(send({method, base + "/api/echo", std::nullopt, std::nullopt}).error(), "Unsupported method: " + upper);
  }
}

TEST_F(NativeHttp, AStandInHostPassesOnlyWhileConfiguredAndStillOnlyOverHttpsByNameAtItsPort) {
  const std::string port = std::to_string(server.port());
  // The stand-in is reached through the HTTPS port, which is sent to the local double.
  config.connect_to = {"other.quillharbor.test:443:127.0.0.1:" + port};
  const std::string stand_in = "https://other.quillharbor.test/api/echo";
  // The route to the double is already set here, so this shows that `connect_to` alone does not
  // permit a host; it must also be in `stand_in_hosts`.
  ASSERT_FALSE(send({"GET", stand_in, std::nullopt, std::nullopt}).has_value());
  config.stand_in_hosts = {"other.quillharbor.test"};
  auto r = send({"GET", stand_in, std::nullopt, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, "GET ");
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"http://other.quillharbor.test/api/echo", false},
      {"https://x.other.quillharbor.test/api/echo", false},
      {"https://127.0.0.1:" + port + "/api/echo", false},
      // Any other port of the stand-in host would reach the real host.
      {"https://other.quillharbor.test:" + port + "/api/echo", false},
      {"https://other.quillharbor.test:8443/api/echo", false},
      {"https://OTHER.quillharbor.test/api/echo", true},
      {"https://other.quillharbor.test:443/api/echo", true},
      {base + "/api/echo", true},
  };
  for (const auto& c : cases) {
    auto answer = send({"GET", c.url, std::nullopt, std::nullopt});
    EXPECT_EQ(answer.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(answer.error(), "Destination not allowed") << c.url;
    }
  }
}

TEST_F(NativeHttp, OnlyTheFourHeadersPassAsGiven) {
  // Names are given in mixed case on purpose: the filter has to ignore case, and the double lists
  // what it received under lower-case names.
  std::map<std::string, std::string> headers = {{"Authorization", "Bearer t"},
                                                {"CONTENT-TYPE", "application/json"},
                                                {"X-Timezone", "Europe/Oslo"},
                                                {"accept", "*/*"},
                                                {"Cookie", "a=b"},
                                                {"User-Agent", "page"}};
  ASSERT_TRUE(send({"GET", base + "/api/echo", headers, std::nullopt}).has_value());
  // Must hold before `seen[0]` is read, as indexing an empty vector is undefined.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer t");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["x-timezone"], "Europe/Oslo");
  EXPECT_EQ(seen[0].headers["accept"], "*/*");
  // `count` is used because `[]` would insert an empty entry for a missing header.
  EXPECT_EQ(seen[0].headers.count("cookie"), 0u);
  // The client may send a user agent of its own; what matters is that the page's value is not
  // passed on.
  EXPECT_NE(seen[0].headers["user-agent"], "page");
}

// A 404 or 500 is a normal response, not an error, and an empty body stays empty. For
// `/api/broken` the byte order mark is dropped and FF becomes U+FFFD, which is EF BF BD in UTF-8.
TEST_F(NativeHttp, EveryStatusResolvesWithItsBodyDecodedAsText) {
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"/api/missing", 404, "no such thing"},
      {"/api/empty", 500, ""},
      {"/api/latin1", 200, "caf\xC3\xA9"},
      {"/api/broken", 200, "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = send({"GET", base + c.path, std::nullopt, std::nullopt});
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
}

// The 302 itself is handed back to the page as the response. A body over the limit is different:
// the whole request fails, with no shortened body returned.
TEST_F(NativeHttp, ARedirectToAnotherHostIsNotFollowedWithTheTokenAndBigBodiesAreRefused) {
  auto r = send({"GET", base + "/api/away", std::map<std::string, std::string>{{"Authorization", "Bearer secret"}},
                 std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(seen.empty());  // the other host never saw the token

  auto big = send({"GET", base + "/api/big", std::nullopt, std::nullopt});
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().find("response body exceeds 1024 bytes"), std::string::npos) << big.error();
}

}  // namespace
}  // namespace qh
