/*
 * Builds the route from the build's origin and two environment variables. Each early return leaves
 * the plain origin, so an unusable setting never gives a half-made redirection.
 */
#include "web_app.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "session_config.hpp"

namespace qh::web_app {
namespace {
constexpr std::string_view kLogTarget = "web_app";

// "host:port" of an origin "scheme://host[:port]" (the scheme's port when none is written).
std::optional<std::string> host_and_port(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = origin.substr(0, scheme_end);
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return std::nullopt;
  const auto colon = authority.rfind(':');
  // A ']' after the last colon means that the colon lies inside an IPv6 literal: "[::1]" still
  // gets the scheme's port, while "[::1]:8443" is returned as written.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    return std::string(authority);
  }
  if (scheme == "https") return std::string(authority) + ":443";
  if (scheme == "http") return std::string(authority) + ":80";
  return std::nullopt;
}

}  // namespace

Route route() {
  Route out;
  out.origin = build_config::WEB_APP_ORIGIN;
  const char* address = std::getenv("QUILLHARBOR_WEB_APP_ADDRESS");
  if (!address || !std::string_view(address).starts_with("127.0.0.1:")) return out;
  const auto target = host_and_port(out.origin);
  if (!target) return out;
  out.connect_to = {*target + ":" + address};
  if (const char* ca = std::getenv("QUILLHARBOR_WEB_APP_CA_FILE")) out.ca_file = ca;
  QH_WARN(kLogTarget, "Web application requests go to the local test address {}", address);
  return out;
}

}  // namespace qh::web_app
