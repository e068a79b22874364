// Loopback sockets on Linux (platform/loopback_tcp.hpp, platform/loopback_sockets.hpp): BSD
// sockets, closed on exec.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/loopback_sockets.hpp"
#include "platform/loopback_tcp.hpp"

namespace qh::platform::loopback {
namespace {

std::string socket_error_text(int e) { return std::strerror(e); }

// The system's text with its number, as the listener's errors carry it.
std::string socket_os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

int socket_type(sockets::Transport transport) {
  return transport == sockets::Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
}

}  // namespace

namespace sockets {

// Tests a port by binding a short-lived socket to it on all addresses. The socket is closed before
// returning, so the port is no longer held when the caller gets the answer. Gives the bound port,
// or 0 when any step fails; asked for port 0, the kernel picks a free one and its number comes
// back.
std::uint16_t try_bind(Family family, Transport transport, std::uint16_t port) {
  int fd = ::socket(family == Family::IPv4 ? AF_INET : AF_INET6, socket_type(transport) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::uint16_t bound = 0;
  if (family == Family::IPv4) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound = ntohs(addr.sin_port);
    }
  } else {
    // Without this option an IPv6 wildcard bind may claim the IPv4 port too, so a port in use only
    // on IPv4 could fail the IPv6 try.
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

// Only creates a socket and binds nothing, so true means the kernel offers IPv6 for this
// transport, not that an address is configured.
bool ipv6_available(Transport transport) {
  int probe = ::socket(AF_INET6, socket_type(transport) | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

// Must run before the socket is bound, as bind is what looks at the option. On Linux it lets a
// listener take a port whose old connections are still in TIME_WAIT.
Status claim_listening_port(std::intptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Err(socket_error_text(errno));
  }
  return {};
}

void close(std::intptr_t socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

// Ends both directions but keeps the descriptor, so a thread blocked reading a connection wakes
// up; the socket still has to be closed afterwards.
void shutdown(std::intptr_t socket) {
  if (socket >= 0) ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace sockets

Result<TcpStream> TcpStream::connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(socket_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR) rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Err(socket_error_text(e));
  }
  return TcpStream(fd);
}

namespace {
// Splits the time into whole seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
// A timeout of zero means waiting without limit.
Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Err(socket_error_text(errno));
  return {};
}
}  // namespace

Status sockets::set_read_timeout(std::intptr_t socket, std::chrono::milliseconds timeout) {
  return set_timeout(static_cast<int>(socket), SO_RCVTIMEO, timeout);
}
Status sockets::set_write_timeout(std::intptr_t socket, std::chrono::milliseconds timeout) {
  return set_timeout(static_cast<int>(socket), SO_SNDTIMEO, timeout);
}

// One send may take only part of the bytes, so the loop drops what went out and sends the rest. On
// an error, some bytes may already have gone. MSG_NOSIGNAL turns a closed peer into an EPIPE error
// instead of a SIGPIPE, which would by default end the process.
Status TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(static_cast<int>(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(socket_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// May return fewer bytes than asked for; 0 for a non-empty buffer means the peer has finished
// sending. An expired read timeout comes back as an error (EAGAIN).
Result<size_t> TcpStream::read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::recv(static_cast<int>(socket_), buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err(socket_error_text(errno));
  }
}

std::expected<TcpListener, TcpListener::Fault> TcpListener::open() {
  using Step = Fault::Step;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Fault{Step::Start, socket_os_error(errno)});
  TcpListener listener(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    return std::unexpected(Fault{Step::Start, socket_os_error(errno)});
  }
  // Non-blocking, so that accept answers at once when no connection is waiting.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(Fault{Step::Configure, socket_os_error(errno)});
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return std::unexpected(Fault{Step::Port, socket_os_error(errno)});
  }
  listener.port_ = ntohs(local.sin_port);
  return listener;
}

// An empty optional means no connection for now, including after an interrupted call, and the
// caller can simply ask again; an error is a real failure.
Result<std::optional<TcpStream>> TcpListener::accept() {
  const int fd = ::accept4(static_cast<int>(socket_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::optional<TcpStream>();
    return Err(socket_os_error(err));
  }
  // An accepted socket does not take the listener's non-blocking mode on Linux; cleared all the same.
  int flags = ::fcntl(fd, F_GETFL, 0);
  // TcpStream::read counts on blocking mode: on a non-blocking socket, "nothing yet" would come
  // back as an error.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<TcpStream>(TcpStream(fd));
}

}  // namespace qh::platform::loopback
