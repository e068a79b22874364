#pragma once

// Where the device master key of the local notes is kept.
//
// The Secret Service, whenever the session bus offers one (with a display or headless). Without
// one, the key is kept in a private file of the data directory only when the user turned that on;
// otherwise no key is made or kept at all and saving a local note is refused with
// `kNoCredentialStore`, so that no note is written that could not be read after a restart.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/credential_store.hpp"

namespace qh::notes_key_store {

inline constexpr std::string_view kNoCredentialStore =
    "No credential store is available: local notes cannot be saved on this device.";

// The key file in the application data directory (which start-up keeps at 0700).
inline constexpr std::string_view kKeyFileName = "local_notes_key.json";

// A credential store in one private file: a JSON object {service: {account: secret}}, mode 0600,
// replaced as a whole through a temporary file and a rename. A file owned by another user, or
// anything but a regular file, is refused; a file readable by others is made private first.
std::shared_ptr<platform::CredentialStore> make_key_file_store(std::filesystem::path file);

struct Choice {
  // Asked afresh each time the store is used.
  std::function<bool()> secret_service_available;
  std::shared_ptr<platform::CredentialStore> secret_service;
  // The user's setting that allows the key file (read afresh each time).
  std::function<bool()> key_file_allowed;
  std::filesystem::path key_file;
};

// The store that follows the rules above. While the key file is allowed, an entry that the
// Secret Service lacks but the key file holds (written on an earlier run without a Secret Service)
// is read from the file and copied into the Secret Service; the file is kept.
std::shared_ptr<platform::CredentialStore> make_notes_key_store(Choice choice);

}  // namespace qh::notes_key_store
