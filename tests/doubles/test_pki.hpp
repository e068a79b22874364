#pragma once
// Keys and certificates made at test time: a test certificate authority with a server certificate
// for 127.0.0.1, and RSA key pairs that sign ID tokens the way the identity provider does.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qh::doubles {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A certificate authority and a server certificate (127.0.0.1 and localhost) signed by it, written
// as PEM files into a private temporary directory that is removed with the object.
class TestCa {
 public:
  TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  const std::string& directory() const { return dir_; }

 private:
  test::TempDir temp_{"qh-test-ca-"};
  std::string dir_ = temp_.path().string();
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

// An RSA key pair with a self-signed certificate, as the provider publishes them by key id.
class TokenSigner {
 public:
  explicit TokenSigner(std::string kid);
  // The key pair kept in `key_file` (a private PEM file), made and written there when it is missing,
  // so the tokens of one run stay valid in the next.
  TokenSigner(std::string kid, const std::filesystem::path& key_file);

  const std::string& kid() const { return kid_; }
  const std::string& certificate_pem() const { return certificate_pem_; }

  // A compact token with the header {"alg":"RS256","kid":kid,"typ":"JWT"}.
  std::string mint(const json& payload) const;
  // A compact token with the given header, signed RS256 whatever the header says.
  std::string sign_rs256(const json& header, const json& payload) const;
  // Signs RS256 over raw segment texts (for malformed headers or payloads).
  std::string sign_raw(std::string_view header_text, std::string_view payload_text) const;

  // The claims of a token this signer made ("RS256", its key id, not expired), or nullopt.
  std::optional<json> verify(std::string_view token) const;

  static std::string sign_hs256(const json& header, const json& payload, std::string_view secret);
  static std::string unsigned_token(const json& header, const json& payload);

 private:
  std::string kid_;
  Pkey key_;
  std::string certificate_pem_;
};

}  // namespace qh::doubles
