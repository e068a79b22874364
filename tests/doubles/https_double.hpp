#pragma once
// A local HTTPS server on 127.0.0.1 (ephemeral port, certificate from a test CA) standing in for
// the identity provider's certificate endpoint and the web application (sign-in page and code
// exchange). Each endpoint answers honestly by default and can be told to misbehave.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "test_pki.hpp"

namespace httplib {
class SSLServer;
}

namespace qh::doubles {

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
};

// A JSON answer with the given status.
CannedReply json_reply(int status, const json& body);

// One request as a handler of `add_post` / `add_route` sees it.
struct HttpCall {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// What the sign-in page saw of one visit.
struct SignInVisit {
  std::string port;
  std::string state;
  std::string code_challenge;
  std::optional<std::string> email;
  std::string code;  // the code the page handed back for this visit
};

// What the exchange endpoint saw of one call.
struct ExchangeCall {
  std::string code;
  std::string code_verifier;
  bool verifier_matched = false;
  std::string content_type;
  bool had_authorization = false;
};

class HttpsDouble {
 public:
  static constexpr const char* kPublicKeysPath = "/securetoken/publicKeys";

  explicit HttpsDouble(const TestCa& ca);
  ~HttpsDouble();
  HttpsDouble(const HttpsDouble&) = delete;
  HttpsDouble& operator=(const HttpsDouble&) = delete;

  int port() const { return port_; }
  std::string origin() const;           // "https://127.0.0.1:<port>"
  std::string public_keys_url() const;  // origin + kPublicKeysPath

  // Certificate endpoint: the map served (key id -> PEM), or a canned answer instead of it.
  void set_public_keys(std::map<std::string, std::string> keys);
  void set_public_keys_reply(std::optional<CannedReply> reply);
  int public_key_fetches() const { return key_fetches_.load(); }
  // Holds every certificate answer back for this long (to overlap calls in tests).
  void set_public_keys_delay(std::chrono::milliseconds delay) { keys_delay_ms_ = static_cast<int>(delay.count()); }

  // Exchange endpoint: the custom token handed out for a good code and verifier, or a canned
  // answer instead of checking anything.
  void set_custom_token(std::string token);
  void set_exchange_reply(std::optional<CannedReply> reply);
  std::vector<SignInVisit> signin_visits() const;
  // Serves a canned answer (or a computed one) for GET `path`, for tests and the standalone runner.
  void add_get(const std::string& path,
               std::function<CannedReply(const std::map<std::string, std::string>& query)> handler);
  std::vector<ExchangeCall> exchange_calls() const;
  // Serves `method` ("GET", "POST", "PUT", "PATCH", "DELETE" or "*" for all five) of `path` with a
  // handler that sees the whole request; the reply's headers are sent too.
  void add_route(const std::string& method, const std::string& path,
                 std::function<CannedReply(const HttpCall&)> handler);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> key_fetches_{0};
  std::atomic<int> keys_delay_ms_{0};

  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;
  std::optional<CannedReply> keys_reply_;
  std::string custom_token_ = "custom-token-from-double";
  std::optional<CannedReply> exchange_reply_;
  std::map<std::string, std::string> challenge_by_code_;
  std::vector<SignInVisit> visits_;
  std::vector<ExchangeCall> exchanges_;
};

}  // namespace qh::doubles
