/*
 * Decides whether an ID token proves a given user's identity, answering with the text of the first
 * check that fails. The path is fixed: count the attempt, decode the header, find the certificate
 * named by its key id, turn that into an RSA key, verify the signature, then read and compare the
 * claims. The payload is parsed after its signature has been verified. A Verifier shares two
 * pieces of state between threads, the attempt windows and the certificate map, each under its own
 * mutex.
 */
#include "firebase_auth.hpp"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <string_view>
#include <vector>

#include "core/base64url.hpp"
#include "core/decode.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "session_config.hpp"

namespace qh::firebase_auth {
namespace {

constexpr const char* kLogTarget = "firebase_auth";

// Descriptions of the token layer, used inside "Invalid token header: {}" and
// "Token validation failed: {}".
constexpr const char* kInvalidToken = "InvalidToken";
constexpr const char* kInvalidSignature = "InvalidSignature";
constexpr const char* kInvalidAlgorithm = "InvalidAlgorithm";
constexpr const char* kExpiredSignature = "ExpiredSignature";
constexpr const char* kInvalidAudience = "InvalidAudience";
constexpr const char* kInvalidIssuer = "InvalidIssuer";
constexpr const char* kInvalidKeyFormat = "InvalidKeyFormat";

// Names that decode_header accepts as an algorithm and that its error text lists. Being listed
// here does not mean a token passes: validate_token goes on to accept RS256 alone.
const std::vector<std::string_view>& known_algorithms() {
  static const std::vector<std::string_view> names = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                      "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
  return names;
}

std::string json_error(const std::string& cause) { return "JSON error: " + cause; }
std::string base64_error() { return "Base64 error: Invalid input"; }
std::string missing_claim(std::string_view name) { return fmt::format("Missing required claim: {}", name); }

// What is read from the first token segment. A missing kid and a null kid both leave the optional
// empty, which verify_id_token reports as a missing key ID.
struct Header {
  std::string alg;
  std::optional<std::string> kid;
};

// Three views into the token text, without copies, so the token has to outlive them.
struct Parts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
};

// Needs exactly two dots: "a.b" and "a.b.c.d" give nullopt, "a.b.c" gives the three pieces. Empty
// pieces pass here (".." yields three empty views) and are left for the decoding steps to judge.
std::optional<Parts> split_token(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

Result<json> decode_segment_json(std::string_view segment) {
  auto bytes = base64url::decode(segment);
  if (!bytes) return std::unexpected(base64_error());
  // Duplicate keys are refused, so a segment cannot carry two values for the same claim.
  auto parsed = json_strict::parse(*bytes, {.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(json_error(parsed.error()));
  return std::move(*parsed);
}

// Runs before any key is known, so nothing it returns has been authenticated yet. It serves to
// pick the certificate, and validate_token checks the algorithm again.
Result<Header> decode_header(std::string_view token) {
  auto parts = split_token(token);
  if (!parts) return std::unexpected(std::string(kInvalidToken));
  auto value = QH_TRY(decode_segment_json(parts->header));
  if (!value.is_object()) return std::unexpected(json_error(decode::invalid_type(value, "struct Header")));
  Header header;
  auto alg = value.find("alg");
  if (alg == value.end()) return std::unexpected(json_error(decode::missing_field("alg")));
  if (!alg->is_string()) return std::unexpected(json_error(decode::invalid_type(*alg, "variant identifier")));
  header.alg = alg->get<std::string>();
  const auto& known = known_algorithms();
  if (std::find(known.begin(), known.end(), header.alg) == known.end()) {
    return std::unexpected(json_error(decode::unknown_variant(header.alg, known)));
  }
  auto kid = value.find("kid");
  // An explicit null counts as absent, while another non-string value such as 5 is an error.
  if (kid != value.end() && !kid->is_null()) {
    if (!kid->is_string()) return std::unexpected(json_error(decode::invalid_type(*kid, "a string")));
    header.kid = kid->get<std::string>();
  }
  return header;
}

struct PublicKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyDeleter>;

// The certificate serves as the container of the key: its dates and issuer are not examined here.
// Text that does not parse, or a key of another type than RSA, gives InvalidKeyFormat.
Result<PublicKey> rsa_key_from_certificate(const std::string& pem) {
  // The memory BIO reads from the string's own buffer without copying, so pem must stay alive
  // until parsing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(std::string(kInvalidKeyFormat));
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::unexpected(std::string(kInvalidKeyFormat));
  // X509_get_pubkey hands out a reference of its own, which PublicKey releases. The key therefore
  // remains usable after cert is freed on return.
  PublicKey key(X509_get_pubkey(cert.get()));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected(std::string(kInvalidKeyFormat));
  return key;
}

// Gives true for a matching signature and false for a mismatch as well as for an OpenSSL failure,
// so the caller sees both as InvalidSignature.
bool verify_rs256(EVP_PKEY* key, std::string_view message, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // Filled in by EVP_DigestVerifyInit and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
  // PKCS #1 v1.5 padding is what makes this RS256; PS256 uses the same hash and key type with PSS
  // padding.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // The comparison with 1 matters: EVP_DigestVerify can also return negative values on errors,
  // which would count as true in a plain condition.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Converts the payload into typed claims. The order of the calls below decides which claim is
// named when several are missing or of the wrong type.
Result<FirebaseClaims> decode_claims(const json& payload) {
  if (!payload.is_object()) return std::unexpected(json_error(decode::invalid_type(payload, "struct FirebaseClaims")));
  auto field = [&](const char* name) -> const json* {
    auto it = payload.find(name);
    return it == payload.end() ? nullptr : &*it;
  };
  // T follows from the field passed in, so exp, iat and auth_time are decoded as unsigned 64-bit
  // numbers and the others as strings. The target keeps its old value on failure.
  auto required = [&]<typename T>(const char* name, T& out) -> Result<void> {
    const json* v = field(name);
    if (!v) return std::unexpected(json_error(decode::missing_field(name)));
    auto decoded = decode::value<T>(*v);
    if (!decoded) return std::unexpected(json_error(decoded.error()));
    out = std::move(*decoded);
    return {};
  };
  // An absent claim leaves the optional empty and succeeds; a present one that does not decode is
  // still an error.
  auto optional = [&](const char* name, std::optional<std::string>& out) -> Result<void> {
    const json* v = field(name);
    if (!v) return {};
    auto decoded = decode::value<std::optional<std::string>>(*v);
    if (!decoded) return std::unexpected(json_error(decoded.error()));
    out = std::move(*decoded);
    return {};
  };
  FirebaseClaims claims;
  QH_TRY(required("aud", claims.aud));
  QH_TRY(required("iss", claims.iss));
  QH_TRY(required("sub", claims.sub));
  QH_TRY(required("exp", claims.exp));
  QH_TRY(required("iat", claims.iat));
  QH_TRY(required("auth_time", claims.auth_time));
  QH_TRY(optional("user_id", claims.user_id));
  QH_TRY(optional("email", claims.email));
  return claims;
}

// Signature, algorithm and registered claims, in the order a JWT library checks them.
Result<FirebaseClaims> validate_token(std::string_view token, const Header& header, EVP_PKEY* key,
                                      const Settings& settings, std::uint64_t now) {
  // The algorithm is fixed by this code rather than chosen by the token: a header with HS256 gets
  // through decode_header and ends here.
  if (header.alg != "RS256") return std::unexpected(std::string(kInvalidAlgorithm));
  auto parts = split_token(token);
  if (!parts) return std::unexpected(std::string(kInvalidToken));
  auto signature = base64url::decode(parts->signature);
  if (!signature) return std::unexpected(base64_error());
  // The signature covers the encoded text, not the decoded bytes. For "aaa.bbbb.cc" the length is
  // 3 + 1 + 4 = 8, which gives "aaa.bbbb".
  std::string_view message = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  if (!verify_rs256(key, message, *signature)) return std::unexpected(std::string(kInvalidSignature));

  auto payload = QH_TRY(decode_segment_json(parts->payload));
  if (!payload.is_object()) return std::unexpected(json_error(decode::invalid_type(payload, "struct FirebaseClaims")));
  auto exp = payload.find("exp");
  // A string, negative or fractional exp is reported as missing too.
  if (exp == payload.end() || !exp->is_number_unsigned()) return std::unexpected(missing_claim("exp"));
  // The first condition keeps the unsigned subtraction from wrapping when now is below 60. With
  // exp = 1000 this check fails from now = 1061 on; from 1000 to 1060 verify_id_token rejects the
  // token instead, as "Token has expired".
  if (now >= Verifier::kLeewaySecs && exp->get<std::uint64_t>() < now - Verifier::kLeewaySecs)
    return std::unexpected(std::string(kExpiredSignature));

  auto iss = payload.find("iss");
  if (iss == payload.end()) return std::unexpected(missing_claim("iss"));
  if (!iss->is_string() || iss->get<std::string>() != settings.issuer_prefix + settings.project_id) {
    return std::unexpected(std::string(kInvalidIssuer));
  }
  auto aud = payload.find("aud");
  if (aud == payload.end()) return std::unexpected(missing_claim("aud"));
  bool audience_ok = false;
  if (aud->is_string()) {
    audience_ok = aud->get<std::string>() == settings.project_id;
  } else if (aud->is_array()) {
    // One matching entry is enough; entries that are not strings are skipped, and an empty array
    // leaves audience_ok false.
    for (const auto& entry : *aud) audience_ok = audience_ok || (entry.is_string() && entry == settings.project_id);
  }
  if (!audience_ok) return std::unexpected(std::string(kInvalidAudience));
  return decode_claims(payload);
}

}  // namespace

Settings Settings::from_build() {
  Settings settings{build_config::FIREBASE_PROJECT_ID, build_config::FIREBASE_ISSUER_PREFIX,
                    build_config::FIREBASE_PUBLIC_KEYS_URL, ""};
  // Test runs of the whole program point the verifier at a local stand-in of the provider's
  // certificate endpoint (QUILLHARBOR_IDENTITY_KEYS_URL, with its authority in
  // QUILLHARBOR_IDENTITY_CA_FILE). Only an https address on the loopback interface is taken, so the
  // variable cannot hand verification to another machine.
  if (const char* url = std::getenv("QUILLHARBOR_IDENTITY_KEYS_URL");
      url && std::string_view(url).starts_with("https://127.0.0.1:")) {
    QH_WARN(kLogTarget, "ID tokens are verified against the local test keys at {}", url);
    settings.public_keys_url = url;
    // Read only when a test address was accepted; otherwise ca_file stays empty.
    if (const char* ca = std::getenv("QUILLHARBOR_IDENTITY_CA_FILE")) settings.ca_file = ca;
  }
  return settings;
}

Verifier::Verifier(Settings settings, std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {}

// Counts users whose window has already ended as well, until a cleanup removes them.
std::size_t Verifier::limiter_entries() const {
  std::lock_guard lock(limiter_mutex_);
  return limiter_.size();
}

// Whole seconds since the epoch. A clock set before 1970 gives 0, since a negative count would
// turn into a huge unsigned value.
std::uint64_t Verifier::unix_now() const {
  auto since = clock_->system_now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Counts every admitted attempt, successful or not, in a window that starts with the user's first
// one. Attempts 1 to 30 pass and the 31st is refused. A refused attempt neither raises the count
// nor extends the window.
Result<void> Verifier::check_attempt_limit(const std::string& user_id) {
  {
    std::lock_guard lock(limiter_mutex_);
    auto now = clock_->steady_now();
    auto [it, inserted] = limiter_.try_emplace(user_id, WindowEntry{0, now});
    WindowEntry& entry = it->second;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.window_start).count();
    // Elapsed time is cut to whole seconds, so the window still holds at 300.9 s and a new one
    // starts at 301 s.
    if (elapsed > static_cast<long long>(kWindowSecs)) {
      entry.count = 0;
      entry.window_start = now;
    } else if (entry.count >= kMaxAttempts) {
      QH_WARN(kLogTarget,
              "SECURITY: Rate limit exceeded for token verification - user attempted {} times in last 5 minutes",
              entry.count);
      return std::unexpected(std::string("Rate limit exceeded: Too many authentication attempts"));
    }
    entry.count += 1;
  }
  // The first lock ended with its block, so taking the mutex again cannot deadlock. Cleanup waits
  // until more than 100 users are held, then drops windows that began at least 600 s ago; those
  // have run out and carry no limit any more.
  std::lock_guard lock(limiter_mutex_);
  if (limiter_.size() > kCleanupThreshold) {
    auto now = clock_->steady_now();
    std::erase_if(limiter_, [&](const auto& item) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - item.second.window_start).count() >=
             static_cast<long long>(kCleanupAgeSecs);
    });
    QH_DEBUG(kLogTarget, "Auth rate limiter cleanup: {} entries remaining", limiter_.size());
  }
  return {};
}

// The mutex is not held during the request, so a slow download does not block readers of the
// cache. Two callers may then both download, and the one finishing last sets the stored map. A
// failed download is returned as an error and leaves the stored map unchanged.
Result<Verifier::KeyMap> Verifier::public_keys() {
  std::uint64_t now = unix_now();
  {
    std::lock_guard lock(cache_mutex_);
    // If the clock was set back, the unsigned difference wraps to a huge number and the keys are
    // fetched anew.
    if (keys_ && now - fetched_at_ <= kCacheMaxAgeSecs) return *keys_;
  }
  auto client = QH_TRY(http::Client::create(
      {.connect_timeout = std::chrono::seconds(5), .timeout = std::chrono::seconds(10), .ca_file = settings_.ca_file}));
  auto response = QH_TRY(client.send({.method = "GET", .url = settings_.public_keys_url}));
  if (!response.is_success()) {
    return std::unexpected(fmt::format("Failed to fetch public keys: HTTP {}", http::status_text(response.status)));
  }
  auto parsed = json_strict::parse(response.body, {.refuse_duplicate_keys = false});
  if (!parsed) return std::unexpected(http::decode_error_text(parsed.error()));
  const json& body = *parsed;
  if (!body.is_object()) return std::unexpected(http::decode_error_text(decode::invalid_type(body, "a map")));
  KeyMap keys;
  for (const auto& [kid, pem] : body.items()) {
    if (!pem.is_string()) return std::unexpected(http::decode_error_text(decode::invalid_type(pem, "a string")));
    keys.emplace(kid, pem.get<std::string>());
  }
  std::lock_guard lock(cache_mutex_);
  keys_ = keys;
  // The age counts from before the request was sent, so a slow answer does not lengthen its life
  // in the cache.
  fetched_at_ = now;
  return keys;
}

// The limit comes first, so a refused user costs neither decoding nor a download. It is keyed by
// the expected user, because the token's own subject is not yet verified.
Result<void> Verifier::verify_id_token(const std::string& id_token, const std::string& expected_user_id) {
  QH_TRY(check_attempt_limit(expected_user_id));

  auto header = decode_header(id_token);
  if (!header) return std::unexpected("Invalid token header: " + header.error());
  if (!header->kid) return std::unexpected(std::string("Missing key ID in token"));

  // This is a copy of the map, so pem stays valid when another thread replaces the cache.
  auto keys = QH_TRY(public_keys());
  auto pem = keys.find(*header->kid);
  if (pem == keys.end()) return std::unexpected(fmt::format("Public key not found for key ID: {}", *header->kid));

  auto key = rsa_key_from_certificate(pem->second);
  if (!key) return std::unexpected("Failed to create decoding key: " + key.error());

  auto claims = validate_token(id_token, *header, key->get(), settings_, unix_now());
  if (!claims) return std::unexpected("Token validation failed: " + claims.error());

  std::uint64_t now = unix_now();
  // No leeway applies here: a token is refused from the very second of its exp. For iat and
  // auth_time, a value equal to now still passes.
  if (now >= claims->exp) return std::unexpected(std::string("Token has expired"));
  if (claims->iat > now) return std::unexpected(std::string("Token issued in the future"));
  if (claims->auth_time > now) return std::unexpected(std::string("Auth time is in the future"));
  // Ties a genuine token to the caller's user. The user_id and email claims play no part in the
  // decision.
  if (claims->sub != expected_user_id) {
    return std::unexpected(fmt::format("Token user ID mismatch: expected {}, got {}", expected_user_id, claims->sub));
  }
  return {};
}

Verifier& process_verifier() {
  // Built once, on the first call, with concurrent first callers waiting for it. Environment
  // variables changed later have no effect.
  static Verifier verifier(Settings::from_build(), std::make_shared<SystemClock>());
  return verifier;
}

Result<void> verify_id_token(const std::string& id_token, const std::string& expected_user_id) {
  return process_verifier().verify_id_token(id_token, expected_user_id);
}

}  // namespace qh::firebase_auth
