#pragma once
// Whole-program test runs point a few outside addresses (the model store, the update manifest) at
// local stand-ins through environment variables. Only an https address on the loopback interface
// is taken, so a variable can never hand a download to another machine; the stand-in's authority
// comes from QUILLHARBOR_STAND_IN_CA_FILE.

#include <optional>
#include <string>

namespace qh::local_stand_in {

struct Address {
  std::string url;
  std::string ca_file;  // empty: the system's authorities
};

// The address in environment variable `name` when it is an https loopback address.
std::optional<Address> from_env(const char* name);

// The identity provider's account and token services at a local stand-in, when
// QUILLHARBOR_IDENTITY_ADDRESS is "127.0.0.1:<port>" (the form of QUILLHARBOR_WEB_APP_ADDRESS; both
// stand-ins answer under the authority in QUILLHARBOR_WEB_APP_CA_FILE). The pages' identity requests
// then go through the core to that address, and the pages keep their cloud documents in the
// stand-ins' cloud database (reached like the web application).
std::optional<std::string> identity_address();

}  // namespace qh::local_stand_in
