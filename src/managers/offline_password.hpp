#pragma once

// The offline password: its verifier on disk ("users/<id>/offline_password.json"), its strength
// rules, Argon2id hashing in the PHC string form, and the in-memory set of users whose password is
// unlocked in this process (with the password itself, needed as the salt of the "v2:" key).
//
// Locks, outermost first:
//   1. the per-user guard (`exclusive_user_guard` / `shared_user_guard`): offline-password commands
//      of one user hold it exclusively for their whole run, so two of them never interleave; note
//      writes and listings hold it shared, so a password change never races a note being written
//      under the old password;
//   2. the reader-writer lock over the unlocked list, held only for the copy or swap of a record
//      (never across hashing, I/O or another lock).

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/shared_mutex.hpp"

namespace qh {

inline constexpr std::size_t OFFLINE_PASSWORD_MIN_LENGTH = 8;
inline constexpr std::size_t OFFLINE_PASSWORD_SALT_LEN = 32;
inline constexpr std::string_view OFFLINE_PASSWORD_FILE = "offline_password.json";

// Password bytes exactly as typed (UTF-8); wiped when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view text) : bytes_(text) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::string_view view() const { return bytes_; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }
  bool operator==(const SecretBytes& other) const = default;

 private:
  std::string bytes_;
};

struct OfflinePasswordConfig {
  std::string password_hash;  // PHC string
  std::array<std::uint8_t, OFFLINE_PASSWORD_SALT_LEN> password_salt{};
  std::int64_t created_at = 0;  // Unix seconds

  bool operator==(const OfflinePasswordConfig&) const = default;
};

struct OfflinePasswordStatus {
  bool is_set = false;
  bool is_unlocked = false;
};

struct UnlockedSession {
  std::string user_id;
  SecretBytes password;
};

class OfflinePasswordManager {
 public:
  OfflinePasswordManager() = default;

  bool is_unlocked(std::string_view user_id) const;
  std::optional<SecretBytes> unlocked_password(std::string_view user_id) const;
  // Verifies `password` against the configuration's PHC string, then records the user as unlocked.
  Status unlock(std::string_view user_id, std::string_view password, const OfflinePasswordConfig& config);
  void lock(std::string_view user_id);
  void lock_all();

  static Result<OfflinePasswordConfig> create_config(std::string_view password);
  static Status validate_password_strength(std::string_view password);
  static std::array<std::uint8_t, OFFLINE_PASSWORD_SALT_LEN> generate_salt();
  static Result<std::string> hash_password(std::string_view password, std::span<const std::uint8_t> salt);
  // "Failed to parse hash: ..." or "Invalid password" on failure.
  static Status verify_password(std::string_view password, std::string_view phc);

  // Per-user guard (see the lock order above).
  std::unique_lock<SharedMutex> exclusive_user_guard(std::string_view user_id);
  std::shared_lock<SharedMutex> shared_user_guard(std::string_view user_id);

 private:
  std::shared_ptr<SharedMutex> guard_for(std::string_view user_id);

  mutable SharedMutex sessions_lock_;
  std::vector<UnlockedSession> sessions_;

  std::mutex guards_lock_;
  std::map<std::string, std::shared_ptr<SharedMutex>, std::less<>> guards_;
};

namespace offline_password {

// The application data directory as the shell resolved it (or its resolver's error).
using AppDataDir = Result<std::filesystem::path>;

Result<std::filesystem::path> password_config_path(const AppDataDir& app_data_dir, std::string_view user_id);
Result<std::optional<OfflinePasswordConfig>> load_password_config(const AppDataDir& app_data_dir,
                                                                  std::string_view user_id);
Status save_password_config(const AppDataDir& app_data_dir, std::string_view user_id,
                            const std::optional<OfflinePasswordConfig>& config);

// The verifier in force before a password change, kept beside the current one
// ("offline_password.json.previous") until the change has been committed.
Result<std::optional<OfflinePasswordConfig>> load_previous_password_config(const AppDataDir& app_data_dir,
                                                                           std::string_view user_id);
Status save_previous_password_config(const AppDataDir& app_data_dir, std::string_view user_id,
                                     const OfflinePasswordConfig& config);
Status remove_previous_password_config(const AppDataDir& app_data_dir, std::string_view user_id);

// The file's exact text for a configuration or null.
std::string serialize_storage(const std::optional<OfflinePasswordConfig>& config);
// Reads any JSON layout of the file; the error is the reader's description.
Result<std::optional<OfflinePasswordConfig>> parse_storage(std::string_view text);

std::string status_json(const OfflinePasswordStatus& status);

}  // namespace offline_password
}  // namespace qh
