/*
 * Checks the ID token verifier against a local HTTPS double that serves the public keys, with a
 * signer whose key is published and an impostor whose key is not. A fake clock drives both the
 * claims and the verifier, so expiry, key caching and rate limiting are tested to the second
 * without waiting. Tables of altered tokens and endpoint replies pin the exact error messages, and
 * thereby which check refuses first. The provider is shared by the suite, but each test gets its
 * own clock and verifier, and so starts with no cached keys and no counted attempts.
 */
#include "firebase_auth.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/loopback_tcp.hpp"
#include "token_provider.hpp"

namespace qh::firebase_auth {
namespace {

using namespace std::chrono_literals;
using doubles::TokenSigner;

constexpr const char* kProject = "qh-test-project";
constexpr const char* kIssuerPrefix = "https://issuer.test/";

// One token provider (CA, HTTPS double, signer and impostor) for the whole suite.
class VerifierTest : public ::testing::Test, public doubles::SuiteTokenProvider<VerifierTest> {
 public:
  // The key id has to match the one published in `SetUp`, or tokens from the signer would be
  // refused for an unknown key.
  static void SetUpTestSuite() { start_token_provider("key-1"); }
  static void TearDownTestSuite() { stop_token_provider(); }
  void SetUp() override {
    // Restores the good key map and removes any canned reply, since tests that break the endpoint
    // leave their changes on the shared server.
    server->set_public_keys({{"key-1", signer->certificate_pem()}});
    server->set_public_keys_reply(std::nullopt);
    verifier = std::make_unique<Verifier>(settings(), clock);
  }

  // Reads the suite's server and CA, so it can be called only once the suite has been set up.
  static Settings settings() { return Settings{kProject, kIssuerPrefix, server->public_keys_url(), ca->ca_file()}; }

  // Taken from the fake clock, so claims made after an `advance` are valid at the new time.
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock->unix_seconds()); }

  // A set of claims that passes: issued 10 s ago, authenticated 20 s ago, expiring in an hour.
  // Passing another `sub` gives an equally well-formed token that belongs to someone else.
  json claims(const std::string& sub = "alice") const {
    return json{{"aud", kProject},   {"iss", std::string(kIssuerPrefix) + kProject},
                {"sub", sub},        {"exp", now() + 3600},
                {"iat", now() - 10}, {"auth_time", now() - 20},
                {"user_id", sub},    {"email", "alice@example.test"}};
  }

  // `user` is whom the caller claims to be. It is compared with the token's subject and is also
  // the key under which attempts are counted.
  Status verify(const std::string& token, const std::string& user = "alice") {
    return verifier->verify_id_token(token, user);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Verifier> verifier;
};

// Turns success into the text `ok`, so that a table row can expect either outcome with one string
// comparison, and a failure prints the real message.
std::string error_of(const Status& status) { return status ? "ok" : status.error(); }

TEST_F(VerifierTest, ValidTokenPasses) { EXPECT_EQ(error_of(verify(signer->mint(claims()))), "ok"); }

// Each row changes one thing of a valid token and names the whole expected message.
class TokenFailures;

struct TokenCase {
  const char* name;
  // A function and not a finished string, because GoogleTest builds the rows before the suite is
  // set up, when there is no signer or clock yet. The test calls it with its own fixture.
  std::function<std::string(TokenFailures&)> token;
  std::string expected;
};

// The helpers are public because the row lambdas are not members of the fixture and call them from
// outside.
class TokenFailures : public VerifierTest, public ::testing::WithParamInterface<TokenCase> {
 public:
  json with(const char* key, json value) const {
    json c = claims();
    c[key] = std::move(value);
    return c;
  }
  json without(const char* key) const {
    json c = claims();
    c.erase(key);
    return c;
  }
  std::uint64_t t() const { return now(); }
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

TEST_P(TokenFailures, MessageIsExact) {
  const auto& c = GetParam();
  EXPECT_EQ(error_of(verify(c.token(*this))), c.expected);
}

// For rows that sign a payload given as text, where the header must still be a valid one so that
// only the payload is at fault.
const json kRs256Header = {{"alg", "RS256"}, {"kid", "key-1"}, {"typ", "JWT"}};

// Expiry is checked twice. At 120 s past, decoding itself refuses the token; at 30 s past,
// decoding lets it through within its leeway and a stricter check answers `Token has expired`.
// That second check also refuses `exp` equal to now. The other times are the reverse: `iat` and
// `auth_time` may equal now, but one second later is refused.
INSTANTIATE_TEST_SUITE_P(
    Verifier, TokenFailures,
    ::testing::Values(
        TokenCase{"expired_beyond_leeway", [](TokenFailures& f) { return f.signer->mint(f.with("exp", f.t() - 120)); },
                  "Token validation failed: ExpiredSignature"},
        TokenCase{"expired_within_leeway", [](TokenFailures& f) { return f.signer->mint(f.with("exp", f.t() - 30)); },
                  "Token has expired"},
        TokenCase{"expires_now", [](TokenFailures& f) { return f.signer->mint(f.with("exp", f.t())); },
                  "Token has expired"},
        TokenCase{"issued_in_future", [](TokenFailures& f) { return f.signer->mint(f.with("iat", f.t() + 1)); },
                  "Token issued in the future"},
        TokenCase{"auth_time_in_future",
                  [](TokenFailures& f) { return f.signer->mint(f.with("auth_time", f.t() + 1)); },
                  "Auth time is in the future"},
        TokenCase{"issued_and_authenticated_now",
                  [](TokenFailures& f) {
                    json c = f.claims();
                    // The upper limit that is still accepted; the rows above show that now + 1 is
                    // not.
                    c["iat"] = f.t();
                    c["auth_time"] = f.t();
                    return f.signer->mint(c);
                  },
                  "ok"},
        TokenCase{"wrong_audience", [](TokenFailures& f) { return f.signer->mint(f.with("aud", "other-project")); },
                  "Token validation failed: InvalidAudience"},
        TokenCase{"wrong_issuer",
                  [](TokenFailures& f) { return f.signer->mint(f.with("iss", "https://issuer.test/other")); },
                  "Token validation failed: InvalidIssuer"},
        TokenCase{"missing_audience", [](TokenFailures& f) { return f.signer->mint(f.without("aud")); },
                  "Token validation failed: Missing required claim: aud"},
        TokenCase{"missing_expiry", [](TokenFailures& f) { return f.signer->mint(f.without("exp")); },
                  "Token validation failed: Missing required claim: exp"},
        TokenCase{"missing_issue_time", [](TokenFailures& f) { return f.signer->mint(f.without("iat")); },
                  "Token validation failed: JSON error: missing field `iat`"},
        TokenCase{"negative_auth_time", [](TokenFailures& f) { return f.signer->mint(f.with("auth_time", -5)); },
                  "Token validation failed: JSON error: invalid value: integer `-5`, expected u64"},
        TokenCase{"fractional_issue_time", [](TokenFailures& f) { return f.signer->mint(f.with("iat", 1.5)); },
                  "Token validation failed: JSON error: invalid type: floating point `1.5`, expected u64"},
        TokenCase{"subject_not_text", [](TokenFailures& f) { return f.signer->mint(f.with("sub", 7)); },
                  "Token validation failed: JSON error: invalid type: integer `7`, expected a string"},
        TokenCase{"repeated_subject",
                  [](TokenFailures& f) {
                    // A `json` object can't hold the same key twice, so the second `sub` is put
                    // into the text right after the opening brace. The signature covers the
                    // altered text, which leaves the duplicate as the only reason for refusal.
                    std::string payload = f.claims().dump();
                    payload.insert(1, R"("sub":"mallory",)");
                    return f.signer->sign_raw(kRs256Header.dump(), payload);
                  },
                  "Token validation failed: JSON error: duplicate field `sub`"},
        TokenCase{"other_user", [](TokenFailures& f) { return f.signer->mint(f.claims("bob")); },
                  "Token user ID mismatch: expected alice, got bob"},
        TokenCase{"unknown_key_id",
                  [](TokenFailures& f) {
                    // The signature is made with the real key, yet the token fails: the key is
                    // looked up by the id in the header, and only `key-1` is published.
                    return f.signer->sign_rs256({{"alg", "RS256"}, {"kid", "key-9"}}, f.claims());
                  },
                  "Public key not found for key ID: key-9"},
        TokenCase{"missing_key_id",
                  [](TokenFailures& f) {
                    return f.signer->sign_rs256({{"alg", "RS256"}}, f.claims());
                  },
                  "Missing key ID in token"},
        TokenCase{"bad_signature", [](TokenFailures& f) { return f.impostor->mint(f.claims()); },
                  "Token validation failed: InvalidSignature"},
        TokenCase{"payload_swapped",
                  [](TokenFailures& f) {
                    // Puts alice's payload between the header and signature of bob's token. `a`
                    // and the last dot bound the middle segment, its leading dot included. The
                    // payload names the expected user and its times are good, so only the
                    // signature check can catch the swap.
                    std::string good = f.signer->mint(f.claims());
                    std::string other = f.signer->mint(f.claims("bob"));
                    auto a = good.find('.');
                    auto b = other.find('.');
                    return other.substr(0, b) + good.substr(a, good.rfind('.') - a) + other.substr(other.rfind('.'));
                  },
                  "Token validation failed: InvalidSignature"},
        TokenCase{"algorithm_none",
                  [](TokenFailures& f) {
                    // Refused while the header is parsed, since `none` is not among the known
                    // algorithm names. HS256 in the next row is a known name, so it gets past the
                    // header and is refused later as the wrong algorithm.
                    return TokenSigner::unsigned_token({{"alg", "none"}, {"kid", "key-1"}}, f.claims());
                  },
                  "Invalid token header: JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, "
                  "`HS512`, `ES256`, `ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA`"},
        TokenCase{"algorithm_hs256",
                  [](TokenFailures& f) {
                    // signed with the public certificate as the HMAC secret (the classic confusion)
                    return TokenSigner::sign_hs256({{"alg", "HS256"}, {"kid", "key-1"}}, f.claims(),
                                                   f.signer->certificate_pem());
                  },
                  "Token validation failed: InvalidAlgorithm"},
        TokenCase{"not_three_segments", [](TokenFailures&) { return std::string("abc.def"); },
                  "Invalid token header: InvalidToken"},
        TokenCase{"four_segments", [](TokenFailures& f) { return f.signer->mint(f.claims()) + ".x"; },
                  "Invalid token header: InvalidToken"},
        TokenCase{"empty", [](TokenFailures&) { return std::string(); }, "Invalid token header: InvalidToken"},
        TokenCase{"header_not_base64url", [](TokenFailures&) { return std::string("e30=.e30.sig"); },
                  "Invalid token header: Base64 error: Invalid input"},
        TokenCase{"header_not_json", [](TokenFailures& f) { return f.signer->sign_raw("not json", f.claims().dump()); },
                  "Invalid token header: JSON error: [json.exception.parse_error.101] parse error at line 1, column 2: "
                  "syntax error while parsing value - invalid literal; last read: 'no'"},
        TokenCase{"header_without_alg",
                  [](TokenFailures& f) {
                    // Without `alg` the header is refused as a whole, before any key is looked up.
                    return f.signer->sign_rs256({{"kid", "key-1"}}, f.claims());
                  },
                  "Invalid token header: JSON error: missing field `alg`"},
        TokenCase{
            "payload_not_json", [](TokenFailures& f) { return f.signer->sign_raw(kRs256Header.dump(), "[1,2"); },
            "Token validation failed: JSON error: [json.exception.parse_error.101] parse error at line 1, column 5: "
            "syntax error while parsing array - unexpected end of input; expected ']'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifierTest, KeysAreCachedForUpToAnHour) {
  const std::string token = signer->mint(claims());
  // The server counts fetches across the whole suite, so the test works with differences from this
  // value.
  int before = server->public_key_fetches();
  ASSERT_TRUE(verify(token));
  ASSERT_TRUE(verify(signer->mint(claims())));
  EXPECT_EQ(server->public_key_fetches(), before + 1);

  // A key id missing from a fresh map causes no fetch.
  EXPECT_EQ(error_of(verify(signer->sign_rs256({{"alg", "RS256"}, {"kid", "new"}}, claims()))),
            "Public key not found for key ID: new");
  EXPECT_EQ(server->public_key_fetches(), before + 1);

  // The map is used up to an age of 3599 s and fetched again at 3600 s. Each step mints a new
  // token, because the first one would itself expire after an hour.
  clock->advance(3599s);
  ASSERT_TRUE(verify(signer->mint(claims())));
  EXPECT_EQ(server->public_key_fetches(), before + 1);
  clock->advance(1s);
  ASSERT_TRUE(verify(signer->mint(claims())));
  EXPECT_EQ(server->public_key_fetches(), before + 2);

  // A wall clock set back behind the fetch time counts as stale.
  clock->set_system_time(clock->system_now() - 10s);
  // The token is minted after the clock went back; an older one would now seem to be issued in the
  // future and fail for that reason.
  ASSERT_TRUE(verify(signer->mint(claims())));
  EXPECT_EQ(server->public_key_fetches(), before + 3);
}

TEST_F(VerifierTest, FailedFetchKeepsOldMapButNeverUsesIt) {
  ASSERT_TRUE(verify(signer->mint(claims())));
  // Exactly the age at which the map counts as stale, so the next call must fetch. The old map
  // holds the right key, yet the 503 is reported instead of falling back on it. The clock does not
  // move afterwards, so the final success shows that a failed fetch does not delay the next try.
  clock->advance(3600s);
  server->set_public_keys_reply(doubles::CannedReply{503, "down"});
  EXPECT_EQ(error_of(verify(signer->mint(claims()))), "Failed to fetch public keys: HTTP 503 Service Unavailable");
  EXPECT_EQ(error_of(verify(signer->mint(claims()))), "Failed to fetch public keys: HTTP 503 Service Unavailable");
  server->set_public_keys_reply(std::nullopt);
  EXPECT_EQ(error_of(verify(signer->mint(claims()))), "ok");
}

struct EndpointCase {
  const char* name;
  doubles::CannedReply reply;
  std::string expected;
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class EndpointFailures : public VerifierTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointFailures, MessageIsExact) {
  // The verifier is new and has no keys yet, so the first call must fetch and meets this reply.
  server->set_public_keys_reply(GetParam().reply);
  EXPECT_EQ(error_of(verify(signer->mint(claims()))), GetParam().expected);
}

// The body must be one JSON object of strings and nothing more: in the trailing garbage row the
// object ends at column 14 and the stray `x` is column 16. The bad certificate passes as JSON and
// fails only when a key is made from it. A status without a standard reason phrase, such as 599,
// gets a placeholder in the message.
INSTANTIATE_TEST_SUITE_P(
    Verifier, EndpointFailures,
    ::testing::Values(
        EndpointCase{"not_found", {404, "{}"}, "Failed to fetch public keys: HTTP 404 Not Found"},
        EndpointCase{"unknown_status", {599, "{}"}, "Failed to fetch public keys: HTTP 599 <unknown status code>"},
        EndpointCase{"not_json",
                     {200, "<html>"},
                     "error decoding response body: [json.exception.parse_error.101] parse error at line 1, column "
                     "1: syntax error while parsing value - invalid literal; last read: '<'"},
        EndpointCase{
            "not_an_object", {200, "[]"}, "error decoding response body: invalid type: sequence, expected a map"},
        EndpointCase{"value_not_text",
                     {200, R"({"key-1": 5})"},
                     "error decoding response body: invalid type: integer `5`, expected a string"},
        EndpointCase{"trailing_garbage",
                     {200, R"({"key-1": "x"} x)"},
                     "error decoding response body: [json.exception.parse_error.101] parse error at line 1, column "
                     "16: syntax error while parsing value - invalid literal; last read: '\"x\"} x'; expected end "
                     "of input"},
        EndpointCase{"unusable_certificate",
                     {200, R"({"key-1": "not a certificate"})"},
                     "Failed to create decoding key: InvalidKeyFormat"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifierTest, UnreachableOrUntrustedEndpoint) {
  // A port that nobody listens on: the system's choice for a listener that is closed at once.
  std::uint16_t port = 0;
  {
    // The inner block closes the listener before the port is used, so that a connection to it is
    // refused.
    auto listener = platform::loopback::TcpListener::open();
    ASSERT_TRUE(listener) << listener.error().text;
    port = listener->port();
  }
  Settings closed = settings();
  closed.public_keys_url = "https://127.0.0.1:" + std::to_string(port) + "/keys";
  Verifier unreachable(closed, clock);
  auto refused = unreachable.verify_id_token(signer->mint(claims()), "alice");
  ASSERT_FALSE(refused);
  // What follows the prefix is the transport's description of the failure, which is not the same
  // everywhere, so it is left out of the comparison.
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + closed.public_keys_url + "): "))
      << refused.error();

  Settings untrusted = settings();
  untrusted.ca_file.clear();  // the system's authorities do not know the test CA
  Verifier strict(untrusted, clock);
  // The server is up and the token is good here, so what fails is the TLS handshake. It is
  // reported with the same prefix as a refused connection.
  auto tls = strict.verify_id_token(signer->mint(claims()), "alice");
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().starts_with("error sending request for url (")) << tls.error();
}

TEST_F(VerifierTest, ThirtyAttemptsPerUserInFiveMinutes) {
  log::ScopedCapture capture;
  // Attempts that fail later use the allowance as well as good ones.
  ASSERT_TRUE(verify(signer->mint(claims())));
  // Counted for alice, the user passed in, although the token belongs to bob.
  EXPECT_FALSE(verify(signer->mint(claims("bob"))));
  // Starts at 2 because two attempts are already used; 28 more make 30. The 31st is refused even
  // with a valid token, so the limit is checked before the token is.
  for (int i = 2; i < 30; ++i) ASSERT_EQ(error_of(verify("x")), "Invalid token header: InvalidToken") << i;
  const std::string refused = "Rate limit exceeded: Too many authentication attempts";
  EXPECT_EQ(error_of(verify(signer->mint(claims()))), refused);
  EXPECT_EQ(error_of(verify("x")), refused);
  EXPECT_EQ(error_of(verify("x", "")), "Invalid token header: InvalidToken");  // another key, even empty

  auto records = capture.sink().records();
  // `back()` on an empty list is undefined, so the test must stop here if nothing was logged.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, "quillharbor_app_lib::firebase_auth");
  EXPECT_EQ(records.back().message,
            "SECURITY: Rate limit exceeded for token verification - user attempted 30 times in last 5 minutes");

  // The window ends at 301 s and not at 300 s: 300.9 s is still refused, and 100 ms more opens a
  // new one.
  clock->advance(300900ms);  // 300.9 s: still the old window
  EXPECT_EQ(error_of(verify("x")), refused);
  clock->advance(100ms);  // 301 s: a new window, counted as its first attempt
  EXPECT_EQ(error_of(verify(signer->mint(claims()))), "ok");
}

TEST_F(VerifierTest, LimiterCleanupAboveOneHundredEntries) {
  // Even a malformed token leaves an entry for its user, so this makes 100 entries of the same
  // age.
  for (int i = 0; i < 100; ++i) (void)verify("x", "user" + std::to_string(i));
  clock->advance(599s);
  (void)verify("x", "young");
  // With `young` there are more than 100 entries and a cleanup may run, but the oldest are 599 s
  // old and are kept.
  EXPECT_EQ(verifier->limiter_entries(), 101u);  // nothing is 600 s old yet
  clock->advance(1s);
  (void)verify("x", "another");
  // One second later the first 100 reach 600 s and are dropped. What remains is `young`, 1 s old,
  // and `another`, just added.
  EXPECT_EQ(verifier->limiter_entries(), 2u);
}

TEST_F(VerifierTest, TokensNeverReachTheLog) {
  log::ScopedCapture capture;
  const std::string token = signer->mint(claims());
  (void)verify(token);
  (void)verify(token, "bob");
  (void)verify(impostor->mint(claims()));
  for (const auto& record : capture.sink().records()) {
    // Looks for the signature, the part after the last dot; the next line looks for the header,
    // the part before the first. Searching by segment also catches a message that holds only a
    // piece of the token.
    EXPECT_EQ(record.message.find(token.substr(token.rfind('.') + 1)), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(token.substr(0, token.find('.'))), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace qh::firebase_auth
