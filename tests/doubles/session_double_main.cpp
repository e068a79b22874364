// Runs the identity provider and web application double on its own, for the browser tests of the
// web UI. Prints one JSON line with the addresses and the CA file, then serves until stdin closes.
//
//   GET /securetoken/publicKeys          the signing certificates (key id "test-key")
//   GET /auth/desktop-signin?...         the sign-in page (redirects to the loopback callback)
//   POST /api/desktop/auth/exchange      code exchange with PKCE check -> {"customToken": ...}
//   GET /test/id-token?sub=<user>        an ID token for <user>, valid for an hour
//
// Options: --project <id> (default "qh-test-project"), --issuer-prefix <url> (default
// "https://issuer.test/").

#include <chrono>
#include <iostream>
#include <string>

#include "https_double.hpp"
#include "test_pki.hpp"

int main(int argc, char** argv) {
  std::string project = "qh-test-project";
  std::string issuer_prefix = "https://issuer.test/";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--project") project = argv[i + 1];
    if (flag == "--issuer-prefix") issuer_prefix = argv[i + 1];
  }
  qh::doubles::TestCa ca;
  qh::doubles::HttpsDouble server(ca);
  qh::doubles::TokenSigner signer("test-key");
  server.set_public_keys({{signer.kid(), signer.certificate_pem()}});
  server.add_get("/test/id-token", [&](const std::map<std::string, std::string>& query) {
    auto sub = query.count("sub") ? query.at("sub") : std::string("test-user");
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    qh::json claims = {{"aud", project},   {"iss", issuer_prefix + project}, {"sub", sub}, {"user_id", sub},
                       {"exp", now + 3600}, {"iat", now},                    {"auth_time", now}};
    return qh::doubles::CannedReply{200, signer.mint(claims), "text/plain"};
  });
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
