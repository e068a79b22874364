#pragma once

// The local notes database: one SQLite file per user ("users/<id>/local_scribes.db", table
// `local_scribes`) whose titles and contents are stored as "v1:"/"v2:" values. Every operation
// opens the file, makes sure the table exists, turns leftover plain values into "v1:" values, does
// its work and closes the file again; the manager keeps no connection, key or list.
//
// Every operation holds the user's guard of the `OfflinePasswordManager` shared (see the lock order
// there), so a password change re-encrypting the user's notes never races a note being written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/shared_mutex.hpp"
#include "managers/offline_password.hpp"

namespace qh::crypto {
class ValueOpener;
}  // namespace qh::crypto

namespace qh {

inline constexpr std::string_view LOCAL_SCRIBES_DB_FILE = "local_scribes.db";
inline constexpr std::string_view LOCKED_PLACEHOLDER = "[\xF0\x9F\x94\x92 Locked - password required]";
inline constexpr std::string_view FAILED_PLACEHOLDER = "[Decryption failed]";
// Shown when the device master key cannot be had (no credential store, or its entry is gone): no
// password opens such a note, so the page must not offer to unlock it.
inline constexpr std::string_view KEY_MISSING_PLACEHOLDER = "[Device key missing]";

enum class DecryptStatus : std::uint8_t { decrypted = 0, locked = 1, failed = 2, key_missing = 3 };
std::string_view to_string(DecryptStatus status);

struct LocalScribe {
  std::int64_t id = 0;
  std::int64_t created = 0;
  std::string title;
  std::string content;
  std::optional<std::string> template_name;
  DecryptStatus decrypt_status = DecryptStatus::decrypted;
};

// {"id", "created", "title", "content", "template_name", "decrypt_status"} in this order.
ojson to_json(const LocalScribe& scribe);

struct DecryptedField {
  std::string text;
  DecryptStatus status;
};

// The outcome of reading one stored value (placeholders for values that cannot be read).
DecryptedField decrypt_scribe_field(std::string_view stored, std::string_view user_id,
                                    const std::optional<SecretBytes>& password);
// The same with the keys of a listing's opener (the owner is the opener's).
DecryptedField decrypt_scribe_field(std::string_view stored, crypto::ValueOpener& opener,
                                    const std::optional<SecretBytes>& password);

class LocalScribesManager {
 public:
  using UserGuard = std::unique_lock<SharedMutex>;

  // Creates "users" under the application data directory.
  static Result<std::shared_ptr<LocalScribesManager>> create(const Result<std::filesystem::path>& app_data_dir,
                                                             std::shared_ptr<OfflinePasswordManager> passwords);

  Result<std::vector<LocalScribe>> get_all(std::string_view user_id);
  Result<std::int64_t> add(std::string_view user_id, std::string_view title, std::string_view content,
                           const std::optional<std::string>& template_name);
  Status update(std::string_view user_id, std::int64_t id, std::string_view title, std::string_view content);
  // Deletes the note with this id; succeeds also when there is none.
  Status delete_scribe(std::string_view user_id, std::int64_t id);
  Result<bool> delete_matching(std::string_view user_id, std::int64_t id, std::int64_t created);
  Status delete_all(std::string_view user_id);
  // The same for a caller that already holds the user's guard exclusively.
  Status delete_all(std::string_view user_id, const UserGuard& held);

  // Re-encrypts every "v2:" value of the user (also wrapped ones) that reads with `old_password`
  // under `new_password`, in one transaction. `before_commit` runs inside the transaction (the
  // caller saves the new verifier there); when it fails, the transaction is rolled back. When the
  // commit itself fails, `after_failed_commit` runs (the caller puts the old verifier back). The
  // caller holds the user's guard exclusively. Values that do not read with the old password stay.
  // `new_verifier` (the new PHC string) is recorded in the same transaction, so that after a crash
  // `committed_password_switch` tells whether the re-encryption was committed.
  Status reencrypt_password_values(std::string_view user_id, const SecretBytes& old_password,
                                   const SecretBytes& new_password, std::string_view new_verifier,
                                   const std::function<Status()>& before_commit,
                                   const std::function<void()>& after_failed_commit, const UserGuard& held);
  // Changes the user's offline password so that a crash at any point leaves a verifier that opens
  // the stored notes: the previous verifier is kept beside the current one, the notes are
  // re-encrypted in one transaction that also records the new verifier, the new verifier file is
  // written just before the commit, and the previous one is dropped after it.
  // `stop_at` (tests) ends the change at a step as a crash would, leaving everything as it is.
  enum class PasswordSwitchStep { PreviousKept, VerifierWritten, Committed };
  Status change_password(const Result<std::filesystem::path>& app_data_dir, std::string_view user_id,
                         const SecretBytes& old_password, const SecretBytes& new_password,
                         const OfflinePasswordConfig& old_config, const OfflinePasswordConfig& new_config,
                         const UserGuard& held, const std::function<bool(PasswordSwitchStep)>& stop_at = {});
  // Completes a change that was interrupted: when a previous verifier is still kept, the one that
  // the stored notes follow (per the database's record) stays in force. Call with the user's
  // guard held, before reading the verifier.
  static Status finish_password_switch(const Result<std::filesystem::path>& app_data_dir, std::string_view user_id);

  // Whether any user's notes database under the application data directory holds an encrypted
  // value (read only; nothing is created).
  static Result<bool> any_encrypted_values(const std::filesystem::path& app_data_dir);

  // Path of the user's database; creates the user's folder. "Invalid user ID" for a bad id.
  Result<std::filesystem::path> user_db_path(std::string_view user_id) const;

  const std::filesystem::path& users_dir() const { return users_dir_; }

  // A note that must not be lost while it cannot be saved yet (a recovery note while the keyring
  // is locked, or at exit): kept as a private file in the user's folder ("pending_notes"), plain
  // like the recording's audio on disk, and overwritten before it is deleted. `keep_pending`
  // writes it and reserves it for the caller, who then calls `save_pending`: that adds the note
  // and deletes the file, or leaves the file for `get_all`, which saves every kept note of the user
  // before it lists (with its original creation time) and fails with the key's error while the
  // keyring is locked.
  struct PendingNote {
    std::filesystem::path file;
    std::string title;
    std::string content;
    std::int64_t created = 0;
  };
  Result<PendingNote> keep_pending(std::string_view user_id, std::string_view title, std::string_view content);
  Result<std::int64_t> save_pending(std::string_view user_id, const PendingNote& note);
  std::filesystem::path pending_dir(std::string_view user_id) const;

 private:
  Result<std::int64_t> insert(std::string_view user_id, std::string_view title, std::string_view content,
                              const std::optional<std::string>& template_name, std::int64_t created);
  Status save_kept_notes(std::string_view user_id);

  LocalScribesManager(std::filesystem::path users_dir, std::shared_ptr<OfflinePasswordManager> passwords);

  Status delete_all_unguarded(std::string_view user_id);

  std::filesystem::path users_dir_;
  std::shared_ptr<OfflinePasswordManager> passwords_;
  std::mutex pending_mutex_;
  std::set<std::filesystem::path> pending_reserved_;  // kept notes a caller is saving now
};

}  // namespace qh
