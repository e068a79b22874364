#pragma once
// Browser sign-in: the sign-in page of the web application opens in the system browser, which
// comes back to a one-shot listener on 127.0.0.1 with an authorization code; the code is exchanged,
// with a PKCE (S256) proof, for the custom token that the page then signs in with.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/loopback_tcp.hpp"

namespace qh {
class AppHandle;
namespace commands {
class CommandTable;
}
}  // namespace qh

namespace qh::commands::desktop_auth {

// Process-wide attempt counter: each start and each cancel adds 1; a waiting attempt ends as soon
// as the counter no longer equals its own id.
inline std::atomic<std::uint64_t> SIGNIN_ATTEMPT{0};

// Where the sign-in goes and how long it may take. `from_build()` gives the build settings; a test
// (or the headless mode) registers its own `SignInConfig` as shared state to replace them.
struct SignInConfig {
  std::string web_app_origin;           // scheme and host, no trailing slash
  std::string ca_file;                  // empty = the system's trusted authorities
  std::vector<std::string> connect_to;  // a local stand-in's address for the origin (`web_app::route`)
  std::chrono::milliseconds signin_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds exchange_timeout{std::chrono::seconds(20)};

  static SignInConfig from_build();
};

struct SignInCallback {
  std::string code;
  std::string state;
};

inline constexpr std::string_view NOT_FOUND_PAGE = "<!doctype html><html><body>Not found</body></html>";
const std::string& rejection_page();
const std::string& success_page();

std::string random_base64url(std::size_t byte_count);
std::string pkce_challenge_s256(std::string_view code_verifier);
std::string build_signin_url(std::string_view web_app_origin, std::uint16_t port, std::string_view state,
                             std::string_view code_challenge, const std::optional<std::string>& email);
std::optional<SignInCallback> parse_signin_callback(std::string_view request_line);
// Writes the whole answer to the browser's connection (nothing when the browser has gone).
void write_http_response(platform::loopback::TcpStream& connection, std::string_view status, std::string_view body);

// The body of the command: the custom token, or a text for the user. Waiting for the browser and
// for the web application holds no thread.
rt::asio::awaitable<Result<std::string>> start_browser_signin(AppHandle app, std::optional<std::string> email);
void cancel_browser_signin();

void register_desktop_auth_commands(CommandTable& table);

}  // namespace qh::commands::desktop_auth
