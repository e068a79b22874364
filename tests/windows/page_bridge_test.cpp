// The page bridge (platform/headless_bridge.hpp) on Windows: its port is its own, and the one-time
// launch code that a browser started by the desktop shell brings is traded for the secret once.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "embedded_assets.hpp"
#include "platform/headless_bridge.hpp"
#include "platform/loopback_sockets.hpp"
#include "support/launch_code.hpp"

namespace qh::platform {
namespace {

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

// What the bridge asks of its listening socket before the bind: the port for that socket alone.
TEST(WindowsPageBridge, ItsListeningSocketIsClaimedExclusively) {
  WSADATA data{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  auto claimed = loopback::sockets::claim_listening_port(static_cast<std::intptr_t>(s));
  EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &size), 0);
  EXPECT_TRUE(exclusive);
  ::closesocket(s);
  ::WSACleanup();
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
  const std::string code = test::launch_code_of(address);
  ASSERT_EQ(code.size(), 64u) << address;
  const auto first = test::post_launch(bridge->port(), code, bridge->origin());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(json::parse(first.body, nullptr, false), (json{{"secret", bridge->secret()}})) << first.body;
  const auto second = test::post_launch(bridge->port(), code, bridge->origin());
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body.find(bridge->secret()), std::string::npos);
}

}  // namespace
}  // namespace qh::platform
