#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/loopback_tcp.hpp"

// Loopback sockets through Winsock: what differs from BSD sockets is what these look at (a socket
// accepted from a non-blocking listener, a port that another socket holds on one address only, the
// time-outs of a socket).

namespace qh::platform::loopback {
namespace {

using namespace std::chrono_literals;

// The connection a listener accepts from one `connect` (on 127.0.0.1 the connection is complete,
// and waits to be accepted, once `connect` has returned).
struct Pair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

std::optional<Pair> connected_pair() {
  auto listener = TcpListener::open();
  EXPECT_TRUE(listener.has_value()) << listener.error().text;
  if (!listener) return std::nullopt;
  auto client = TcpStream::connect(listener->port());
  EXPECT_TRUE(client.has_value()) << client.error();
  if (!client) return std::nullopt;
  auto accepted = listener->accept();
  EXPECT_TRUE(accepted.has_value()) << accepted.error();
  if (!accepted || !*accepted) return std::nullopt;
  return Pair{std::move(*listener), std::move(*client), std::move(**accepted)};
}

std::string read_to_end(TcpStream& stream) {
  std::string got;
  char buffer[256];
  while (true) {
    auto n = stream.read(buffer, sizeof buffer);
    EXPECT_TRUE(n.has_value()) << n.error();
    if (!n || *n == 0) return got;
    got.append(buffer, *n);
  }
}

TEST(WindowsLoopback, AListenerWithNobodyWaitingAnswersAtOnce) {
  auto listener = TcpListener::open();
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_NE(listener->port(), 0);
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_FALSE(accepted->has_value());
}

TEST(WindowsLoopback, BytesCrossBothWaysWhole) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.has_value());
  const std::string request(100'000, 'q');  // more than one send of the system takes at a time
  ASSERT_TRUE(pair->client.write_all(request));
  std::string got;
  char buffer[4096];
  while (got.size() < request.size()) {
    auto n = pair->server.read(buffer, sizeof buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    ASSERT_NE(*n, 0u);
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, request);
  ASSERT_TRUE(pair->server.write_all("answer"));
  { TcpStream closing = std::move(pair->server); }
  EXPECT_EQ(read_to_end(pair->client), "answer");
}

TEST(WindowsLoopback, AnAcceptedConnectionWaitsForDataUntilItsTimeOut) {
  // Accepted from a non-blocking listener, the socket would answer "would block" at once if it had
  // kept the listener's mode; blocking, it waits and then reports its time-out.
  auto pair = connected_pair();
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE(pair->server.set_read_timeout(200ms));
  char byte = 0;
  auto n = pair->server.read(&byte, 1);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().find("10060"), std::string::npos) << n.error();  // WSAETIMEDOUT
}

TEST(WindowsLoopback, APortHeldOnTheLoopbackAddressIsNotFree) {
  std::uint16_t port = 0;
  {
    auto listener = TcpListener::open();
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    port = listener->port();
    EXPECT_FALSE(port_is_free(port));
  }
  EXPECT_TRUE(port_is_free(port));
}

TEST(WindowsLoopback, ConnectingToAClosedPortFailsWithTheSystemsText) {
  std::uint16_t port = 0;
  {
    auto listener = TcpListener::open();
    ASSERT_TRUE(listener.has_value());
    port = listener->port();
  }
  auto client = TcpStream::connect(port);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().find("10061"), std::string::npos) << client.error();  // WSAECONNREFUSED
}

}  // namespace
}  // namespace qh::platform::loopback
