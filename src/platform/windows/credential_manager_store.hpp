#pragma once

// The credential store on Windows: generic credentials of Credential Manager, persisted for the
// local machine under the current user. The entry of (service, account) has the target name
// "<account>.<service>" and the user name <account>; the secret is stored as UTF-16 text.

#include <memory>
#include <string>

#include "platform/credential_store.hpp"

namespace qh::platform::windows {

class CredentialManagerStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>> open_entry(const std::string& service, const std::string& account) override;

  // Removes the entry (tests and uninstall); true when it existed.
  static bool remove(const std::string& service, const std::string& account);
};

}  // namespace qh::platform::windows
