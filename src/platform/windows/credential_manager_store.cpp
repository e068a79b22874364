/*
 * Reads and writes one secret per target name in the system's credential store. Opening an entry
 * only builds its names; the system is first asked when the secret is read or set, so a missing
 * entry shows up at the read. Secrets are widened to UTF-16 on the way in and narrowed on the way
 * out, and the wide copies are zeroed after use.
 */
#include "platform/windows/credential_manager_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <cstring>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

std::wstring target_name(const std::string& service, const std::string& account) {
  return widen(account + "." + service);
}

class CredentialManagerEntry final : public CredentialEntry {
 public:
  CredentialManagerEntry(std::wstring target, std::wstring user) : target_(std::move(target)), user_(std::move(user)) {}

  std::expected<std::string, CredentialReadError> get_secret() override {
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      const DWORD code = ::GetLastError();
      CredentialReadError error;
      // Just this code means that nothing is stored; other failures keep the system's own text, so
      // a caller can tell an absent secret from a failed read.
      error.not_found = code == ERROR_NOT_FOUND;
      error.message = error.not_found ? "No matching entry found in secure storage" : error_text(code);
      return std::unexpected(std::move(error));
    }
    // The blob size counts bytes and set_secret stores no terminator, so the length comes from the
    // size alone: 12 bytes give 6 UTF-16 units.
    std::wstring text(credential->CredentialBlobSize / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), credential->CredentialBlob, text.size() * sizeof(wchar_t));
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    std::string secret = narrow(text);
    ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    return secret;
  }

  Status set_secret(const std::string& secret) override {
    std::wstring text = widen(secret);
    // The limit is in bytes, not characters: at 2560 bytes, 1280 UTF-16 units still fit and 1281
    // are refused.
    if (text.size() * sizeof(wchar_t) > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      return Err("The secret is too long for the credential store.");
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_.data();
    credential.UserName = user_.data();
    credential.CredentialBlobSize = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(text.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL written = ::CredWriteW(&credential, 0);
    // Taken before the wipe below, since later calls may replace the thread's last error.
    const DWORD code = written ? 0 : ::GetLastError();
    ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    if (!written) return Err(error_text(code));
    return {};
  }

 private:
  std::wstring target_;
  std::wstring user_;
};

}  // namespace

Result<std::unique_ptr<CredentialEntry>> CredentialManagerStore::open_entry(const std::string& service,
                                                                            const std::string& account) {
  if (service.empty() || account.empty()) return Err("A credential entry needs a service and an account.");
  return std::make_unique<CredentialManagerEntry>(target_name(service, account), widen(account));
}

bool CredentialManagerStore::remove(const std::string& service, const std::string& account) {
  return ::CredDeleteW(target_name(service, account).c_str(), CRED_TYPE_GENERIC, 0) != FALSE;
}

}  // namespace qh::platform::windows

namespace qh::platform {

// Credential Manager belongs to every user's session: always there.
SystemCredentialStore system_credential_store() {
  return {.available = [] { return true; }, .store = std::make_shared<windows::CredentialManagerStore>()};
}

}  // namespace qh::platform
