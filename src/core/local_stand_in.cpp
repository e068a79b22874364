/*
 * Reads loopback addresses from environment variables; an unset variable and a value with another
 * prefix both give nullopt, so callers cannot tell them apart.
 */
#include "core/local_stand_in.hpp"

#include <cstdlib>
#include <string_view>

#include "core/log.hpp"

namespace qh::local_stand_in {

namespace {
constexpr std::string_view kLogTarget = "core::local_stand_in";
}  // namespace

std::optional<Address> from_env(const char* name) {
  const char* url = std::getenv(name);
  if (!url || !std::string_view(url).starts_with("https://127.0.0.1:")) return std::nullopt;
  Address address{url, ""};
  // Every `name` shares this one authority variable; when it is unset, ca_file stays empty.
  if (const char* ca = std::getenv("QUILLHARBOR_STAND_IN_CA_FILE")) address.ca_file = ca;
  QH_WARN(kLogTarget, "{} points at the local stand-in {}", name, address.url);
  return address;
}

std::optional<std::string> identity_address() {
  const char* address = std::getenv("QUILLHARBOR_IDENTITY_ADDRESS");
  if (!address || !std::string_view(address).starts_with("127.0.0.1:")) return std::nullopt;
  return std::string(address);
}

}  // namespace qh::local_stand_in
