#pragma once
// Verification of the identity provider's ID tokens: RS256 JSON Web Tokens checked against the
// provider's published signing certificates, with an attempt limit per user and a one-hour cache
// of the certificates.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace qh::firebase_auth {

struct Settings {
  std::string project_id;       // FIREBASE_PROJECT_ID: the required audience
  std::string issuer_prefix;    // FIREBASE_ISSUER_PREFIX: the issuer is this prefix + project id
  std::string public_keys_url;  // FIREBASE_PUBLIC_KEYS_URL: key id -> PEM certificate
  std::string ca_file;          // empty = the system's trusted authorities

  static Settings from_build();
};

struct FirebaseClaims {
  std::string aud;
  std::string iss;
  std::string sub;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  std::uint64_t auth_time = 0;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
};

// One verifier owns the attempt limiter and the certificate cache. The process uses one (see
// `verify_id_token`); tests make their own with their own settings and clock.
class Verifier {
 public:
  static constexpr std::uint32_t kMaxAttempts = 30;
  static constexpr std::uint64_t kWindowSecs = 300;
  static constexpr std::uint64_t kCleanupAgeSecs = 600;
  static constexpr std::size_t kCleanupThreshold = 100;
  static constexpr std::uint64_t kCacheMaxAgeSecs = 3599;
  static constexpr std::uint64_t kLeewaySecs = 60;

  Verifier(Settings settings, std::shared_ptr<Clock> clock);

  // Success, or the message of the first check that failed.
  Result<void> verify_id_token(const std::string& id_token, const std::string& expected_user_id);

  const Settings& settings() const { return settings_; }
  std::size_t limiter_entries() const;

 private:
  struct WindowEntry {
    std::uint32_t count = 0;
    Clock::steady_time window_start;
  };
  using KeyMap = std::map<std::string, std::string>;

  Result<void> check_attempt_limit(const std::string& user_id);
  Result<KeyMap> public_keys();
  std::uint64_t unix_now() const;

  Settings settings_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex limiter_mutex_;  // AUTH_RATE_LIMITER
  std::unordered_map<std::string, WindowEntry> limiter_;

  std::mutex cache_mutex_;  // PUBLIC_KEY_CACHE
  std::optional<KeyMap> keys_;
  std::uint64_t fetched_at_ = 0;
};

// The process-wide verifier: build settings, system clock, created on first use.
Verifier& process_verifier();

// Verifies with the process-wide verifier.
Result<void> verify_id_token(const std::string& id_token, const std::string& expected_user_id);

}  // namespace qh::firebase_auth
