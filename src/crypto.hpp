#pragma once

// Field encryption of stored note values, the device master key and secure file deletion.
//
// Stored value: "v1:" or "v2:", base64 of a fresh 12-byte nonce, ":", base64 of the AES-256-GCM
// ciphertext followed by its 16-byte tag (standard alphabet, padded). "v1:" values are keyed by the
// local key (HKDF of the master key and the owner's user id); "v2:" values by the offline key,
// which also depends on the user's offline password.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qh::platform {
class CredentialStore;
class DataProtection;
}  // namespace qh::platform

namespace qh::crypto {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;

using Key = std::array<std::uint8_t, KEY_LEN>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view LOCAL_INFO_PREFIX = "quillharbor_local_";
inline constexpr std::string_view OFFLINE_INFO_PREFIX = "quillharbor_offline_";

// ---- secure random source -------------------------------------------------------------------

// Fills `out` from the operating system's secure random source (getrandom). Never falls back.
Status fill_random(std::span<std::uint8_t> out);

// ---- strict base64 (RFC 4648 standard alphabet, "=" padding) ---------------------------------

std::string base64_encode(std::span<const std::uint8_t> data);
// Requires canonical padding and clear trailing bits; the error describes the fault.
Result<Bytes> base64_decode(std::string_view text);

// ---- keys ----------------------------------------------------------------------------------

Key derive_local_key(const Key& master_key, std::string_view context);
Key derive_offline_key(const Key& master_key, std::string_view context, std::span<const std::uint8_t> password);

// ---- stored values -------------------------------------------------------------------------

Result<std::string> encrypt_v1(std::string_view plaintext, std::string_view context);
Result<std::string> decrypt_v1(std::string_view stored, std::string_view context);
Result<std::string> encrypt_v2(std::string_view plaintext, std::string_view context,
                               std::span<const std::uint8_t> password);
Result<std::string> decrypt_v2(std::string_view stored, std::string_view context,
                               std::span<const std::uint8_t> password);

// Opens many values of one owner (`context`) with the same results and error texts as the two
// functions above, fetching the master key once, deriving each key once and reusing one cipher
// context. Keys are wiped when the opener goes. Not for use by several threads at once.
class ValueOpener {
 public:
  explicit ValueOpener(std::string_view context);
  ~ValueOpener();
  ValueOpener(const ValueOpener&) = delete;
  ValueOpener& operator=(const ValueOpener&) = delete;

  Result<std::string> decrypt_v1(std::string_view stored);
  Result<std::string> decrypt_v2(std::string_view stored, std::span<const std::uint8_t> password);

  // Whether the device master key can be had, asked of the source once for the opener's life; the
  // error is the source's (for example the key is missing from the credential store).
  Status master_key_status();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- master key ----------------------------------------------------------------------------

inline constexpr std::string_view KEYCHAIN_SERVICE = "Quillharbor";
inline constexpr std::string_view KEYCHAIN_ACCOUNT = "local_encryption_master_key";
inline constexpr std::string_view MASTER_KEY_FILE_NAME = "quillharbor_master_key";
inline constexpr std::string_view FILE_CACHE_SWITCH = "QH_ALLOW_MASTER_KEY_FILE_CACHE";
// The answer while the credential store waits for the user to unlock it (or after its unlock
// prompt was dismissed). Nothing is created or changed in that case.
inline constexpr std::string_view KEYRING_LOCKED =
    "The system keyring is locked: unlock it when it asks for its password, then try again.";
inline constexpr std::string_view KEY_WAIT_ENDED = "The program is ending before the system keyring was unlocked.";

// Where the value operations take the master key from.
class MasterKeySource {
 public:
  virtual ~MasterKeySource() = default;
  virtual Result<Key> get_master_key() = 0;
  // Answers every request still waiting for the key (the program is ending).
  virtual void end_waits() {}
};

// Installs the process-wide source used by `get_master_key` (start-up does this once; tests install
// their own). Returns the previous one.
std::shared_ptr<MasterKeySource> set_master_key_source(std::shared_ptr<MasterKeySource> source);

// The one source of the device's master key for the value operations above.
Result<Key> get_master_key();
// At exit: every request still waiting for the key (on an unlock prompt left standing) is told
// `KEY_WAIT_ENDED`. The credential store's own call is left to end with the process: ending
// libsecret's call to a standing prompt trips its "error != NULL" assertion and never returns.
void end_master_key_waits();

// The master key kept in the credential store (service "Quillharbor", account
// "local_encryption_master_key") with an optional protected backup file. Once read, the key is held
// for the life of this object and never replaced. The backup file exists only where the platform can
// protect it (Windows Data Protection); without a `DataProtection` backend the file cache is off and
// the key is never written to disk.
//
// The credential store is only ever asked on a retrieval thread of its own: a locked keyring may
// hold a read for as long as its unlock prompt stands. Every caller that finds no key yet waits for
// the one retrieval under way (so the user sees one prompt however many requests wait), at most
// `wait` (`main_thread_wait` on the main thread, which must keep answering), and is then told
// `KEYRING_LOCKED`; the retrieval goes on and its key serves every later call.
class MasterKeyStore final : public MasterKeySource {
 public:
  struct Options {
    std::shared_ptr<platform::CredentialStore> store;
    std::shared_ptr<platform::DataProtection> protector;  // null: no file backup on this platform
    std::string app_identifier;                           // folder of the backup file
    // Environment lookup (injectable for tests); null uses the process environment.
    std::function<std::optional<std::string>(const char*)> getenv;
    // Whether stored notes already hold encrypted values (for example
    // `LocalScribesManager::any_encrypted_values` of the data directory). When they do, a missing
    // key is not replaced by a new one: that would make every stored note unreadable.
    std::function<Result<bool>()> encrypted_values_exist;
    // Whether the caller is the program's main thread (null: never).
    std::function<bool()> on_main_thread;
    std::chrono::milliseconds wait{std::chrono::seconds(60)};
    std::chrono::milliseconds main_thread_wait{std::chrono::milliseconds(500)};
  };

  explicit MasterKeyStore(Options options);
  ~MasterKeyStore() override;
  MasterKeyStore(const MasterKeyStore&) = delete;
  MasterKeyStore& operator=(const MasterKeyStore&) = delete;

  Result<Key> get_master_key() override;
  void end_waits() override;
  // How many callers wait for the retrieval under way (0 when none is under way).
  int callers_waiting();

  std::filesystem::path master_key_cache_path() const;
  bool master_key_file_cache_enabled() const;
  Result<Key> read_master_key_cache() const;
  Status write_master_key_cache(const Key& key) const;

 private:
  std::optional<std::string> env(const char* name) const;
  Result<Key> slow_path();
  void cache(const Key& key);

  struct Retrieval;
  // The retrieval under way, started when none is; takes over the key of one that has ended well.
  std::shared_ptr<Retrieval> join_retrieval();

  Options options_;
  std::mutex retrieval_lock_;
  std::shared_ptr<Retrieval> retrieval_;  // under retrieval_lock_
  std::atomic<bool> cached_{false};
  Key key_{};
};

// ---- secure deletion -----------------------------------------------------------------------

inline constexpr std::uint64_t SECURE_DELETE_MAX_BYTES = 52'428'800;  // 50 MiB
inline constexpr std::size_t SECURE_DELETE_CHUNK = 8'192;

// Overwrites a regular file once with random bytes (in pieces of at most 8 KiB), flushes it and
// deletes it. A missing path is a success. Links and anything but regular files are refused and left
// alone. Files over 50 MiB are deleted without overwriting.
Status secure_delete_file(const std::filesystem::path& path);

}  // namespace qh::crypto
