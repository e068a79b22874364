/*
 * Keeps the notes key in the Secret Service, in a private JSON file, or in both, behind one
 * credential store interface. ChosenStore decides at each opening which of them an entry uses.
 * CarryOverEntry tries the Secret Service first and falls back on a file entry when it was given
 * one. File entries pass their calls to a shared KeyFileStore, which reads the file anew each time
 * and guards it with a mutex. The not_found flag of a read error steers the flow: it separates a
 * key that is absent from one that could not be read.
 */
#include "notes_key_store.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/private_file.hpp"

namespace qh::notes_key_store {
namespace {

constexpr std::string_view kLogTarget = "notes_key_store";
// The limit is handed to the reader and checked again on the text it returns, before anything is
// parsed.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// On Linux, error 13 gives "Permission denied (os error 13)".
std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Declared ahead because the store creates entries and each entry holds the store; the entry's
// methods are defined after the store, where its members are known.
class KeyFileStore;

class KeyFileEntry final : public platform::CredentialEntry {
 public:
  KeyFileEntry(std::shared_ptr<KeyFileStore> store, std::string service, std::string account)
      : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)) {}
  std::expected<std::string, platform::CredentialReadError> get_secret() override;
  Status set_secret(const std::string& secret) override;

 private:
  // Shared ownership keeps the store and its mutex alive for as long as an entry exists, even
  // after the caller has let go of the store.
  std::shared_ptr<KeyFileStore> store_;
  std::string service_;
  std::string account_;
};

class KeyFileStore final : public platform::CredentialStore, public std::enable_shared_from_this<KeyFileStore> {
 public:
  explicit KeyFileStore(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::unique_ptr<platform::CredentialEntry>> open_entry(const std::string& service,
                                                                const std::string& account) override {
    // shared_from_this needs a store already owned by a shared_ptr and throws otherwise, so create
    // the store through make_key_file_store. Opening does not touch the file.
    return std::unique_ptr<platform::CredentialEntry>(new KeyFileEntry(shared_from_this(), service, account));
  }

  // The record has two levels, {"service": {"account": "secret"}}. A missing level counts as not
  // found; a value that is not text is an error of the other kind, since something is stored
  // there.
  std::expected<std::string, platform::CredentialReadError> get(const std::string& service,
                                                                const std::string& account) {
    std::lock_guard lock(mutex_);
    auto all = read_all();
    if (!all) return std::unexpected(all.error());
    const auto s = all->find(service);
    if (s == all->end() || !s->is_object())
      return std::unexpected(platform::CredentialReadError{true, "No key in the key file"});
    const auto a = s->find(account);
    if (a == s->end()) return std::unexpected(platform::CredentialReadError{true, "No key in the key file"});
    if (!a->is_string())
      return std::unexpected(platform::CredentialReadError{false, "The key file holds no text for this key"});
    return a->get<std::string>();
  }

  Status set(const std::string& service, const std::string& account, const std::string& secret) {
    // Held from the read to the write. Otherwise two calls could start from the same record and
    // the later write would lose the key of the earlier one.
    std::lock_guard lock(mutex_);
    auto all = read_all();
    // Only a missing file may start an empty record. After any other failure, writing would
    // replace a file that may still hold keys.
    if (!all && !all.error().not_found) return Err(all.error().message);
    json record = all ? std::move(*all) : json::object();
    // Indexing adds a missing service as null, which is not an object, so this line covers both a
    // new service and a value of the wrong type. Other services stay as they were.
    if (!record[service].is_object()) record[service] = json::object();
    record[service][account] = secret;
    std::string text = record.dump();
    auto written = write_file_atomically(file_, text);
    // Wipes the serialized secrets before the result is looked at, so that it happens on failure
    // too. A plain memset could be optimised away here.
    OPENSSL_cleanse(text.data(), text.size());
    if (!written)
      return Err("cannot write the key file " + written.error().path.string() + ": " + os_text(written.error().code));
    return {};
  }

 private:
  // The whole record; "not found" when there is no file yet.
  std::expected<json, platform::CredentialReadError> read_all() {
    // Expects the caller to hold mutex_. The kind, owner and permissions are checked before any
    // content is read.
    auto st = examine_nofollow(file_);
    if (!st) {
      return std::unexpected(
          platform::CredentialReadError{false, "cannot examine the key file: " + os_text(st.error().code)});
    }
    if (st->kind == PathKind::Missing) return std::unexpected(platform::CredentialReadError{true, "No key file"});
    if (st->kind != PathKind::File)
      return std::unexpected(
          platform::CredentialReadError{false, "The key file is not a regular file: " + file_.string()});
    if (!st->owned_by_user)
      return std::unexpected(
          platform::CredentialReadError{false, "The key file belongs to another user: " + file_.string()});
    // Access by others is taken away and the read goes on; if that fails, the key is not read at
    // all.
    if (st->others_may_enter) {
      if (auto made = make_owner_only(file_, PathKind::File); !made)
        return std::unexpected(
            platform::CredentialReadError{false, "cannot make the key file private: " + os_text(made.error().code)});
      QH_WARN(kLogTarget, "The key file was readable by others; it is private again: {}", file_.string());
    }
    auto text = read_file_nofollow(file_, kMaxKeyFileBytes);
    if (!text)
      return std::unexpected(
          platform::CredentialReadError{false, "cannot read the key file: " + os_text(text.error().code)});
    if (text->size() > kMaxKeyFileBytes)
      return std::unexpected(platform::CredentialReadError{false, "The key file is too large"});
    auto parsed = json_strict::parse(*text);
    // Must follow the parse, which still needs the text, and precede the return below, so that a
    // malformed file's text is wiped as well.
    OPENSSL_cleanse(text->data(), text->size());
    // An array or a bare value is refused even if it parses, because get and set look up services
    // by name. This error is not "not found", so set leaves such a file alone.
    if (!parsed || !parsed->is_object())
      return std::unexpected(platform::CredentialReadError{false, "The key file cannot be read as a record"});
    return std::move(*parsed);
  }

  std::filesystem::path file_;
  std::mutex mutex_;
};

std::expected<std::string, platform::CredentialReadError> KeyFileEntry::get_secret() {
  return store_->get(service_, account_);
}
Status KeyFileEntry::set_secret(const std::string& secret) { return store_->set(service_, account_, secret); }

// The Secret Service's entry. With the key file allowed (`file` given), it takes a key that only
// the key file holds over into the Secret Service, and a key the Secret Service cannot store (a
// keyring without a usable collection) is kept in the key file instead.
class CarryOverEntry final : public platform::CredentialEntry {
 public:
  CarryOverEntry(std::unique_ptr<platform::CredentialEntry> service, std::unique_ptr<platform::CredentialEntry> file)
      : service_(std::move(service)), file_(std::move(file)) {}

  std::expected<std::string, platform::CredentialReadError> get_secret() override {
    auto secret = service_->get_secret();
    // The file is consulted only if the Secret Service reports the key as absent. After another
    // error it might still hold a key, so that error goes back to the caller.
    if (secret || !secret.error().not_found || !file_) return secret;
    auto kept = file_->get_secret();
    if (!kept) return secret;
    // A failed copy is only logged, since the key itself was read; the next read tries again while
    // the Secret Service still lacks it. The file keeps its copy either way.
    if (auto moved = service_->set_secret(*kept); !moved) {
      QH_ERROR(kLogTarget, "could not copy the key of the key file into the Secret Service: {}", moved.error());
    } else {
      QH_INFO(kLogTarget, "the key of the key file is now kept in the Secret Service too");
    }
    return kept;
  }
  Status set_secret(const std::string& secret) override {
    auto stored = service_->set_secret(secret);
    // Once the Secret Service has the key, the file is neither written nor cleared.
    if (stored) return stored;
    if (!file_) return Err(fmt::format(kServiceCannotStore, stored.error()));
    if (auto kept = file_->set_secret(secret); !kept) {
      return Err(fmt::format(kServiceCannotStore, stored.error()) +
                 " The key file could not keep it either: " + kept.error());
    }
    // The caller sees success, so this log line is the only sign that the key went to the file.
    QH_WARN(kLogTarget, kKeptInFileInstead, stored.error());
    return {};
  }

 private:
  static constexpr const char* kServiceCannotStore =
      "The system keyring could not store the notes key ({}). Turn on keeping the notes key in a file to save "
      "notes on this device without it.";
  static constexpr const char* kKeptInFileInstead =
      "The system keyring could not store the notes key ({}), so it is kept in the private key file instead, "
      "as the setting to keep the notes key in a file allows.";

  std::unique_ptr<platform::CredentialEntry> service_;
  // Null when the key file is not allowed; both methods test it before use.
  std::unique_ptr<platform::CredentialEntry> file_;
};

class ChosenStore final : public platform::CredentialStore {
 public:
  // file_store_ is built from choice_.key_file after the parameter has been moved from. This works
  // because choice_ is declared first and so is initialised first; keep that order.
  explicit ChosenStore(Choice choice)
      : choice_(std::move(choice)), file_store_(make_key_file_store(choice_.key_file)) {}

  Result<std::unique_ptr<platform::CredentialEntry>> open_entry(const std::string& service,
                                                                const std::string& account) override {
    // Asked at each opening, so a changed setting takes effect with the next entry, while an open
    // entry keeps what it was given. An empty callback counts as no.
    const bool file_allowed = choice_.key_file_allowed && choice_.key_file_allowed();
    if (secret_service_offered()) {
      auto entry = QH_TRY(choice_.secret_service->open_entry(service, account));
      if (!file_allowed)
        return std::unique_ptr<platform::CredentialEntry>(new CarryOverEntry(std::move(entry), nullptr));
      // Opened even though it may never be used, because CarryOverEntry cannot open it later.
      auto file_entry = QH_TRY(file_store_->open_entry(service, account));
      return std::unique_ptr<platform::CredentialEntry>(new CarryOverEntry(std::move(entry), std::move(file_entry)));
    }
    if (file_allowed) return file_store_->open_entry(service, account);
    return Err(std::string(kNoCredentialStore));
  }

  std::optional<std::string> unavailable() override {
    // The same conditions as in open_entry, so nullopt means that at least one store may be tried,
    // not that a key exists.
    if (secret_service_offered() || (choice_.key_file_allowed && choice_.key_file_allowed())) return std::nullopt;
    return std::string(kNoCredentialStore);
  }

 private:
  bool secret_service_offered() const {
    // The order matters: the callback is tested before it is called, since calling an empty
    // std::function throws.
    return choice_.secret_service && choice_.secret_service_available && choice_.secret_service_available();
  }

  Choice choice_;
  std::shared_ptr<platform::CredentialStore> file_store_;
};

}  // namespace

std::shared_ptr<platform::CredentialStore> make_key_file_store(std::filesystem::path file) {
  return std::make_shared<KeyFileStore>(std::move(file));
}

std::shared_ptr<platform::CredentialStore> make_notes_key_store(Choice choice) {
  return std::make_shared<ChosenStore>(std::move(choice));
}

}  // namespace qh::notes_key_store
