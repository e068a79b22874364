/*
 * Sends one HTTPS request for the pages and returns the status with the body as UTF-8 text. The
 * request function parses the URL with libcurl, tests its scheme, host and port against a Config,
 * builds a client from that same Config, copies the permitted method and headers, and decodes the
 * answer. The tests on the URL come before a client exists, so a refused destination opens no
 * connection. Config works out its host and port by parsing its origin afresh at each call. The
 * overload that takes the app handle only selects the Config.
 */
#include "native_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "app_context.hpp"
#include "audio_toolkit/unicode.hpp"
#include "core/http_client.hpp"
#include "core/local_stand_in.hpp"
#include "core/log.hpp"
#include "platform/app_handle.hpp"
#include "web_app.hpp"

namespace qh::native_http {
namespace {
constexpr std::string_view kLogTarget = "native_http";

// The unsigned char parameter keeps bytes above 0x7F from reaching std::tolower as negative
// values, for which its behaviour is undefined.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Tells an address from a name. "example.com" gives false: it has no brackets, neither parser
// takes it, and its last label "com" starts with a letter.
bool is_ip_address(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;  // IPv6 literal
  boost::system::error_code v4;
  boost::system::error_code v6;
  (void)boost::asio::ip::make_address_v4(host, v4);
  (void)boost::asio::ip::make_address_v6(host, v6);
  if (!v4 || !v6) return true;
  // Numeric forms that resolvers also read as IPv4 ("127.1", "0x7f.1", "2130706433"): a real host
  // name's last label never starts with a digit.
  std::string_view last = host;
  // For "127.1" this leaves "1"; a host without a dot, such as "2130706433", stays whole.
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  return !last.empty() && std::isdigit(static_cast<unsigned char>(last.front()));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part because libcurl allocates the value and the caller must release it with
// curl_free. A part the URL lacks gives nullopt, as does a port that is not written unless
// CURLU_DEFAULT_PORT is passed.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Takes what follows the 8 characters of "charset=", up to the next semicolon, without quotes and
// spaces: text/html; charset="UTF-8"; x=1 gives utf-8.
std::optional<std::string> charset_of(std::string_view content_type) {
  const std::string lower = ascii_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string value = lower.substr(at + 8);
  value = value.substr(0, value.find(';'));
  std::erase(value, '"');
  std::erase(value, ' ');
  return value;
}

}  // namespace

Config Config::from_build() {
  Config config;
  // The pages build their web API addresses from this origin; requests to any other host are
  // refused.
  const auto route = web_app::route();
  config.web_app_origin = route.origin;
  config.ca_file = route.ca_file;
  config.connect_to = route.connect_to;
  // With the identity provider at a local stand-in as well, its account and token hosts are
  // allowed and sent there too.
  if (auto address = local_stand_in::identity_address()) {
    const auto hosts = app_context::build_host_settings();
    for (const auto& host : {hosts.identity_account_host, hosts.identity_token_host}) {
      config.stand_in_hosts.push_back(host);
      config.connect_to.push_back(host + ":" + std::string(kStandInPort) + ":" + *address);
    }
    // Replaces the route's CA file, since a config has one file for all its hosts.
    if (const char* ca = std::getenv("QUILLHARBOR_WEB_APP_CA_FILE")) config.ca_file = ca;
    QH_WARN(kLogTarget, "Identity provider requests go to the local stand-in {}", *address);
  }
  return config;
}

std::string Config::host() const {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, web_app_origin.c_str(), 0) != CURLUE_OK) return {};
  return url_part(url.get(), CURLUPART_HOST).value_or("");
}

std::string Config::port() const {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, web_app_origin.c_str(), 0) != CURLUE_OK) return {};
  return url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

bool Config::allows(std::string_view host_name, std::string_view port_number) const {
  if (is_allowed_http_destination(host_name, host()) && port_number == port()) return true;
  // The stand-ins are reached through the HTTPS port only (`connect_to` sends that port there);
  // another port of their hosts would reach the real host.
  return port_number == kStandInPort && std::ranges::any_of(stand_in_hosts, [&](const std::string& h) {
           return is_allowed_http_destination(host_name, h);
         });
}

bool is_allowed_http_destination(std::string_view host, std::string_view allowed_host) {
  // Whole names are compared, so "api.example.com" does not match "example.com".
  return !allowed_host.empty() && host.size() == allowed_host.size() && ascii_lower(host) == ascii_lower(allowed_host);
}

std::string decode_body(const std::string& bytes, std::string_view content_type) {
  namespace u = audio_toolkit::unicode;
  std::string_view text = bytes;
  const auto charset = charset_of(content_type);
  // Dropped before the charset is acted on, so the mark stays out of the text in both branches
  // below.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  if (charset &&
      (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "us-ascii" || *charset == "windows-1252")) {
    // Each byte becomes the code point of the same number: E9 is U+00E9, written as the two bytes
    // C3 A9.
    for (unsigned char c : text) u::append_utf8(out, c);
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto d = u::decode(text, i);
    if (d.cp == u::replacement_character) {
      u::append_utf8(out, d.cp);
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

Result<Response> native_http_request(const Config& config, const Request& request) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Err("Invalid URL: out of memory");
  // The flag lets libcurl parse schemes it does not support, so that the checks below decide on
  // them instead of the parser.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Err(std::string("Invalid URL: ") + curl_url_strerror(rc));
  }
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Err("Missing host");
  const std::string scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
  const bool has_port = url_part(url.get(), CURLUPART_PORT).has_value();
  static const std::vector<std::string> kDefaultPorts = {"http", "https", "ws", "wss", "ftp"};
  if (!has_port && std::ranges::find(kDefaultPorts, scheme) == kDefaultPorts.end()) return Err("Missing port");
  // The port the request reaches, written or the scheme's own.
  const auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // The port is tested before it is dereferenced, and the config is asked last, once the scheme
  // and the form of the host are settled.
  if (scheme != "https" || is_ip_address(*host) || !port || !config.allows(*host, *port)) {
    return Err("Destination not allowed");
  }

  http::ClientOptions options;
  options.timeout = config.timeout;
  options.ca_file = config.ca_file;
  options.resolve = config.resolve;
  options.connect_to = config.connect_to;
  options.max_body_bytes = config.max_response_bytes;
  auto client = QH_TRY(http::Client::create(std::move(options)));

  // Upper-casing comes before the lookup, so "get" is accepted and sent as "GET".
  const std::string method = ascii_upper(request.method);
  static const std::vector<std::string> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (std::ranges::find(kMethods, method) == kMethods.end()) return Err("Unsupported method: " + method);

  http::Request out;
  out.method = method;
  out.url = request.url;
  if (request.headers) {
    for (const auto& [name, value] : *request.headers) {
      const std::string lower = ascii_lower(name);
      // Other headers are dropped without an error. A line break in a kept value fails the whole
      // request, because it would start a further header line.
      if (lower == "accept" || lower == "x-timezone" || lower == "content-type" || lower == "authorization") {
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
          return Err("Invalid header: " + name);
        }
        out.headers.emplace_back(name, value);
      }
    }
  }
  if (request.body) out.body = *request.body;
  auto response = QH_TRY(client.send(out));
  std::string content_type;
  for (const auto& [name, value] : response.headers) {
    // With several such headers the last one decides the charset; with none, the empty text leads
    // to UTF-8 decoding.
    if (name == "content-type") content_type = value;
  }
  return Response{response.status, decode_body(response.body, content_type)};
}

Result<Response> native_http_request(const AppHandle& app, const Request& request) {
  if (auto config = app.state<Config>()) return native_http_request(*config, request);
  // Built at the first call that finds no registered Config and kept for the life of the process,
  // so later changes to the environment have no effect on it.
  static const Config kBuild = Config::from_build();
  return native_http_request(kBuild, request);
}

}  // namespace qh::native_http
