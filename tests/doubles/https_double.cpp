/*
 * Runs an HTTPS server on a loopback port that plays a key endpoint, a sign-in page and a code
 * exchange. A visit to the page creates a one-time code and remembers the PKCE challenge under it;
 * the exchange later looks the code up and compares the challenge with the hash of the verifier it
 * gets. Setters swap in other data or canned answers while the server runs, and the page and the
 * exchange record what they saw for the test to read. Server threads and the test thread share
 * this state under mutex_.
 */
#include "https_double.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/base64url.hpp"
#include "core/json.hpp"

namespace qh::doubles {

CannedReply json_reply(int status, const json& body) { return CannedReply{status, body.dump(), "application/json"}; }
namespace {

std::string random_code() {
  // 24 random bytes encode to exactly 32 characters, and the URL-safe alphabet lets the code stand
  // in the redirect address without escaping.
  unsigned char bytes[24];
  RAND_bytes(bytes, sizeof bytes);
  return base64url::encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// PKCE's S256 transform: the SHA-256 digest of the verifier in base64url, to be compared as text
// with the challenge from the visit.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url::encode(std::span<const std::uint8_t>(digest, length));
}

}  // namespace

HttpsDouble::HttpsDouble(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("HTTPS double: the TLS set-up failed");
  // One request per connection, so no idle kept-alive connection holds a server thread when the
  // double stops.
  server_->set_keep_alive_max_count(1);

  server_->Get(kPublicKeysPath, [this](const httplib::Request&, httplib::Response& res) {
    // Counted before the delay, so a test can see a fetch that is still being held back. The sleep
    // comes before the lock; otherwise delayed fetches would queue up instead of overlapping, and
    // the setters would wait too.
    key_fetches_.fetch_add(1);
    if (int delay = keys_delay_ms_.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(mutex_);
    if (keys_reply_) {
      res.status = keys_reply_->status;
      res.set_content(keys_reply_->body, keys_reply_->content_type.c_str());
      return;
    }
    json body = json::object();
    for (const auto& [kid, pem] : keys_) body[kid] = pem;
    res.set_content(body.dump(), "application/json");
  });

  // The web application's sign-in page: signs the visitor in at once and sends the browser back to
  // the loopback callback with a fresh code bound to the visit's PKCE challenge.
  server_->Get("/auth/desktop-signin", [this](const httplib::Request& req, httplib::Response& res) {
    SignInVisit visit;
    visit.port = req.get_param_value("port");
    visit.state = req.get_param_value("state");
    visit.code_challenge = req.get_param_value("code_challenge");
    if (req.has_param("email")) visit.email = req.get_param_value("email");
    if (visit.port.empty() || visit.state.empty() || visit.code_challenge.empty()) {
      res.status = 400;
      res.set_content("missing sign-in parameters", "text/plain");
      return;
    }
    visit.code = random_code();
    {
      // Stored before the redirect goes out, because the exchange can follow at once.
      std::lock_guard lock(mutex_);
      challenge_by_code_[visit.code] = visit.code_challenge;
      visits_.push_back(visit);
    }
    res.status = 302;
    res.set_header("Location",
                   "http://127.0.0.1:" + visit.port + "/callback?code=" + visit.code + "&state=" + visit.state);
  });

  server_->Post("/api/desktop/auth/exchange", [this](const httplib::Request& req, httplib::Response& res) {
    ExchangeCall call;
    call.content_type = req.get_header_value("Content-Type");
    call.had_authorization = req.has_header("Authorization");
    // Held to the end, so that checking, using up and recording a code are one step: of two calls
    // racing with the same code, at most one matches.
    std::lock_guard lock(mutex_);
    try {
      json body = json::parse(req.body);
      call.code = body.at("code").get<std::string>();
      call.code_verifier = body.at("codeVerifier").get<std::string>();
    } catch (const std::exception&) {
      exchanges_.push_back(call);
      res.status = 400;
      res.set_content(R"({"error":"invalid_request"})", "application/json");
      return;
    }
    auto challenge = challenge_by_code_.find(call.code);
    // Compared before the erase invalidates the iterator. A wrong verifier uses the code up as
    // well, so a retry with the right one gets invalid_grant.
    call.verifier_matched = challenge != challenge_by_code_.end() && challenge->second == s256(call.code_verifier);
    if (challenge != challenge_by_code_.end()) challenge_by_code_.erase(challenge);  // one use per code
    exchanges_.push_back(call);
    // A canned answer replaces only the reply: the code is spent and verifier_matched recorded all
    // the same.
    if (exchange_reply_) {
      res.status = exchange_reply_->status;
      res.set_content(exchange_reply_->body, exchange_reply_->content_type.c_str());
      return;
    }
    if (!call.verifier_matched) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    res.set_content(json{{"customToken", custom_token_}}.dump(), "application/json");
  });

  // Binding here rather than in the thread makes port_ known before the constructor returns and
  // lets a failure throw with no thread started.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HTTPS double: could not bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be missed and the destructor would wait for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsDouble::~HttpsDouble() {
  // The handlers use this object, so the server thread has to end before the members go.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsDouble::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string HttpsDouble::public_keys_url() const { return origin() + kPublicKeysPath; }

void HttpsDouble::set_public_keys(std::map<std::string, std::string> keys) {
  std::lock_guard lock(mutex_);
  keys_ = std::move(keys);
}

void HttpsDouble::set_public_keys_reply(std::optional<CannedReply> reply) {
  std::lock_guard lock(mutex_);
  keys_reply_ = std::move(reply);
}

void HttpsDouble::set_custom_token(std::string token) {
  std::lock_guard lock(mutex_);
  custom_token_ = std::move(token);
}

void HttpsDouble::set_exchange_reply(std::optional<CannedReply> reply) {
  std::lock_guard lock(mutex_);
  exchange_reply_ = std::move(reply);
}

void HttpsDouble::add_get(const std::string& path,
                          std::function<CannedReply(const std::map<std::string, std::string>& query)> handler) {
  server_->Get(path, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> query;
    // A repeated parameter keeps its last value. The handler runs on a server thread without
    // mutex_, so it must guard the state it shares with the test.
    for (const auto& [key, value] : req.params) query[key] = value;
    CannedReply reply = handler(query);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type.c_str());
  });
}

void HttpsDouble::add_route(const std::string& method, const std::string& path,
                            std::function<CannedReply(const HttpCall&)> handler) {
  auto serve = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    HttpCall call{req.method, req.path, {}, {}, req.body};
    for (const auto& [key, value] : req.params) call.query[key] = value;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      call.headers[lower] = value;
    }
    CannedReply reply = handler(call);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  const bool all = method == "*";
  // Each registration stores its own copy of the handler, so with "*" state captured by value is
  // not shared between the five methods. An unknown method registers nothing.
  if (all || method == "GET") server_->Get(path, serve);
  if (all || method == "POST") server_->Post(path, serve);
  if (all || method == "PUT") server_->Put(path, serve);
  if (all || method == "PATCH") server_->Patch(path, serve);
  if (all || method == "DELETE") server_->Delete(path, serve);
}

std::vector<SignInVisit> HttpsDouble::signin_visits() const {
  std::lock_guard lock(mutex_);
  return visits_;
}

std::vector<ExchangeCall> HttpsDouble::exchange_calls() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

}  // namespace qh::doubles
