#include "platform/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace qh::platform::loopback {
namespace {

constexpr std::uint16_t kRangeStart = 15000;
constexpr std::uint32_t kRangeSize = 10000;
constexpr int kTries = 10;

std::string error_text(int e) { return std::strerror(e); }

// Binds a socket of the kind on the wildcard address of the family; answers the bound port
// (0 when the bind failed). The socket is closed at once.
std::uint16_t try_bind(int family, int type, std::uint16_t port) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::uint16_t bound = 0;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound = ntohs(addr.sin_port);
    }
  } else {
    int only6 = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound = ntohs(addr.sin6_port);
    }
  }
  ::close(fd);
  return bound;
}

bool free_for(int type, std::uint16_t port) {
  if (try_bind(AF_INET, type, port) != port) return false;
  // A machine without IPv6 cannot have the port taken there.
  int probe = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;
  ::close(probe);
  return try_bind(AF_INET6, type, port) == port;
}

}  // namespace

bool port_is_free(std::uint16_t port) {
  if (port == 0) return false;
  return free_for(SOCK_STREAM, port) && free_for(SOCK_DGRAM, port);
}

std::optional<std::uint16_t> find_free_port(const std::function<std::uint32_t(std::uint32_t)>& random) {
  std::random_device device;
  std::mt19937 engine(device());
  auto pick = [&](std::uint32_t bound) {
    if (random) return random(bound) % bound;
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(engine);
  };
  for (int i = 0; i < kTries; ++i) {
    auto port = static_cast<std::uint16_t>(kRangeStart + pick(kRangeSize));
    if (port_is_free(port)) return port;
  }
  for (int i = 0; i < kTries; ++i) {
    std::uint16_t port = try_bind(AF_INET, SOCK_STREAM, 0);
    if (port != 0 && free_for(SOCK_DGRAM, port)) return port;
  }
  return std::nullopt;
}

Result<TcpStream> TcpStream::connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR) rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return Err(error_text(e));
  }
  return TcpStream(fd);
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Err(error_text(errno));
  return {};
}
}  // namespace

Status TcpStream::set_read_timeout(std::chrono::milliseconds timeout) { return set_timeout(fd_, SO_RCVTIMEO, timeout); }
Status TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

Status TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> TcpStream::read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err(error_text(errno));
  }
}

}  // namespace qh::platform::loopback
