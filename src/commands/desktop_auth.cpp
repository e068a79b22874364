/*
 * Signs the user in through the system browser. A listener on the local machine is opened first,
 * because its port goes into the sign-in URL together with a random state and the hash of a random
 * verifier. The browser comes back to that port with a code, which is accepted only with the same
 * state and is then exchanged, together with the verifier, for a token. The browser gets its final
 * page after the exchange. Attempts share the counter SIGNIN_ATTEMPT: a new start or a cancel
 * raises it, and an older wait ends when it sees the change.
 */
#include "commands/desktop_auth.hpp"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/base64url.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/local_stand_in.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "platform/app_handle.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/opener.hpp"
#include "web_app.hpp"

namespace qh::commands::desktop_auth {
namespace {

constexpr const char* kLogTarget = "commands::desktop_auth";

// Heading and paragraph go into the HTML as they are, so callers must pass fixed text without
// markup characters. The styles are inline, so the page needs no second request to a listener that
// may already be closed.
std::string make_page(std::string_view heading, std::string_view paragraph) {
  std::string page;
  page += "<!doctype html>\n";
  page += "<html lang=\"en\">\n";
  page += "<head>\n";
  page += "  <meta charset=\"utf-8\" />\n";
  page += "  <title>Quillharbor Desktop</title>\n";
  page += "  <style>\n";
  page +=
      "    body { margin: 0; font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; "
      "background: #1e1e1e; color: #f5f5f5; display: flex; min-height: 100vh; align-items: center; "
      "justify-content: center; }\n";
  page +=
      "    .card { max-width: 380px; padding: 28px 32px; border-radius: 12px; background: #262626; "
      "border: 1px solid rgba(255,255,255,0.1); text-align: center; }\n";
  page += "    h1 { margin: 0 0 8px; font-size: 18px; font-weight: 600; }\n";
  page += "    p { margin: 0; font-size: 14px; color: #b5b5b5; line-height: 1.5; }\n";
  page += "  </style>\n";
  page += "</head>\n";
  page += "<body>\n";
  page += "  <div class=\"card\">\n";
  page += "    <h1>" + std::string(heading) + "</h1>\n";
  page += "    <p>" + std::string(paragraph) + "</p>\n";
  page += "  </div>\n";
  page += "</body>\n";
  page += "</html>";
  return page;
}

bool is_unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
         ch == '_' || ch == '~';
}

// Works byte by byte, so "a b&" becomes "a%20b%26" and a two-byte character such as C3 A9 becomes
// "%C3%A9". The loop variable is unsigned because a negative char would give an index outside
// `kHex`.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (is_unreserved(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Decodes "a%2Fb" to "a/b". An escape that is cut short or has a non-hex digit stays as it is, so
// "100%" comes back unchanged, and a plus sign is not turned into a space. The result can be any
// byte sequence, which is why the caller checks it for valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  // Tests the bound before it reads, so a sequence cut off at the end of the text counts as
  // invalid instead of reading past it.
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only spell ASCII characters in two bytes,
  // which UTF-8 forbids.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char b1 = byte(i + 1);
    // After E0, a second byte below A0 would be an overlong form of a shorter sequence. After ED,
    // one above 9F would encode a surrogate, U+D800 to U+DFFF, which is not a character.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char b1 = byte(i + 1);
    // After F0, a second byte below 90 is again overlong; after F4, one above 8F would go past
    // U+10FFFF, the last code point.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Replaces one byte at a time and then tries again at the next, so valid text after a bad byte
// survives. A three-byte character cut to E2 82 gives two replacement characters, one for each
// leftover byte.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A fixed ASCII set: unlike std::isspace it does not depend on the locale, and it accepts negative
// char values, which occur in UTF-8 text.
bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

}  // namespace

SignInConfig SignInConfig::from_build() {
  auto route = web_app::route();
  SignInConfig config;
  config.web_app_origin = std::move(route.origin);
  config.ca_file = std::move(route.ca_file);
  config.connect_to = std::move(route.connect_to);
  // A run against the local stand-ins signs in at the stand-in's sign-in page: the user's browser
  // opens that origin itself, so it replaces the origin rather than only the connection.
  if (auto stand_in = local_stand_in::from_env("QUILLHARBOR_WEB_APP_STAND_IN")) {
    config.web_app_origin = stand_in->url;
    config.ca_file = stand_in->ca_file;
    // The code exchange uses this origin too, so a connection target left over from the build's
    // route must not stay in place and lead it elsewhere.
    config.connect_to.clear();
  }
  return config;
}

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid across the waits of a sign-in.
const std::string& rejection_page() {
  static const std::string page = make_page("Sign-in could not be verified",
                                            "Please close this tab and try signing in again from Quillharbor Desktop.");
  return page;
}

const std::string& success_page() {
  static const std::string page =
      make_page("Signed in to Quillharbor", "You can close this tab and return to Quillharbor Desktop.");
  return page;
}

// The size counts random bytes, not characters: the encoded text is longer, about four characters
// for three bytes. A zero count skips the random call, since an empty vector may have no buffer to
// point to.
std::string random_base64url(std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count);
  if (byte_count > 0) secure_random_bytes(bytes.data(), bytes.size());
  return base64url::encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// Hashes the verifier's text, not the random bytes it was encoded from, as the S256 method of PKCE
// requires; the server repeats this on the verifier it receives later. Only the `length` bytes
// that were written, 32 for SHA-256, are encoded, not the whole buffer.
std::string pkce_challenge_s256(std::string_view code_verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(code_verifier.data(), code_verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url::encode(std::span<const std::uint8_t>(digest, length));
}

std::string build_signin_url(std::string_view web_app_origin, std::uint16_t port, std::string_view state,
                             std::string_view code_challenge, const std::optional<std::string>& email) {
  std::string url = fmt::format("{}/auth/desktop-signin?port={}&state={}&code_challenge={}", web_app_origin, port,
                                percent_encode(state), percent_encode(code_challenge));
  if (email) {
    std::string_view trimmed = *email;
    while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
    if (!trimmed.empty()) url += "&email=" + percent_encode(trimmed);
  }
  return url;
}

// Takes "GET /callback?code=ab&state=xy HTTP/1.1" apart into code "ab" and state "xy". Anything
// that is not such a request gives nullopt; whether the state is the right one is left to
// `wait_for_callback`.
std::optional<SignInCallback> parse_signin_callback(std::string_view request_line) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < request_line.size();) {
    while (i < request_line.size() && is_space(request_line[i])) ++i;
    size_t start = i;
    while (i < request_line.size() && !is_space(request_line[i])) ++i;
    if (i > start) pieces.push_back(request_line.substr(start, i - start));
  }
  if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;
  std::string_view target = pieces[1];
  auto question = target.find('?');
  // The path must match exactly, so "/callback/" is refused, and so is a target without a query.
  if (question == std::string_view::npos || target.substr(0, question) != "/callback") return std::nullopt;
  std::string_view query = target.substr(question + 1);

  std::string code;
  std::string state;
  size_t pos = 0;
  while (true) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = piece.find('=');
    // A piece without "=" is skipped, which also covers the empty piece left by "&&" or a trailing
    // "&".
    if (eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string value = percent_decode(piece.substr(eq + 1));
      // Bytes that are not UTF-8 in any parameter, even an unrelated one, refuse the whole
      // request.
      if (!is_valid_utf8(value)) return std::nullopt;
      // Empty values do not overwrite, and the last non-empty one wins: "code=a&code=b&code="
      // gives "b".
      if (key == "code" && !value.empty()) code = std::move(value);
      if (key == "state" && !value.empty()) state = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  if (code.empty() || state.empty()) return std::nullopt;
  return SignInCallback{std::move(code), std::move(state)};
}

// Content-Length counts bytes, which is what `body.size()` returns, so the browser knows where the
// page ends. "no-store" keeps the answer of one attempt from being shown again for another.
void write_http_response(platform::loopback::TcpStream& connection, std::string_view status, std::string_view body) {
  std::string response = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  (void)connection.write_all(response);  // a browser that went away is not answered
}

// Only raises the counter; the waiting attempt notices on its next pass, about 50 ms later when
// idle, or after a read in progress has ended. With nothing waiting it is harmless, because the
// next start takes a fresh number.
void cancel_browser_signin() { SIGNIN_ATTEMPT.fetch_add(1, std::memory_order_seq_cst); }

namespace {

using platform::loopback::TcpListener;
using platform::loopback::TcpStream;

// The listener of one attempt, bound to 127.0.0.1 on a port the system chooses.
Result<TcpListener> open_listener() {
  auto listener = TcpListener::open();
  if (listener) return std::move(*listener);
  const auto& fault = listener.error();
  switch (fault.step) {
    case TcpListener::Fault::Step::Start:
      return Err(fmt::format("Failed to start local sign-in listener: {}", fault.text));
    case TcpListener::Fault::Step::Configure:
      return Err(fmt::format("Failed to configure sign-in listener: {}", fault.text));
    // Leaves the switch for the return below it, which serves this last step and gives the
    // function a result on every path.
    case TcpListener::Fault::Step::Port:
      break;
  }
  return Err(fmt::format("Failed to read sign-in listener port: {}", fault.text));
}

// First line of what a connection sent: text before the first line feed, without a carriage
// return right before it; invalid UTF-8 becomes U+FFFD.
std::string first_line(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  auto newline = text.find('\n');
  if (newline == std::string::npos) return text;
  std::string line = text.substr(0, newline);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Keeps the browser's connection open beyond the wait, so that `start_browser_signin` can answer
// it once the exchange has a result.
struct AcceptedCallback {
  TcpStream connection;
  std::string code;
};

// Waits for the browser to come back with the attempt's own state. Connections that are not the
// callback are answered (or dropped) and the wait goes on. Accepting never blocks and the pause
// between passes is a timer, so a waiting sign-in holds no thread; only the read of an accepted
// connection blocks, for at most 5 s.
rt::asio::awaitable<Result<AcceptedCallback>> wait_for_callback(TcpListener& listener, std::uint64_t attempt,
                                                                const std::string& state,
                                                                std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Checked before the deadline, so an attempt that is both cancelled and expired reports the
    // cancellation. A second sign-in raises the counter as well and ends the first one here.
    if (SIGNIN_ATTEMPT.load(std::memory_order_seq_cst) != attempt) co_return Err("Browser sign-in was cancelled.");
    if (std::chrono::steady_clock::now() >= deadline) co_return Err("Browser sign-in timed out. Please try again.");
    auto accepted = listener.accept();
    if (!accepted) co_return Err(fmt::format("Local sign-in listener error: {}", accepted.error()));
    // An empty result means that no connection is pending, which is the normal case and not an
    // error.
    if (!*accepted) {
      co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    TcpStream connection = std::move(**accepted);
    (void)connection.set_read_timeout(std::chrono::seconds(5));

    std::array<char, 4096> buffer{};
    auto received = connection.read(buffer.data(), buffer.size());
    if (!received || *received == 0) continue;  // failed, timed out or empty: closed without an answer

    auto callback = parse_signin_callback(first_line(std::string_view(buffer.data(), *received)));
    // Browsers often ask for extra things such as "/favicon.ico"; these get a 404 and must not use
    // up the attempt.
    if (!callback) {
      write_http_response(connection, "404 Not Found", NOT_FOUND_PAGE);
      continue;
    }
    // The state was made for this attempt alone, so a callback with another one belongs to a
    // different sign-in. It is turned away without ending the wait, and the right callback can
    // still arrive.
    if (callback->state != state) {
      QH_WARN(kLogTarget, "Rejected browser sign-in callback with mismatched state");
      write_http_response(connection, "400 Bad Request", rejection_page());
      continue;
    }
    co_return AcceptedCallback{std::move(connection), std::move(callback->code)};
  }
}

// The window calls are posted to the main thread, with the handle copied because they run after
// this function has returned. Their results are dropped: a sign-in does not fail because a window
// stayed in the background.
void focus_main_window(const AppHandle& app) {
  if (!app) return;
  app.post_to_main([app] {
    auto main = app.window("main");
    if (!main) return;
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  });
}

// Exchanges the code for the custom token; the request holds no thread while it waits.
rt::asio::awaitable<Result<std::string>> exchange_code(const SignInConfig& config, const std::string& code,
                                                       const std::string& verifier) {
  http::ClientOptions options;
  options.timeout = config.exchange_timeout;
  options.ca_file = config.ca_file;
  options.connect_to = config.connect_to;
  auto client = http::Client::create(std::move(options));
  if (!client) co_return Err(fmt::format("Failed to initialize sign-in request: {}", client.error()));
  ojson body = ojson::object();
  body["code"] = code;
  // Here the verifier leaves the program for the first time; the browser only saw its hash. The
  // server can thus tell that the code is redeemed by the program that began the sign-in.
  body["codeVerifier"] = verifier;
  auto sending = client->async_send({.method = "POST",
                                     .url = config.web_app_origin + "/api/desktop/auth/exchange",
                                     .headers = {{"Content-Type", "application/json"}},
                                     .body = body.dump()});
  auto response = co_await std::move(sending);
  if (!response) co_return Err(fmt::format("Could not complete sign-in with Quillharbor: {}", response.error()));
  if (!response->is_success()) {
    co_return Err(fmt::format("Sign-in verification failed (HTTP {}). Please try again.", response->status));
  }
  auto invalid = [](const std::string& cause) {
    return Err(fmt::format("Invalid sign-in response from server: {}", http::decode_error_text(cause)));
  };
  // With repeated keys refused, there is only one `customToken` that could be meant.
  auto parsed = json_strict::parse(response->body, {.refuse_duplicate_keys = true});
  if (!parsed) co_return invalid(parsed.error());
  if (!parsed->is_object()) co_return invalid(decode::invalid_type(*parsed, "struct ExchangeResponse"));
  auto token = parsed->find("customToken");
  if (token == parsed->end()) co_return invalid(decode::missing_field("customToken"));
  auto text = decode::value<std::string>(*token);
  if (!text) co_return invalid(text.error());
  // all_of is true for an empty range, so an empty token is refused here along with one made of
  // spaces.
  bool blank = std::all_of(text->begin(), text->end(), [](char ch) { return is_space(ch); });
  if (blank) co_return Err("Sign-in response did not include an authentication token.");
  co_return std::move(*text);
}

}  // namespace

// Both parameters are taken by value because the coroutine suspends: they live in its frame, while
// references to the caller's objects could dangle after the first wait.
rt::asio::awaitable<Result<std::string>> start_browser_signin(AppHandle app, std::optional<std::string> email) {
  // fetch_add returns the old value, hence the + 1: with the counter at 4 this attempt is number 5
  // and the counter reads 5. A later start or cancel makes it 6, and the wait for 5 ends.
  const std::uint64_t attempt = SIGNIN_ATTEMPT.fetch_add(1, std::memory_order_seq_cst) + 1;
  auto registered = app ? app.state<SignInConfig>() : nullptr;
  const SignInConfig config = registered ? *registered : SignInConfig::from_build();

  auto opened_listener = open_listener();
  if (!opened_listener) co_return Err(std::move(opened_listener).error());
  // Held in an optional so that it can be closed before the function ends.
  std::optional<TcpListener> listener = std::move(*opened_listener);
  const std::uint16_t port = listener->port();
  const std::string state = random_base64url(32);
  const std::string verifier = random_base64url(32);
  const std::string challenge = pkce_challenge_s256(verifier);
  const std::string url = build_signin_url(config.web_app_origin, port, state, challenge, email);

  QH_INFO(kLogTarget, "Opening browser sign-in flow on loopback port {}", port);
  auto opener = app ? app.state<platform::Opener>() : nullptr;
  if (!opener) co_return Err("Could not open browser for sign-in: no URL opener is available");
  if (auto opened = opener->open_url(url); !opened) {
    co_return Err(fmt::format("Could not open browser for sign-in: {}", opened.error()));
  }
  // The clock starts after the browser was asked to open, so a slow opener does not shorten the
  // user's time.
  const auto deadline = std::chrono::steady_clock::now() + config.signin_timeout;

  // The listener and the state are passed by reference, as are the arguments of `exchange_code`
  // below. They must stay locals of this coroutine, whose frame outlives both waits.
  auto waiting = wait_for_callback(*listener, attempt, state, deadline);
  auto callback = co_await std::move(waiting);
  if (!callback) co_return Err(std::move(callback).error());
  // One callback is enough, so the port is given up before the exchange. The accepted connection
  // is a separate object and stays open for the answer.
  listener.reset();
  focus_main_window(app);

  // The browser is answered only once the exchange has a result, so that it never shows
  // "Signed in" for a sign-in that then failed.
  auto exchange = exchange_code(config, callback->code, verifier);
  auto token = co_await std::move(exchange);
  if (token) {
    write_http_response(callback->connection, "200 OK", success_page());
  } else {
    write_http_response(callback->connection, "400 Bad Request", rejection_page());
  }
  co_return token;
}

void register_desktop_auth_commands(CommandTable& table) {
  // The handler is a coroutine and goes in the last slot; the slot for a plain handler is nullptr.
  // A waiting sign-in therefore occupies no thread.
  table.add({"start_browser_signin",
             Kind::Async,
             {app_arg(), json_arg("email", "optional string")},
             "string, or error text",
             nullptr,
             [](Call& c) -> rt::asio::awaitable<CommandResult> {
               auto email = c.arg<std::optional<std::string>>("email");
               if (!email) co_return Err(std::move(email).error());
               auto signin = start_browser_signin(c.app(), std::move(*email));
               auto token = co_await std::move(signin);
               if (!token) co_return Err(std::move(token).error());
               co_return ojson(std::move(*token));
             }});
  // Returns null whether or not a sign-in was waiting. The cancelled `start_browser_signin` call
  // reports the cancellation to its own caller.
  table.add({"cancel_browser_signin", Kind::Sync, {}, "null", [](Call&) -> CommandResult {
               cancel_browser_signin();
               return nullptr;
             }});
}

}  // namespace qh::commands::desktop_auth
