#pragma once
// Loopback TCP as the local AI back ends need it: a finder of a port that is free at this moment,
// and a blocking connection to 127.0.0.1 with per-socket time-outs.

#include <chrono>
#include <cstdint>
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
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qh::platform::loopback
