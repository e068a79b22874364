#pragma once

// Credential store backed by the Secret Service (gnome-keyring, KWallet, ...) through libsecret.
// Entries are items of the default collection with the attributes "service" and "account".

#include <memory>

#include "platform/credential_store.hpp"

namespace qh::platform::linux_backend {

std::shared_ptr<CredentialStore> make_secret_service_store();

// Whether the session bus offers a Secret Service: its name has an owner, or the bus can start
// one. False when there is no session bus.
bool secret_service_on_session_bus();

}  // namespace qh::platform::linux_backend
