/*
 * Finds free ports by binding test sockets for a moment, and moves the ownership of sockets
 * between stream and listener objects. The search tries random ports in a fixed range before it
 * turns to ports the system assigns; as nothing is reserved, another program can take the port
 * before the caller binds it. A stream or listener owns one socket and closes it when destroyed or
 * overwritten, and -1 marks one that was moved from.
 */
#include "platform/loopback_tcp.hpp"

#include <random>
#include <utility>

#include "platform/loopback_sockets.hpp"

namespace qh::platform::loopback {
namespace {

using sockets::Family;
using sockets::Transport;

constexpr std::uint16_t kRangeStart = 15000;
constexpr std::uint32_t kRangeSize = 10000;
constexpr int kTries = 10;

bool free_for(Transport transport, std::uint16_t port) {
  if (sockets::try_bind(Family::IPv4, transport, port) != port) return false;
  // A machine without IPv6 cannot have the port taken there.
  if (!sockets::ipv6_available(transport)) return true;
  return sockets::try_bind(Family::IPv6, transport, port) == port;
}

}  // namespace

bool port_is_free(std::uint16_t port) {
  // Binding port 0 would let the system choose a port, so it says nothing about a given one.
  if (port == 0) return false;
  return free_for(Transport::Tcp, port) && free_for(Transport::Udp, port);
}

std::optional<std::uint16_t> find_free_port(const std::function<std::uint32_t(std::uint32_t)>& random) {
  std::random_device device;
  std::mt19937 engine(device());
  auto pick = [&](std::uint32_t bound) {
    // The remainder keeps a caller's number in range, so the ports tried run from 15000 to 24999.
    if (random) return random(bound) % bound;
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(engine);
  };
  for (int i = 0; i < kTries; ++i) {
    auto port = static_cast<std::uint16_t>(kRangeStart + pick(kRangeSize));
    if (port_is_free(port)) return port;
  }
  for (int i = 0; i < kTries; ++i) {
    // Port 0 makes the system pick a TCP port; that number is then tested for UDP.
    std::uint16_t port = sockets::try_bind(Family::IPv4, Transport::Tcp, 0);
    if (port != 0 && free_for(Transport::Udp, port)) return port;
  }
  return std::nullopt;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Without this test, moving an object onto itself would close the socket it goes on holding.
  if (this != &other) {
    sockets::close(socket_);
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() { sockets::close(socket_); }

Status TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return sockets::set_read_timeout(socket_, timeout);
}
Status TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return sockets::set_write_timeout(socket_, timeout);
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    sockets::close(socket_);
    socket_ = std::exchange(other.socket_, -1);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() { sockets::close(socket_); }

}  // namespace qh::platform::loopback
