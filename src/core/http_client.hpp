#pragma once
// A small HTTPS client over libcurl: one request at a time per call, no redirects, http(s) only.
// Error texts are meant for users and never carry request bodies or headers.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"

namespace qh::http {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Time allowed to establish the connection (TCP and TLS); none = libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time allowed for the whole request, body included; none = no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // PEM bundle of trusted certificate authorities instead of the system's (tests use their own CA).
  std::string ca_file;
  // Largest response body read; a longer one fails with "response body exceeds <n> bytes".
  std::optional<std::size_t> max_body_bytes;
  // "host:port:address" entries that replace name resolution for these hosts (tests reach a local
  // double through the real host name this way).
  std::vector<std::string> resolve;
  // "host:port:address:port" entries that send connections for host:port to another address and
  // port, keeping the host name for TLS (tests reach a local double on its own port this way).
  std::vector<std::string> connect_to;
  // A transfer that receives nothing for this long is given up (streamed requests only).
  std::optional<std::chrono::seconds> stall_timeout;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

// What a streamed request hands to its caller while the answer arrives.
struct StreamHandlers {
  // The status and headers (names in lower case) of the answer, before its first body byte (or
  // at its end when it has no body). Answering false stops the transfer.
  std::function<bool(long status, const Headers& headers)> on_response;
  // Each piece of the body as it arrives. Answering false stops the transfer.
  std::function<bool(std::string_view piece)> on_data;
  // Polled about once a second and while data arrives; true stops the transfer.
  std::function<bool()> stop_requested;
};

struct Response {
  long status = 0;
  Headers headers;  // names in lower case
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
};

class Client {
 public:
  // Fails with a text when the options are unusable (for example a CA file that does not exist).
  static Result<Client> create(ClientOptions options);

  // Sends the request and reads the whole answer. A transport failure (name resolution,
  // connection, TLS, time-out) gives "error sending request for url (<url>): <cause>".
  Result<Response> send(const Request& request) const;
  // The same without holding the caller's thread: every asynchronous transfer of the process runs
  // on one transfer thread, and the awaiting coroutine resumes on its own executor.
  boost::asio::awaitable<Result<Response>> async_send(Request request) const;

  // Sends the request and hands the answer to `handlers` piece by piece, never holding the body.
  // Answers the status code; a transport failure (as for `send`, plus a stall time-out or a body
  // cut short) gives the same text as `send`. A transfer stopped by a handler answers
  // "transfer stopped"; the caller knows why it stopped it.
  Result<long> stream(const Request& request, StreamHandlers& handlers) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

// "404 Not Found"; a code without a standard phrase gives "<code> <unknown status code>".
std::string status_text(long status);

// The text for a response body that could not be decoded as expected.
std::string decode_error_text(const std::string& cause);

}  // namespace qh::http
