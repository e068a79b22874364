/*
 * Makes short-lived certificates and signed tokens with OpenSSL. TestCa signs a server certificate
 * with a fresh authority and leaves the PEM files in its temporary folder for servers and clients
 * to load. TokenSigner holds one RSA key: minting passes from JSON through base64url segments to a
 * signature over their text, and verify walks the same way back with the same key. Both classes
 * build certificates through make_cert, and failed key, signing or file steps surface as
 * exceptions from check.
 */
#include "test_pki.hpp"

#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/base64url.hpp"
#include "stand_in_state.hpp"

namespace qh::doubles {
namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Pkey ec_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// The context hands OpenSSL both certificates, since some values are worked out from them.
// X509_add_ext stores a copy, so the extension made here is still ours to free.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed certificate: its own subject name is used as issuer name,
// and the caller must then pass the subject's own key as `issuer_key`.
Cert make_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool is_ca, const char* alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so a clock slightly behind still accepts it, and ends seven days
  // (604800 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (is_ca) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the certificate's public key, so the key must already be set.
    add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (alt_names) add_extension(cert.get(), issuer_cert, NID_subject_alt_name, alt_names);
  // Signed last, because the signature covers every field and extension set above. X509_sign
  // answers the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase: the key is written unencrypted, and callers rely on the file's or
  // folder's permissions.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  check(out.good(), "writing a PEM file");
}

std::string segment(const json& value) { return base64url::encode(value.dump()); }

}  // namespace

TestCa::TestCa() {
  // The authority's private key lives only in this constructor and is not written out, so no
  // further certificate can be signed by it later.
  Pkey ca_key = ec_key();
  Cert ca = make_cert(ca_key.get(), "quillharbor test CA", nullptr, ca_key.get(), 1, true, nullptr);
  Pkey server_key = ec_key();
  // Clients match the host they connect to against these names, so a test that uses another host
  // name needs it added here.
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false,
                          "IP:127.0.0.1,DNS:localhost,DNS:app.quillharbor.test,DNS:other.quillharbor.test,"
                          "DNS:app.quillharbor.example,DNS:app.quillharbor.invalid,"
                          "DNS:identitytoolkit.googleapis.com,DNS:securetoken.googleapis.com");
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server-key.pem";
  write_file(ca_file_, cert_pem(ca.get()));
  write_file(cert_file_, cert_pem(server.get()));
  write_file(key_file_, key_pem(server_key.get()));
}

// Each object gets a new key, so two signers with the same `kid` still refuse each other's tokens.
TokenSigner::TokenSigner(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048)) {
  check(key_ != nullptr, "RSA key generation");
  Cert cert = make_cert(key_.get(), "securetoken test signer", nullptr, key_.get(), 3, false, nullptr);
  certificate_pem_ = cert_pem(cert.get());
}

TokenSigner::TokenSigner(std::string kid, const std::filesystem::path& key_file) : kid_(std::move(kid)) {
  if (auto pem = read_text_file(key_file)) {
    // The BIO reads `pem` in place without copying it, so the text must outlive the parse.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A damaged or non-RSA file stops the start instead of being replaced, which would silently
    // invalidate the tokens signed earlier.
    check(key_ != nullptr && EVP_PKEY_is_a(key_.get(), "RSA"), "the kept signing key is unreadable");
  } else {
    key_.reset(EVP_RSA_gen(2048));
    check(key_ != nullptr, "RSA key generation");
    write_private_file(key_file, key_pem(key_.get()));
  }
  // Only the key is kept; the certificate is made anew at each start, so its seven days begin
  // again while older tokens still match the key.
  Cert cert = make_cert(key_.get(), "securetoken test signer", nullptr, key_.get(), 3, false, nullptr);
  certificate_pem_ = cert_pem(cert.get());
}

// Splits at the first two dots: for "aa.bb.cc" they are at 2 and 5, giving "aa", "bb" and "cc",
// with "aa.bb" as the signed message.
std::optional<json> TokenSigner::verify(std::string_view token) const {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto header_text = base64url::decode(token.substr(0, first));
  const auto payload_text = base64url::decode(token.substr(first + 1, second - first - 1));
  const auto signature = base64url::decode(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which the is_object tests below
  // turn away.
  const json header = json::parse(*header_text, nullptr, false);
  json claims = json::parse(*payload_text, nullptr, false);
  if (!header.is_object() || !claims.is_object() || header.value("alg", "") != "RS256" ||
      header.value("kid", "") != kid_) {
    return std::nullopt;
  }
  // The signature is checked over the encoded text as received; dumping the parsed JSON again
  // could change spacing or key order.
  const std::string_view message = token.substr(0, second);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Only 1 means success: a mismatch gives 0 and other errors may be negative, so a plain truth
  // test would not do.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return std::nullopt;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A token ends at its `exp` second: with the clock at 1000, 1000 is refused and 1001 passes.
  if (!claims.contains("exp") || !claims["exp"].is_number() || claims["exp"].get<double>() <= double(now)) {
    return std::nullopt;
  }
  return claims;
}

// The payload is signed as given; without a numeric `exp` from the caller, verify refuses the
// token.
std::string TokenSigner::mint(const json& payload) const {
  return sign_rs256(json{{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}}, payload);
}

std::string TokenSigner::sign_rs256(const json& header, const json& payload) const {
  return sign_raw(header.dump(), payload.dump());
}

// Neither text is parsed, so broken JSON gets a valid signature too.
std::string TokenSigner::sign_raw(std::string_view header_text, std::string_view payload_text) const {
  std::string message = base64url::encode(header_text) + "." + base64url::encode(payload_text);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1, "sign init");
  size_t length = 0;
  // The first call, without a buffer, only asks for the largest size (256 bytes for a 2048-bit
  // key); the second signs and sets the real length, to which the string is then cut.
  check(EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1,
        "signature size");
  std::string signature(length, '\0');
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1,
        "signature");
  signature.resize(length);
  return message + "." + base64url::encode(signature);
}

// Needs no key pair, hence static; the SHA-256 MAC fills 32 bytes of the buffer, and `length`
// limits what is encoded.
std::string TokenSigner::sign_hs256(const json& header, const json& payload, std::string_view secret) {
  std::string message = segment(header) + "." + segment(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  return message + "." + base64url::encode(std::span<const std::uint8_t>(mac, length));
}

// The closing dot leaves an empty signature segment, so the token keeps its three-part form.
std::string TokenSigner::unsigned_token(const json& header, const json& payload) {
  return segment(header) + "." + segment(payload) + ".";
}

}  // namespace qh::doubles
