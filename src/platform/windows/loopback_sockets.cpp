// Loopback sockets on Windows (platform/loopback_tcp.hpp, platform/loopback_sockets.hpp): Winsock 2.
//
// - Sockets are made without handle inheritance, so a child process never keeps one open.
// - Every bind asks for SO_EXCLUSIVEADDRUSE: without it Windows lets a socket bind the wildcard
//   address on a port that another socket holds on one address (and lets another program take over
//   a port of ours), which Linux refuses.
// - A socket accepted from a non-blocking listener is non-blocking too on Windows: it is made
//   blocking, so that its time-outs apply.
// - Errors are the system's texts (FormatMessage) with their Winsock numbers.

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/loopback_sockets.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::loopback {
namespace {

// Winsock is started once for the process and stays started.
bool winsock_started() {
  // A failed start is remembered too: every later make_socket() then answers INVALID_SOCKET
  // without trying again.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Reads the calling thread's last Winsock error, so it has to run before another Winsock call,
// such as closesocket, can replace it.
std::string last_socket_error() { return windows::error_text(static_cast<std::uint32_t>(::WSAGetLastError())); }

SOCKET make_socket(int family, int type) {
  if (!winsock_started()) return INVALID_SOCKET;
  // The overlapped flag is needed even for plain blocking calls: without it, receive and send
  // time-outs do not work properly on a socket made by WSASocketW.
  return ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Has to be called before bind; the option has no use on a socket that is already bound.
bool exclusive(SOCKET s) {
  BOOL on = TRUE;
  return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

// Address and port go in network byte order. Port 0 asks the system to choose a free one when
// binding.
sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// INVALID_SOCKET has all bits set, so it becomes -1 as an intptr_t. That is the value close() and
// shutdown() skip.
SOCKET as_socket(std::intptr_t value) { return static_cast<SOCKET>(value); }
std::intptr_t as_value(SOCKET s) { return static_cast<std::intptr_t>(s); }

}  // namespace

namespace sockets {

// Tests a port by binding the wildcard address and answers the port bound, or 0 for any failure.
// The socket is closed before returning, so nothing reserves the port: another program can take it
// before the caller binds it.
std::uint16_t try_bind(Family family, Transport transport, std::uint16_t port) {
  const SOCKET s =
      make_socket(family == Family::IPv4 ? AF_INET : AF_INET6, transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (s == INVALID_SOCKET) return 0;
  std::uint16_t bound = 0;
  if (exclusive(s)) {
    if (family == Family::IPv4) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(port);
      int len = sizeof addr;
      // getsockname overwrites addr with the real address. For port 0 that is the system's choice,
      // say 50123; for a fixed port it is the same number again.
      if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        bound = ntohs(addr.sin_port);
      }
    } else {
      // Keeps the test to IPv6. A dual-stack socket would claim the IPv4 port as well and fail
      // when only that one is taken.
      DWORD only6 = 1;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only6), sizeof only6);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      addr.sin6_port = htons(port);
      int len = sizeof addr;
      if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        bound = ntohs(addr.sin6_port);
      }
    }
  }
  ::closesocket(s);
  return bound;
}

// Shows only that an IPv6 socket of this kind can be made, not that an address is configured or a
// port is free.
bool ipv6_available(Transport transport) {
  const SOCKET probe = make_socket(AF_INET6, transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (probe == INVALID_SOCKET) return false;
  ::closesocket(probe);
  return true;
}

// For a socket made by other code, which must call this before it binds.
Status claim_listening_port(std::intptr_t socket) {
  if (!exclusive(as_socket(socket))) return Err(last_socket_error());
  return {};
}

void close(std::intptr_t socket) {
  if (socket != -1) ::closesocket(as_socket(socket));
}

// Stops both directions but leaves the socket open, so close() still has to follow.
void shutdown(std::intptr_t socket) {
  if (socket != -1) ::shutdown(as_socket(socket), SD_BOTH);
}

}  // namespace sockets

Result<TcpStream> TcpStream::connect(std::uint16_t port) {
  const SOCKET s = make_socket(AF_INET, SOCK_STREAM);
  if (s == INVALID_SOCKET) return Err(last_socket_error());
  const sockaddr_in addr = loopback_address(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is taken before closesocket, which may change the last error.
    std::string error = last_socket_error();
    ::closesocket(s);
    return Err(std::move(error));
  }
  return TcpStream(as_value(s));
}

namespace {
Status set_timeout(std::intptr_t socket, int option, std::chrono::milliseconds timeout) {
  // Windows takes these time-outs as a DWORD of milliseconds, not as a timeval; 0 means waiting
  // without limit.
  const DWORD ms = static_cast<DWORD>(timeout.count());
  if (::setsockopt(as_socket(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return Err(last_socket_error());
  }
  return {};
}
}  // namespace

Status sockets::set_read_timeout(std::intptr_t socket, std::chrono::milliseconds timeout) {
  return set_timeout(socket, SO_RCVTIMEO, timeout);
}
Status sockets::set_write_timeout(std::intptr_t socket, std::chrono::milliseconds timeout) {
  return set_timeout(socket, SO_SNDTIMEO, timeout);
}

// Loops because send may take fewer bytes than offered: if 3000 of 5000 go out, the next turn
// offers the last 2000. After an error, part of the data may already have been sent.
Status TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send takes an int length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB is offered
    // as 1, 1 and 0.5.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    const int n = ::send(as_socket(socket_), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return Err(last_socket_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One successful recv is enough, so the answer may be shorter than `size`. For a non-zero size, 0
// means the peer has closed its sending side.
Result<size_t> TcpStream::read(char* buffer, size_t size) {
  const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  while (true) {
    const int n = ::recv(as_socket(socket_), buffer, want, 0);
    if (n != SOCKET_ERROR) return static_cast<size_t>(n);
    if (::WSAGetLastError() != WSAEINTR) return Err(last_socket_error());
  }
}

// Each failure carries the step it happened in: Start up to listening, Configure for non-blocking
// mode, Port for reading the port back.
std::expected<TcpListener, TcpListener::Fault> TcpListener::open() {
  using Step = Fault::Step;
  const SOCKET s = make_socket(AF_INET, SOCK_STREAM);
  if (s == INVALID_SOCKET) return std::unexpected(Fault{Step::Start, last_socket_error()});
  // The port stays 0 here, since the system picks it at bind; it is filled in once getsockname has
  // told it.
  TcpListener listener(as_value(s), 0);
  const sockaddr_in addr = loopback_address(0);
  if (!exclusive(s) || ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
    return std::unexpected(Fault{Step::Start, last_socket_error()});
  }
  // Non-blocking mode lets accept() return at once when nobody is connecting.
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    return std::unexpected(Fault{Step::Configure, last_socket_error()});
  }
  sockaddr_in local{};
  int length = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return std::unexpected(Fault{Step::Port, last_socket_error()});
  }
  listener.port_ = ntohs(local.sin_port);
  return listener;
}

Result<std::optional<TcpStream>> TcpListener::accept() {
  const SOCKET s = ::accept(as_socket(socket_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int error = ::WSAGetLastError();
    // No connection waiting, or an interrupted call, is a normal outcome: the empty optional tells
    // the caller to try again later.
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return std::optional<TcpStream>();
    return Err(last_socket_error());
  }
  // This socket comes from accept, not make_socket(), so its inherit flag is cleared separately.
  TcpStream connection(as_value(s));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long blocking = 0;
  if (::ioctlsocket(s, FIONBIO, &blocking) != 0) return Err(last_socket_error());
  return std::optional<TcpStream>(std::move(connection));
}

}  // namespace qh::platform::loopback
