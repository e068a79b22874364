// Runs the identity provider and web application double on its own, for the browser tests of the
// web UI. Prints one JSON line with the addresses and the CA file, then serves until stdin closes.
// Beside it runs a file store (the model store and the update manifest's host, `storeOrigin`),
// steered by lines on stdin:
//   put <name> <path>      serve the file at <path> as "/<name>"
//   stall <bytes>          answers stop after <bytes> until "release"
//   honest                 answers whole again
//   release                lets stalled answers go on (they end as cut connections)
// Each line is answered with "ok" on stdout once applied.
//
//   GET /securetoken/publicKeys          the signing certificates (key id "test-key")
//   GET /auth/desktop-signin?...         the sign-in page (redirects to the loopback callback)
//   POST /api/desktop/auth/exchange      code exchange with PKCE check -> {"customToken": ...}
//   the identity provider's account and token services (identity_double.hpp)
//   the web application's API of the pages (web_api_double.hpp)
//   GET /test/id-token?sub=<user>        an ID token for <user>, valid for an hour
//   with --dictation: the cloud dictation services (dictation_double.hpp; the clip endpoint is
//   `dictateUrl`); without it the program finds no cloud dictation here
//
// Options: --project <id> (default "qh-test-project"), --issuer-prefix <url> (default
// "https://issuer.test/"), --user <email>:<password>[:<uid>] (repeatable), --min-version <version>
// (the web API's minimum version of the desktop application), --browser-user <uid> (whom the
// browser sign-in signs in; default "browser-user"), --serve <name>=<path> (repeatable: as "put"),
// --dictation on (serve the cloud dictation services too).

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "dictation_double.hpp"
#include "file_store_double.hpp"
#include "https_double.hpp"
#include "identity_double.hpp"
#include "test_pki.hpp"
#include "web_api_double.hpp"

int main(int argc, char** argv) {
  std::string project = "qh-test-project";
  std::string issuer_prefix = "https://issuer.test/";
  std::vector<std::string> users;
  std::string min_version;
  std::string browser_user = "browser-user";
  std::vector<std::pair<std::string, std::string>> served;
  bool with_dictation = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--project") project = value;
    if (flag == "--issuer-prefix") issuer_prefix = value;
    if (flag == "--user") users.push_back(value);
    if (flag == "--min-version") min_version = value;
    if (flag == "--browser-user") browser_user = value;
    if (flag == "--dictation") with_dictation = value == "on";
    if (auto eq = value.find('='); flag == "--serve" && eq != std::string::npos) {
      served.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    }
  }
  qh::doubles::TestCa ca;
  qh::doubles::HttpsDouble server(ca);
  qh::doubles::TokenSigner signer("test-key");
  server.set_public_keys({{signer.kid(), signer.certificate_pem()}});
  qh::doubles::IdentityDouble identity(server, signer, project, issuer_prefix);
  identity.add_custom_token("custom-token-from-double", browser_user);
  qh::doubles::WebApiDouble web_api(server, qh::doubles::token_subject);
  if (!min_version.empty()) web_api.set_min_version(min_version);
  for (const auto& spec : users) {
    auto first = spec.find(':');
    auto second = spec.find(':', first + 1);
    if (first == std::string::npos) continue;
    identity.add_user(spec.substr(0, first), spec.substr(first + 1, second - first - 1),
                      second == std::string::npos ? "" : spec.substr(second + 1));
  }
  std::optional<qh::doubles::DictationDouble> dictation;
  if (with_dictation) dictation.emplace(server, ca);
  qh::doubles::FileStoreDouble store(ca);
  const auto put_file = [&store](const std::string& name, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    store.put(name, std::string(std::istreambuf_iterator<char>(in), {}));
  };
  for (const auto& [name, path] : served) put_file(name, path);
  qh::json info = {{"origin", server.origin()},
                   {"storeOrigin", store.origin()},
                   {"dictateUrl", dictation ? qh::json(dictation->dictate_url()) : qh::json(nullptr)},
                   {"publicKeysUrl", server.public_keys_url()},
                   {"caFile", ca.ca_file()},
                   {"projectId", project},
                   {"issuerPrefix", issuer_prefix}};
  std::cout << info.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "put") {
      std::string name, path;
      words >> name >> path;
      put_file(name, path);
    } else if (verb == "stall") {
      std::uint64_t bytes = 0;
      words >> bytes;
      store.set_behaviour({qh::doubles::StoreMode::Stall, bytes});
    } else if (verb == "honest") {
      store.set_behaviour({});
    } else if (verb == "release") {
      store.release_stalled();
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
