#pragma once
// Plain requests to the headless bridge with a deadline. Boost's blocking reads wait for as long as
// it takes, whatever the socket's timeout says, so these read with recv(2) itself: a bridge that
// stops answering fails the test instead of hanging it.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstdint>
#include <string>

namespace qh::test {

// How a connection ends when this side writes nothing more: "closed" when the peer closed it (with
// or without a reset), "no answer" when nothing came within `seconds`.
inline std::string raw_ending(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) continue;
    if (n == 0 || errno == ECONNRESET) return "closed";
    if (errno == EINTR) continue;
    return errno == EAGAIN ? "no answer" : "error " + std::to_string(errno);
  }
}

// Sends GET "/" on a connected socket and answers the response's status ("200"), or "closed" /
// "no answer".
inline std::string raw_get(int fd, std::uint16_t port, int seconds = 60) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "closed";
  }
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char chunk[4096];
  while (head.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      head.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n == 0 || errno == ECONNRESET ? "closed" : "no answer";
    }
  }
  // "HTTP/1.1 200 OK"
  const auto space = head.find(' ');
  return space == std::string::npos ? head : head.substr(space + 1, 3);
}

// GET "/" on a new connection.
inline std::string raw_get_new(std::uint16_t port, int seconds = 60) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return ec.message();
  return raw_get(s.native_handle(), port, seconds);
}

}  // namespace qh::test
