#pragma once
// The identity provider's side of a token test: a test CA, an HTTPS double that publishes the
// signer's certificate under its key id, and an impostor signer with the same key id but another
// key. Making keys is slow, so a test suite makes one for all its tests.

#include <memory>
#include <string>

#include "https_double.hpp"
#include "test_pki.hpp"

namespace qh::doubles {

struct TokenProvider {
  explicit TokenProvider(const std::string& kid) : server(ca), signer(kid), impostor(kid) {
    server.set_public_keys({{kid, signer.certificate_pem()}});
  }

  TestCa ca;
  HttpsDouble server;
  TokenSigner signer;
  TokenSigner impostor;
};

// Suite-wide access to one TokenProvider for a test fixture `Suite` (each suite has its own):
// start it in SetUpTestSuite and stop it in TearDownTestSuite.
template <class Suite>
class SuiteTokenProvider {
 public:
  static void start_token_provider(const std::string& kid) {
    provider_ = std::make_unique<TokenProvider>(kid);
    ca = &provider_->ca;
    server = &provider_->server;
    signer = &provider_->signer;
    impostor = &provider_->impostor;
  }
  static void stop_token_provider() {
    ca = nullptr;
    server = nullptr;
    signer = nullptr;
    impostor = nullptr;
    provider_.reset();
  }

  static inline TestCa* ca = nullptr;
  static inline HttpsDouble* server = nullptr;
  static inline TokenSigner* signer = nullptr;
  static inline TokenSigner* impostor = nullptr;

 private:
  static inline std::unique_ptr<TokenProvider> provider_;
};

}  // namespace qh::doubles
