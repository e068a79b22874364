#pragma once
// A websocket client (ws:// and wss://, TLS through OpenSSL with the system's trusted authorities
// or a given CA file): custom handshake headers, text, binary and close messages, and a deadline
// for the whole opening. Each connection runs its own I/O thread; the methods are called from one
// thread at a time (the session that owns the socket). Pings are answered by the client itself.
// Dropping the object drops the connection without a closing handshake.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qh::platform {

struct WebSocketOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
  std::string ca_file;                                       // empty = the system's authorities
};

struct WebSocketMessage {
  enum class Kind {
    Text,
    Binary,
    Close,  // a close frame from the peer: `close_code`, `data` = its reason
    End,    // the connection ended without a close frame
    Error,  // a transport error: `data` = its description
  } kind = Kind::Text;
  std::string data;
  std::uint16_t close_code = 0;
};

struct WebSocketConnectError {
  std::string text;
  bool timed_out = false;
};

class WebSocket {
 public:
  // Opens the connection (TCP, TLS for wss, the upgrade) before `deadline`.
  static std::expected<std::unique_ptr<WebSocket>, WebSocketConnectError> connect(
      const std::string& url, const WebSocketOptions& options, std::chrono::steady_clock::time_point deadline);

  virtual ~WebSocket() = default;
  // Each message is written and flushed before the call returns.
  virtual Status send_text(std::string_view text) = 0;
  virtual Status send_binary(std::span<const std::uint8_t> bytes) = 0;
  // A close frame without a code; the peer's answer is not awaited.
  virtual Status close() = 0;
  // The next message from the peer, or none when nothing arrived within `timeout`. After End,
  // Close or Error every later call answers the same kind again.
  virtual std::optional<WebSocketMessage> next(std::chrono::milliseconds timeout) = 0;
};

}  // namespace qh::platform
