#pragma once
// HTTPS requests that the pages make to the web application's API through the core: only https,
// only the configured web-application host (never an IP address), five methods, four request
// headers, 60 s per request, no redirect followed, and a bounded response body.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qh {
class AppHandle;
}

namespace qh::native_http {

inline constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;
// The one port of the stand-in hosts that is sent to the local stand-in.
inline constexpr std::string_view kStandInPort = "443";

// Where the requests may go. The web-application address the pages are built with, unless a
// `Config` is registered as shared state (tests point the host at a local double with `resolve`).
// Runs of the whole program under test send the web application's connections to a local double
// (`web_app::route`). With the identity provider at a local stand-in as well
// (QUILLHARBOR_IDENTITY_ADDRESS), its account and token hosts are allowed and sent there too.
struct Config {
  std::string web_app_origin;               // "https://host[:port]"
  std::vector<std::string> stand_in_hosts;  // further allowed hosts, each sent to a local stand-in
  std::string ca_file;                      // empty: the system's authorities
  std::vector<std::string> resolve;
  std::vector<std::string> connect_to;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t max_response_bytes = kMaxResponseBytes;

  static Config from_build();
  std::string host() const;
  // The web application's port, its scheme's own when the origin names none ("443").
  std::string port() const;
  // Whether a request to `host` at `port` may go: the web application's host at its port, or a
  // stand-in host at the HTTPS port.
  bool allows(std::string_view host, std::string_view port) const;
};

struct Request {
  std::string method;
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Response {
  long status = 0;
  std::string body;
};

// Same length and equal after ASCII lower-casing of both.
bool is_allowed_http_destination(std::string_view host, std::string_view allowed_host);

// The body's bytes as UTF-8: the charset of `content_type` (UTF-8 when none), a byte-order mark
// honoured, malformed sequences replaced by U+FFFD.
std::string decode_body(const std::string& bytes, std::string_view content_type);

Result<Response> native_http_request(const Config& config, const Request& request);
Result<Response> native_http_request(const AppHandle& app, const Request& request);

}  // namespace qh::native_http
