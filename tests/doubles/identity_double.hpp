#pragma once
// A stand-in for the identity provider's account and token services, as its web client calls them:
// sign-up and sign-in with e-mail and password, sign-in with a custom token, account lookup and the
// refresh of an ID token. Every ID token is an RS256 token signed by `signer`, whose certificate the
// HTTPS double publishes, so the core's own verifier accepts it for the configured project.
//
// Paths (on the HTTPS double, also under the emulator prefixes "/identitytoolkit.googleapis.com"
// and "/securetoken.googleapis.com"):
//   POST /v1/accounts:signUp  /v1/accounts:signInWithPassword  /v1/accounts:signInWithCustomToken
//   POST /v1/accounts:lookup  /v1/token (form body: grant_type=refresh_token&refresh_token=...)
//   GET  /test/id-token?sub=<user>    an ID token for tests that need one without signing in (only
//                                     after `serve_test_tokens`: it signs anybody in)
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>

#include "https_double.hpp"
#include "test_pki.hpp"

namespace qh::doubles {

class IdentityDouble {
 public:
  IdentityDouble(HttpsDouble& server, const TokenSigner& signer, std::string project_id, std::string issuer_prefix);

  // Adds an account (the uid is made from the e-mail when empty); answers its uid.
  std::string add_user(const std::string& email, const std::string& password, std::string uid = {});
  // A custom token that signs in `uid` (as the web application's code exchange hands out).
  void add_custom_token(const std::string& token, const std::string& uid);
  // A fresh ID token for `uid`, valid for an hour.
  std::string id_token(const std::string& uid) const;
  // Serves GET /test/id-token on `server`.
  void serve_test_tokens(HttpsDouble& server);
  // Keeps the sessions (refresh tokens) in `file`, a private file: those of earlier runs are taken
  // back, so a remembered sign-in outlives a restart of the stand-in.
  void keep_sessions_in(std::filesystem::path file);

 private:
  struct Account {
    std::string uid;
    std::string email;
    std::string password;
  };
  CannedReply session_reply(const Account& account);
  std::string mint(const std::string& uid) const;
  const Account* account_by_uid(const std::string& uid) const;
  void save_sessions() const;

  const TokenSigner& signer_;
  std::string project_id_;
  std::string issuer_prefix_;
  mutable std::mutex mutex_;
  std::map<std::string, Account> by_email_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> uid
  std::map<std::string, std::string> custom_tokens_;   // token -> uid
  std::optional<std::filesystem::path> sessions_file_;
};

}  // namespace qh::doubles
