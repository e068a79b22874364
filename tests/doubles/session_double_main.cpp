// Runs the identity provider and web application double on its own, for the browser tests of the
// web UI. Prints one JSON line with the addresses and the CA file, then serves until stdin closes.
//
//   GET /securetoken/publicKeys          the signing certificates (key id "test-key")
//   GET /auth/desktop-signin?...         the sign-in page (redirects to the loopback callback)
//   POST /api/desktop/auth/exchange      code exchange with PKCE check -> {"customToken": ...}
//   the identity provider's account and token services (identity_double.hpp)
//   the web application's API of the pages (web_api_double.hpp)
//   GET /test/id-token?sub=<user>        an ID token for <user>, valid for an hour
//
// Options: --project <id> (default "qh-test-project"), --issuer-prefix <url> (default
// "https://issuer.test/"), --user <email>:<password>[:<uid>] (repeatable), --min-version <version>
// (the web API's minimum version of the desktop application).

#include <iostream>
#include <string>

#include "https_double.hpp"
#include "identity_double.hpp"
#include "test_pki.hpp"
#include "web_api_double.hpp"

int main(int argc, char** argv) {
  std::string project = "qh-test-project";
  std::string issuer_prefix = "https://issuer.test/";
  std::vector<std::string> users;
  std::string min_version;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--project") project = argv[i + 1];
    if (flag == "--issuer-prefix") issuer_prefix = argv[i + 1];
    if (flag == "--user") users.emplace_back(argv[i + 1]);
    if (flag == "--min-version") min_version = argv[i + 1];
  }
  qh::doubles::TestCa ca;
  qh::doubles::HttpsDouble server(ca);
  qh::doubles::TokenSigner signer("test-key");
  server.set_public_keys({{signer.kid(), signer.certificate_pem()}});
  qh::doubles::IdentityDouble identity(server, signer, project, issuer_prefix);
  identity.add_custom_token("custom-token-from-double", "browser-user");
  qh::doubles::WebApiDouble web_api(server, qh::doubles::token_subject);
  if (!min_version.empty()) web_api.set_min_version(min_version);
  for (const auto& spec : users) {
    auto first = spec.find(':');
    auto second = spec.find(':', first + 1);
    if (first == std::string::npos) continue;
    identity.add_user(spec.substr(0, first), spec.substr(first + 1, second - first - 1),
                      second == std::string::npos ? "" : spec.substr(second + 1));
  }
  qh::json info = {{"origin", server.origin()},
                   {"publicKeysUrl", server.public_keys_url()},
                   {"caFile", ca.ca_file()},
                   {"projectId", project},
                   {"issuerPrefix", issuer_prefix}};
  std::cout << info.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
