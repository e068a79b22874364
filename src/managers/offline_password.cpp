/*
 * Creates, checks and stores a verifier for each user's offline password, and keeps the passwords
 * of unlocked users in memory. A new password passes the strength rules, gets a random salt and is
 * hashed into a configuration, which the storage functions write as JSON in the user's directory.
 * Unlocking checks a password against such a configuration and keeps it in sessions_ until the
 * user is locked. The manager does no file work and does not take the per-user guard itself, so
 * callers load the configuration and hold the guard around the whole sequence.
 */
#include "managers/offline_password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/clock.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/private_file.hpp"
#include "crypto.hpp"
#include "managers/user_dir.hpp"

namespace qh {

// ---- SecretBytes ------------------------------------------------------------------------

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // Without this test, self-assignment would wipe the bytes and then copy the zeros. The wipe
  // comes before the assignment because the string may free or reuse its old buffer, after which
  // the old password could no longer be reached.
  if (this != &other) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // As in copy assignment, the old bytes are wiped while this object still owns them, and
  // self-assignment must not reach the wipe.
  if (this != &other) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// released.
SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// ---- hashing parameters -----------------------------------------------------------------

namespace {

// These costs are written into each PHC string, and verify_password uses the ones it finds there.
// Changing them therefore affects new hashes only, and stored ones still verify. The memory cost
// is 19456 KiB, which is 19 MiB.
constexpr std::uint32_t ARGON2_MEMORY_KIB = 19456;
constexpr std::uint32_t ARGON2_PASSES = 2;
constexpr std::uint32_t ARGON2_LANES = 1;
constexpr std::size_t ARGON2_OUTPUT_LEN = 32;

// Syntax of a PHC string: "$<id>[$v=<n>][$<k>=<v>(,<k>=<v>)*][$<salt>[$<hash>]]".
Status check_phc_syntax(std::string_view phc) {
  if (phc.empty() || phc[0] != '$') return Err("password hash string missing field");
  std::vector<std::string_view> fields;
  // Starts after the leading '$', so fields[0] is the algorithm id.
  // "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA" gives five fields. At least one field is pushed
  // even for a lone "$", whose empty id is then refused.
  std::size_t start = 1;
  while (true) {
    const auto pos = phc.find('$', start);
    fields.push_back(phc.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  const auto& id = fields[0];
  if (id.empty() || id.size() > 32) return Err("password hash string invalid");
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return Err("password hash string invalid");
  }
  // No '=' padding is accepted here. This lets the check for '=' further down tell a parameter
  // field from a salt.
  auto b64_ok = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '.';
    });
  };
  // Walks the optional fields in their fixed order. i moves on only past a field that was
  // recognised, so a string without a version goes straight to its parameters.
  std::size_t i = 1;
  if (i < fields.size() && fields[i].starts_with("v=")) {
    const auto digits = fields[i].substr(2);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Err("invalid version");
    }
    ++i;
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view params = fields[i];
    std::size_t p = 0;
    // The <= matters for a trailing comma: in "m=1," p becomes 4, equal to the size, and the empty
    // last pair is still examined and refused. With < the loop would end and accept it.
    while (p <= params.size()) {
      const auto comma = params.find(',', p);
      const auto pair = params.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size()) return Err("invalid parameter");
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
    ++i;
  }
  if (i < fields.size()) {
    if (!b64_ok(fields[i])) return Err("salt invalid");
    ++i;
  }
  if (i < fields.size()) {
    if (!b64_ok(fields[i])) return Err("invalid Base64 encoding");
    ++i;
  }
  // A field left over after the hash, or after an earlier field that took its place, makes the
  // string invalid.
  if (i != fields.size()) return Err("password hash string invalid");
  return {};
}

}  // namespace

// ---- manager ----------------------------------------------------------------------------

bool OfflinePasswordManager::is_unlocked(std::string_view user_id) const {
  std::shared_lock lock(sessions_lock_);
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s.user_id == user_id; });
}

std::optional<SecretBytes> OfflinePasswordManager::unlocked_password(std::string_view user_id) const {
  std::shared_lock lock(sessions_lock_);
  for (const auto& s : sessions_) {
    // The copy is made under the lock, so the caller's password stays valid even if the user is
    // locked right afterwards.
    if (s.user_id == user_id) return s.password;
  }
  return std::nullopt;
}

Status OfflinePasswordManager::unlock(std::string_view user_id, std::string_view password,
                                      const OfflinePasswordConfig& config) {
  // Runs before the lock is taken because Argon2 is slow by design and would hold up every reader
  // of the list. A wrong password returns here, leaving an earlier unlocked session as it was.
  QH_TRY_STATUS(verify_password(password, config.password_hash));
  UnlockedSession fresh{std::string(user_id), SecretBytes(password)};
  std::unique_lock lock(sessions_lock_);
  // Dropping the old entry first keeps at most one session per user, so the first match in
  // unlocked_password is the current password.
  std::erase_if(sessions_, [&](const auto& s) { return s.user_id == user_id; });
  sessions_.push_back(std::move(fresh));
  return {};
}

void OfflinePasswordManager::lock(std::string_view user_id) {
  std::unique_lock lock(sessions_lock_);
  // The erase closes gaps by move assignment and destroys the tail, and both wipe the password
  // they drop. A user who is not unlocked is simply not found.
  std::erase_if(sessions_, [&](const auto& s) { return s.user_id == user_id; });
}

void OfflinePasswordManager::lock_all() {
  std::unique_lock lock(sessions_lock_);
  sessions_.clear();
}

// Length is counted in code points, not bytes: "pässwö1!" takes 10 bytes but counts as 8
// characters, just enough. The rules apply when a password is created; unlock does not repeat
// them, so tightening them locks nobody out.
Status OfflinePasswordManager::validate_password_strength(std::string_view password) {
  std::size_t count = 0;
  bool has_number = false, has_symbol = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it read, malformed or not, so the loop always advances.
    // Malformed input gives a negative c.
    U8_NEXT(s, i, length, c);
    ++count;
    if (c < 0) {  // not UTF-8: counts as a character that is neither letter, digit nor space
      has_symbol = true;
      continue;
    }
    const auto type = u_charType(c);
    // Covers more than 0 to 9, for example "½" and the Roman numeral "Ⅳ". Testing for a number
    // first matters for "½", which is neither alphabetic nor a space and would otherwise count as
    // a symbol. One character never meets both requirements.
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (numeric)
      has_number = true;
    else if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
      has_symbol = true;
  }
  if (count < OFFLINE_PASSWORD_MIN_LENGTH) {
    return Err("Password must be at least " + std::to_string(OFFLINE_PASSWORD_MIN_LENGTH) + " characters");
  }
  if (!has_number) return Err("Password must contain at least one number");
  if (!has_symbol) return Err("Password must contain at least one symbol");
  return {};
}

std::array<std::uint8_t, OFFLINE_PASSWORD_SALT_LEN> OfflinePasswordManager::generate_salt() {
  std::array<std::uint8_t, OFFLINE_PASSWORD_SALT_LEN> salt{};
  if (!crypto::fill_random(salt)) std::abort();  // never hash with a salt that is not random
  return salt;
}

Result<std::string> OfflinePasswordManager::hash_password(std::string_view password,
                                                          std::span<const std::uint8_t> salt) {
  // Callers may pass a salt other than the 32 bytes from generate_salt, so the length is checked
  // here. The lower bound is the Argon2 library's own.
  if (salt.size() < ARGON2_MIN_SALT_LENGTH || salt.size() > 64) {
    return Err("Failed to encode salt: salt length invalid");
  }
  const std::size_t encoded_len =
      argon2_encodedlen(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, static_cast<std::uint32_t>(salt.size()),
                        ARGON2_OUTPUT_LEN, Argon2_id);
  std::string encoded(encoded_len, '\0');
  const int rc = argon2id_hash_encoded(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, password.data(), password.size(),
                                       salt.data(), salt.size(), ARGON2_OUTPUT_LEN, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return Err(std::string("Failed to hash password: ") + argon2_error_message(rc));
  // encoded_len includes the terminating zero. Left in, it would become part of the stored string,
  // and check_phc_syntax would refuse it as a hash character.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

Status OfflinePasswordManager::verify_password(std::string_view password, std::string_view phc) {
  // Checked before the algorithm is looked at, so a damaged string is reported as a parse failure
  // and not as a wrong password.
  if (auto syntax = check_phc_syntax(phc); !syntax) return Err("Failed to parse hash: " + syntax.error());
  argon2_type type;
  // The closing '$' is part of each prefix. Without it "$argon2i" would also match an "$argon2id$"
  // string.
  if (phc.starts_with("$argon2id$"))
    type = Argon2_id;
  else if (phc.starts_with("$argon2i$"))
    type = Argon2_i;
  else if (phc.starts_with("$argon2d$"))
    type = Argon2_d;
  else
    return Err("Invalid password");  // a well-formed string of another algorithm never matches
  // argon2_verify expects a zero-terminated string, which a string_view does not promise.
  const std::string encoded(phc);
  const int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), type);
  if (rc == ARGON2_OK) return {};
  // These codes mean that the stored string could not be read, so they get the same prefix as a
  // syntax failure.
  if (rc == ARGON2_DECODING_FAIL || rc == ARGON2_INCORRECT_TYPE || rc == ARGON2_DECODING_LENGTH_FAIL) {
    return Err(std::string("Failed to parse hash: ") + argon2_error_message(rc));
  }
  return Err("Invalid password");
}

Result<OfflinePasswordConfig> OfflinePasswordManager::create_config(std::string_view password) {
  // The strength check comes first, so a refused password costs no hashing.
  QH_TRY_STATUS(validate_password_strength(password));
  OfflinePasswordConfig config;
  // The salt is kept twice, in this field and inside the PHC string. Verification reads the one in
  // the PHC string.
  config.password_salt = generate_salt();
  config.password_hash = QH_TRY(hash_password(password, config.password_salt));
  config.created_at = SystemClock::instance().unix_seconds();
  return config;
}

// Lookup and creation happen under one lock, so two threads asking for a new user get the same
// mutex. guards_lock_ is released on return, before the caller waits on the user's mutex, so a
// long wait for one user does not block the others.
std::shared_ptr<SharedMutex> OfflinePasswordManager::guard_for(std::string_view user_id) {
  std::lock_guard lock(guards_lock_);
  auto it = guards_.find(user_id);
  if (it == guards_.end()) it = guards_.emplace(std::string(user_id), std::make_shared<SharedMutex>()).first;
  return it->second;
}

std::unique_lock<SharedMutex> OfflinePasswordManager::exclusive_user_guard(std::string_view user_id) {
  // Guards are never removed from the map, so the mutex outlives the lock.
  return std::unique_lock<SharedMutex>(*guard_for(user_id));
}

std::shared_lock<SharedMutex> OfflinePasswordManager::shared_user_guard(std::string_view user_id) {
  return std::shared_lock<SharedMutex>(*guard_for(user_id));
}

// ---- file -------------------------------------------------------------------------------

namespace offline_password {

namespace {
// On Linux, code 2 gives "No such file or directory (os error 2)".
std::string os_error(int e) { return std::generic_category().message(e) + " (os error " + std::to_string(e) + ")"; }
}  // namespace

// The id becomes a directory name, so it is checked before any path is built from it. Loading,
// saving and removing all come through here, which means that even a read makes sure the user's
// directory exists.
Result<std::filesystem::path> password_config_path(const AppDataDir& app_data_dir, std::string_view user_id) {
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  if (!app_data_dir) return Err("Failed to get app data dir: " + app_data_dir.error());
  const auto dir = *app_data_dir / std::string(user_dir::USERS_DIR) / std::string(user_id);
  if (auto made = user_dir::ensure_private_dir(dir); !made) return Err("Failed to create user dir: " + made.error());
  return dir / std::string(OFFLINE_PASSWORD_FILE);
}

// Assembled by hand to fix the layout, with one salt byte per line. The hash still goes through
// the JSON writer so that it is quoted and escaped correctly.
std::string serialize_storage(const std::optional<OfflinePasswordConfig>& config) {
  if (!config) return "{\n  \"config\": null\n}";
  std::string out = "{\n  \"config\": {\n    \"password_hash\": ";
  out += json(config->password_hash).dump();
  out += ",\n    \"password_salt\": [\n";
  for (std::size_t i = 0; i < config->password_salt.size(); ++i) {
    out += "      " + std::to_string(config->password_salt[i]);
    out += i + 1 < config->password_salt.size() ? ",\n" : "\n";
  }
  out += "    ],\n    \"created_at\": " + std::to_string(config->created_at) + "\n  }\n}";
  return out;
}

Result<std::optional<OfflinePasswordConfig>> parse_storage(std::string_view text) {
  // With duplicate keys refused, a file cannot hold two hashes and leave the choice between them
  // to the parser.
  json root = QH_TRY(json_strict::parse(text, {.refuse_duplicate_keys = true}));
  if (!root.is_object()) return Err(decode::invalid_type(root, "struct PasswordConfigStorage"));
  auto it = root.find("config");
  // A missing "config" and a null one both mean that no password is set. Any other value that is
  // not an object is an error.
  if (it == root.end() || it->is_null()) return std::optional<OfflinePasswordConfig>{};
  const json& c = *it;
  if (!c.is_object()) return Err(decode::invalid_type(c, "struct OfflinePasswordConfig"));
  OfflinePasswordConfig config;
  auto hash = c.find("password_hash");
  if (hash == c.end()) return Err(decode::missing_field("password_hash"));
  config.password_hash = QH_TRY(decode::value<std::string>(*hash));
  auto salt = c.find("password_salt");
  if (salt == c.end()) return Err(decode::missing_field("password_salt"));
  if (!salt->is_array()) return Err(decode::invalid_type(*salt, "a sequence"));
  // The exact length is required before the loop, which relies on it to stay inside the fixed-size
  // array.
  if (salt->size() != OFFLINE_PASSWORD_SALT_LEN) {
    return Err(decode::invalid_length(salt->size(), "an array of length 32"));
  }
  for (std::size_t i = 0; i < salt->size(); ++i) {
    const json& b = (*salt)[i];
    if (!b.is_number_integer()) return Err(decode::invalid_type(b, "u8"));
    // Unsigned values are compared as unsigned, because a number above the signed 64-bit range
    // could turn negative in get<std::int64_t>. So 256 fails the first half and -1 the second, and
    // the cast below loses nothing.
    if ((b.is_number_unsigned() && b.get<std::uint64_t>() > 255) ||
        (!b.is_number_unsigned() && (b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255))) {
      return Err(decode::invalid_value(b, "u8"));
    }
    config.password_salt[i] = static_cast<std::uint8_t>(b.get<std::int64_t>());
  }
  auto created = c.find("created_at");
  if (created == c.end()) return Err(decode::missing_field("created_at"));
  config.created_at = QH_TRY(decode::value<std::int64_t>(*created));
  return std::optional<OfflinePasswordConfig>(std::move(config));
}

namespace {

std::filesystem::path previous_path(const std::filesystem::path& config_path) {
  auto p = config_path;
  // += appends to the file name, giving "offline_password.json.previous" in the same directory; /
  // would name a child of the file.
  p += ".previous";
  return p;
}

Result<std::optional<OfflinePasswordConfig>> load_config_file(const std::filesystem::path& path) {
  auto read = read_file_nofollow(path);
  if (!read) {
    // Only a file that does not exist counts as no configuration. Other failures, such as denied
    // access, are returned as errors, so they are not mistaken for a user without a password.
    if (read.error().step == FileFault::Step::Open && read.error().code == ENOENT) {
      return std::optional<OfflinePasswordConfig>{};
    }
    return Err("Failed to read config: " + os_error(read.error().code));
  }
  const std::string& text = *read;
  auto parsed = parse_storage(text);
  if (!parsed) return Err("Failed to parse config: " + parsed.error());
  return std::move(*parsed);
}

Status save_config_file(const std::filesystem::path& path, const std::optional<OfflinePasswordConfig>& config) {
  const std::string text = serialize_storage(config);
  // Replace the file as a whole: a private temporary file beside it, synced, then renamed over it,
  // so a failed write never leaves a half-written verifier.
  if (auto written = write_file_atomically(path, text); !written) {
    return Err("Failed to write config: " + os_error(written.error().code));
  }
  return {};
}

}  // namespace

Result<std::optional<OfflinePasswordConfig>> load_password_config(const AppDataDir& app_data_dir,
                                                                  std::string_view user_id) {
  return load_config_file(QH_TRY(password_config_path(app_data_dir, user_id)));
}

// An empty config does not delete the file: it writes a null "config", which loads back as no
// password.
Status save_password_config(const AppDataDir& app_data_dir, std::string_view user_id,
                            const std::optional<OfflinePasswordConfig>& config) {
  return save_config_file(QH_TRY(password_config_path(app_data_dir, user_id)), config);
}

Result<std::optional<OfflinePasswordConfig>> load_previous_password_config(const AppDataDir& app_data_dir,
                                                                           std::string_view user_id) {
  return load_config_file(previous_path(QH_TRY(password_config_path(app_data_dir, user_id))));
}

// Takes a configuration and not an optional one; the absence of a previous verifier is expressed
// by removing its file.
Status save_previous_password_config(const AppDataDir& app_data_dir, std::string_view user_id,
                                     const OfflinePasswordConfig& config) {
  return save_config_file(previous_path(QH_TRY(password_config_path(app_data_dir, user_id))), config);
}

Status remove_previous_password_config(const AppDataDir& app_data_dir, std::string_view user_id) {
  const auto path = previous_path(QH_TRY(password_config_path(app_data_dir, user_id)));
  // A file that is already gone counts as success, so the removal can be repeated.
  if (auto removed = remove_file(path); !removed && removed.error().code != ENOENT) {
    return Err("Failed to remove config: " + os_error(removed.error().code));
  }
  return {};
}

// Only two booleans are written, so nothing needs escaping: {"is_set":true,"is_unlocked":false}.
std::string status_json(const OfflinePasswordStatus& status) {
  return std::string("{\"is_set\":") + (status.is_set ? "true" : "false") +
         ",\"is_unlocked\":" + (status.is_unlocked ? "true" : "false") + "}";
}

}  // namespace offline_password
}  // namespace qh
