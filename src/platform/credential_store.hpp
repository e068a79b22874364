#pragma once

// The operating system's credential store: secrets kept under a (service, account) pair.
// Backends: sim (in memory, scriptable), linux (Secret Service over D-Bus through libsecret) and
// windows (Credential Manager).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace qh::platform {

// Why reading an entry gave no secret: the entry does not exist, or anything else went wrong
// (`locked`: the store is locked and was not unlocked, its prompt dismissed or left standing).
struct CredentialReadError {
  bool not_found = false;
  std::string message;
  bool locked = false;
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual std::expected<std::string, CredentialReadError> get_secret() = 0;
  virtual Status set_secret(const std::string& secret) = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Opens the entry of (service, account); fails when the store cannot be reached.
  virtual Result<std::unique_ptr<CredentialEntry>> open_entry(const std::string& service,
                                                              const std::string& account) = 0;
  // Why this device has no store to keep secrets in at all, in words for the user; nothing when
  // the store can be tried (a failure then comes from `open_entry` or the entry).
  virtual std::optional<std::string> unavailable() { return std::nullopt; }
};

// The system's own store, and whether it can be reached now (asked afresh each time: on Linux a
// Secret Service may come and go with the session bus).
struct SystemCredentialStore {
  std::function<bool()> available;
  std::shared_ptr<CredentialStore> store;
};
SystemCredentialStore system_credential_store();

}  // namespace qh::platform
