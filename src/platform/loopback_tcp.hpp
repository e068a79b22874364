#pragma once
// Loopback TCP as the local AI back ends and the browser sign-in need it: a finder of a port that is
// free at this moment, a blocking connection to 127.0.0.1 with per-socket time-outs, and a listener
// on 127.0.0.1 whose accepting never waits. The sockets are the system's: platform/linux/
// loopback_sockets.cpp (BSD sockets) and platform/windows/loopback_sockets.cpp (Winsock).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qh::platform::loopback {

// True when the port can be bound for TCP and UDP on the IPv4 and the IPv6 wildcard address
// (every test socket is closed at once; nothing reserves the port).
bool port_is_free(std::uint16_t port);

// A free port: up to 10 random choices among the 10000 ports from 15000, then up to 10 ports that
// the system assigns (also free for UDP). `random` answers a number in [0, bound).
std::optional<std::uint16_t> find_free_port(const std::function<std::uint32_t(std::uint32_t bound)>& random = {});

class TcpListener;

// One TCP connection to 127.0.0.1, closed when it goes.
class TcpStream {
 public:
  // Connects to 127.0.0.1:port; the error is the system's text ("Connection refused").
  static Result<TcpStream> connect(std::uint16_t port);

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  Status set_read_timeout(std::chrono::milliseconds timeout);
  Status set_write_timeout(std::chrono::milliseconds timeout);
  // Writes every byte; fails with the system's text (a time-out reads "Resource temporarily
  // unavailable").
  Status write_all(std::string_view bytes);
  // Reads what is there (at least one byte), or 0 at the end of the stream.
  Result<size_t> read(char* buffer, size_t size);

 private:
  friend class TcpListener;
  explicit TcpStream(std::intptr_t socket) : socket_(socket) {}
  // The system's socket: a descriptor, or a Winsock SOCKET (whose invalid value is -1 too).
  std::intptr_t socket_ = -1;
};

// A TCP socket listening on 127.0.0.1 on a port the system chose, closed when it goes.
class TcpListener {
 public:
  // Where opening failed, with the system's text and number ("Permission denied (os error 13)").
  struct Fault {
    enum class Step { Start, Configure, Port };  // socket, bind or listen; non-blocking mode; the port
    Step step;
    std::string text;
  };
  static std::expected<TcpListener, Fault> open();

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return port_; }
  // A connection that waits to be accepted (blocking, so that its time-outs apply), none when
  // nobody waits; the error is the system's text with its number.
  Result<std::optional<TcpStream>> accept();

 private:
  TcpListener(std::intptr_t socket, std::uint16_t port) : socket_(socket), port_(port) {}
  std::intptr_t socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qh::platform::loopback
