// The page bridge (platform/headless_bridge.hpp) on Windows: its port is its own, and the one-time
// launch code that a browser started by the desktop shell brings is traded for the secret once.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "core/json.hpp"
#include "embedded_assets.hpp"
#include "platform/headless_bridge.hpp"

namespace qh::platform {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::unique_ptr<HeadlessBridge> start_bridge() {
  HeadlessBridge::Options options;
  options.assets = &embedded_assets::EmbeddedAssetTable::builtin();
  auto started = HeadlessBridge::start(std::move(options));
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return started ? std::move(*started) : nullptr;
}

// Binds a new socket that asks to share addresses (SO_REUSEADDR) to `address`:`port`; the Winsock
// error, 0 when the bind succeeded.
int bind_beside(const char* address, std::uint16_t port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  return rc;
}

int post_launch(std::uint16_t port, const std::string& code, const std::string& origin, std::string* body = nullptr) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::verb::post, "/launch", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::origin, origin);
  req.body() = code;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  if (body != nullptr) *body = res.body();
  return static_cast<int>(res.result_int());
}

TEST(WindowsPageBridge, NoOtherSocketCanBindItsPort) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  auto bridge = start_bridge();
  ASSERT_TRUE(bridge);
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    EXPECT_NE(bind_beside(address, bridge->port()), 0) << address;
  }
  ::WSACleanup();
}

TEST(WindowsPageBridge, ALaunchCodeOpensTheBridgeOnceAndCarriesNoSecret) {
  auto bridge = start_bridge();
  ASSERT_TRUE(bridge);
  const std::string address = bridge->launch_url("/index.html", "main");
  EXPECT_EQ(address.find(bridge->secret()), std::string::npos);
  const auto at = address.find("#launch=");
  ASSERT_NE(at, std::string::npos) << address;
  const std::string code = address.substr(at + 8);
  std::string body;
  EXPECT_EQ(post_launch(bridge->port(), code, bridge->origin(), &body), 200);
  EXPECT_EQ(json::parse(body, nullptr, false), (json{{"secret", bridge->secret()}})) << body;
  EXPECT_EQ(post_launch(bridge->port(), code, bridge->origin(), &body), 403);
  EXPECT_EQ(body.find(bridge->secret()), std::string::npos);
}

}  // namespace
}  // namespace qh::platform
