// The C libraries of the Windows build (cmake/windows/QhWindowsLibraries.cmake), each through what
// the program asks of it, with answers known from the algorithms' own test vectors or from the same
// library on Linux: OpenSSL (digests, HMAC, HKDF, AES-256-GCM, RSA signatures over an X.509
// certificate, TLS), curl over OpenSSL and Winsock, SQLite, Argon2, libsodium, zlib and libarchive,
// Brotli, soxr, libsndfile and KISS FFT.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <archive.h>
#include <archive_entry.h>
#include <argon2.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <kiss_fft.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sndfile.h>
#include <sodium.h>
#include <soxr.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes two lowercase digits a byte, the high half first, so 0x0b becomes "0b" and the text is
// twice as long as the data.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
std::string to_hex(const Bytes& bytes) { return to_hex(bytes.data(), bytes.size()); }

// Takes two digits at a time, so "0b0c" gives the bytes 11 and 12. A single digit left at the end
// is dropped, and a pair that does not start as a hexadecimal number makes std::stoi throw.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The pointer leads into the string's own storage. A temporary argument is fine as long as the
// called function is done with the bytes by the end of the statement.
const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The release function is a template argument, so the deleter holds no state and one template
// serves the C libraries used here. Its result is dropped, and unique_ptr does not call it for a
// null pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using CurlPtr = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;

// ---------------------------------------------------------------------------------------------
// OpenSSL

std::string digest_hex(const EVP_MD* md, const std::string& data) {
  // The buffer fits the longest digest OpenSSL offers; n receives the real length, such as 32 for
  // SHA-256 and 20 for SHA-1, and the text is made from that many bytes.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr), 1);
  return to_hex(out, n);
}

std::string hmac_hex(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC returns a null pointer on failure, so the check compares with that instead of with 1.
  EXPECT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), out, &n), nullptr);
  return to_hex(out, n);
}

// Extracts and expands in one derivation. The context must be initialised before its digest, salt,
// key and info are set, and the || chain stops at the first step that fails. SIZE goes in as the
// wanted length and comes back as the length written; 42 bytes take two SHA-256 blocks, 32 and 10
// bytes.
std::string hkdf_hex(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t size) {
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  Bytes out(size);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1) {
    // A text that is no hexadecimal number, so the comparison in the test fails and shows why.
    return "derivation failed";
  }
  out.resize(size);
  return to_hex(out);
}

TEST(OpenSslLibrary, DigestsAndKeyedHashesGiveTheStandardsAnswers) {
  const struct {
    const char* name;
    std::string computed;
    const char* expected;
  } cases[] = {
      {"SHA-256 (FIPS 180-2)", digest_hex(EVP_sha256(), "abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-1 (FIPS 180-2)", digest_hex(EVP_sha1(), "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"HMAC-SHA-256 (RFC 4231, case 2)", hmac_hex(EVP_sha256(), "Jefe", "what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HKDF-SHA-256 (RFC 5869, case 1)",
       hkdf_hex(Bytes(22, 0x0b), from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), 42),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.computed, c.expected) << c.name;
}

// GCM keeps the length of the plain text, so the cipher bytes need no padding, and the 16-byte tag
// travels beside them.
struct Sealed {
  Bytes cipher;
  Bytes tag;
};

// The steps must keep this order: key and nonce, associated data, plain text, final, tag. KEY must
// hold 32 bytes and IV 12, the default nonce length of GCM, because OpenSSL gets only pointers to
// them and reads those lengths.
Sealed aes_gcm_seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Sealed out{Bytes(plain.size()), Bytes(16)};
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
  // A null output pointer marks the input as associated data, which the tag covers but which is
  // not encrypted. Empty input is skipped since its data() may be null.
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  }
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.cipher.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  }
  // GCM has no bytes left to write at this point, so a pointer to the end of the buffer is enough;
  // the call completes the tag.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.cipher.data() + plain.size(), &n), 1);
  // The tag can be fetched only after the final step.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()), 1);
  return out;
}

// The plain bytes, or nothing when the tag does not match.
std::optional<Bytes> aes_gcm_open(const Bytes& key, const Bytes& iv, const Bytes& aad, const Sealed& sealed) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The 16 spare bytes keep the buffer non-empty for an empty cipher text; the last resize drops
  // them.
  Bytes plain(sealed.cipher.size() + 16);
  int n = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  if (!aad.empty()) EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  int total = 0;
  if (!sealed.cipher.empty()) {
    EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.cipher.data(), static_cast<int>(sealed.cipher.size()));
    // Saved now because the final step overwrites n.
    total = n;
  }
  // The control call takes a non-const pointer, hence the copy. The expected tag must be set
  // before the final step, which compares it.
  Bytes tag = sealed.tag;
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // The decrypted bytes are already in the buffer before the tag is checked, so a mismatch must
  // give up the whole buffer and not return part of it.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &n) != 1) return std::nullopt;
  plain.resize(static_cast<std::size_t>(total + n));
  return plain;
}

TEST(OpenSslLibrary, Aes256GcmMatchesTheGcmTestVectorAndRefusesAnyChangedByte) {
  // GCM's own test case 14: a zero key, a zero nonce and one zero block.
  const Sealed known = aes_gcm_seal(Bytes(32, 0), Bytes(12, 0), {}, Bytes(16, 0));
  EXPECT_EQ(to_hex(known.cipher), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(to_hex(known.tag), "d0d1c8a799996bf0265b98b5d48ab919");

  Bytes key(32), iv(12);
  ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
  ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
  const std::string text = "Note: the patient reports a mild headache since Monday.";
  const Bytes plain(text.begin(), text.end());
  const Bytes aad = {'n', 'o', 't', 'e', '-', '1'};
  const Sealed sealed = aes_gcm_seal(key, iv, aad, plain);
  EXPECT_NE(sealed.cipher, plain);
  const auto opened = aes_gcm_open(key, iv, aad, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);

  // Three changes are tried one at a time: a bit of the tag, a bit of the cipher text, and the
  // last character of the associated data. The latter two leave the tag untouched, which must then
  // no longer match.
  Sealed tampered_tag = sealed;
  tampered_tag.tag[0] ^= 1;
  Sealed tampered_cipher = sealed;
  tampered_cipher.cipher[7] ^= 0x80;
  EXPECT_FALSE(aes_gcm_open(key, iv, aad, tampered_tag).has_value()) << "a changed tag was accepted";
  EXPECT_FALSE(aes_gcm_open(key, iv, aad, tampered_cipher).has_value()) << "a changed cipher text was accepted";
  EXPECT_FALSE(aes_gcm_open(key, iv, {'n', 'o', 't', 'e', '-', '2'}, sealed).has_value()) << "other associated data";
}

// A self-signed certificate for 127.0.0.1 over KEY, as PEM.
std::string self_signed_pem(EVP_PKEY* key, long serial) {
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means version 3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour ago, so the certificate is already valid when it is used at once, and
  // ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, bytes_of(std::string("127.0.0.1")), -1, -1, 0);
  // The issuer equals the subject, and the signature is made with the certificate's own key, which
  // together make it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both this certificate; the call before it states that there is no
  // configuration database.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The client connects by address, so the address has to stand in the alternative name as an IP
  // entry. CA:TRUE lets the certificate serve as its own trust anchor in fetch().
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr);
    // The certificate takes a copy, so the extension is still ours to free; -1 appends it after
    // the others.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above. The
  // result is the signature's length, or 0 on failure.
  EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into the returned string
  // before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TEST(OpenSslLibrary, Rs256SignatureVerifiesAgainstTheCertificatesKeyAndNotAfterAChange) {
  PkeyPtr key(EVP_RSA_gen(2048));
  ASSERT_NE(key, nullptr);
  const std::string pem = self_signed_pem(key.get(), 7);
  const std::string header_and_claims = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ0ZXN0In0";

  // This is the largest size a signature can have, 256 bytes for a 2048-bit key. The signing call
  // reads signature_size as the room available and sets it to the length used, to which the vector
  // is then cut.
  Bytes signature(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  std::size_t signature_size = signature.size();
  MdCtxPtr sign_ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestSignInit(sign_ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(sign_ctx.get(), signature.data(), &signature_size, bytes_of(header_and_claims),
                           header_and_claims.size()),
            1);
  signature.resize(signature_size);

  // As the identity provider's tokens are checked: the public key from the certificate's PEM.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(cert, nullptr);
  PkeyPtr public_key(X509_get_pubkey(cert.get()));
  ASSERT_NE(public_key, nullptr);
  // Each check needs a fresh context. The verify call can return 0 or a negative number when it
  // fails, so the result is compared with 1 and not taken as a truth value.
  auto verifies = [&](const std::string& message, const Bytes& sig) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, public_key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), bytes_of(message), message.size()) == 1;
  };
  EXPECT_TRUE(verifies(header_and_claims, signature));
  Bytes changed = signature;
  // Flips one bit in the middle of the signature; the next check keeps the signature and lengthens
  // the message instead.
  changed[changed.size() / 2] ^= 4;
  EXPECT_FALSE(verifies(header_and_claims, changed));
  EXPECT_FALSE(verifies(header_and_claims + "x", signature));
}

TEST(OpenSslLibrary, IsThe30LineWithItsFoldersWhereOnlyAdministratorsCanCreateThem) {
  // The shift leaves the major and minor numbers and drops the patch level: 0x30000000 >> 20 is
  // 0x300, while a 3.1 library would give 0x301.
  EXPECT_EQ(OpenSSL_version_num() >> 20, 0x300u) << OpenSSL_version(OPENSSL_VERSION);
  // On Windows /usr/local/ssl would be a folder on the current drive that any user may create,
  // with a configuration file or certificates OpenSSL would then trust.
  const std::string dir = OpenSSL_version(OPENSSL_DIR);
  EXPECT_EQ(dir, "OPENSSLDIR: \"C:/Program Files/Common Files/SSL\"");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the folder begins with this prefix.
  EXPECT_EQ(std::string(X509_get_default_cert_dir()).rfind("C:/Program Files/", 0), 0u) << X509_get_default_cert_dir();
}

// ---------------------------------------------------------------------------------------------
// curl over OpenSSL and Winsock, against a TLS server of the test's own on 127.0.0.1.

class Winsock {
 public:
  Winsock() {
    WSADATA data;
    // Windows counts the startups of a process, so this one can stand beside startups made
    // elsewhere, provided that each successful one is matched by a cleanup.
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    // A failed startup must not be matched by a cleanup.
    if (ok_) ::WSACleanup();
  }
  // A copy would call the cleanup a second time for one startup.
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Accepts connections on 127.0.0.1 until stopped and answers each TLS request with BODY.
class TlsServer {
 public:
  // Loads the certificate and key, listens on a port the system picks, and starts the serving
  // thread. Winsock must have been started before, since sockets are created here. Failures are
  // recorded as test failures without stopping the constructor.
  TlsServer(EVP_PKEY* key, const std::string& cert_pem, std::string body) : body_(std::move(body)) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), cert.get()), 1);
    // The certificate is set first, so OpenSSL can check that this key belongs to it.
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), key), 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof addr;
    // The port in the address is still 0, which asks the system for a free one; getsockname() then
    // reads back which one it chose, so test runs do not compete for a fixed number.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
    // Started last because serve() uses the context, the listener and the body at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    ::closesocket(listener_);  // ends the blocked accept()
    // The thread must have ended before the members it uses are destroyed. A connection that is
    // being answered is finished first.
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // The number of completed handshakes, with the TLS version and the first request line of the
  // latest one.
  struct Seen {
    int handshakes = 0;
    int version = 0;
    std::string request_line;
  };
  // Hands out a copy made under the lock, so the caller can read it while the thread goes on
  // serving.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Handles one connection at a time and returns when accept() fails, which is how the destructor
  // ends it.
  void serve() {
    for (;;) {
      const SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, static_cast<int>(client));
      // A client that rejects the certificate makes this fail; the connection is then closed
      // without being counted in seen_.
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[1024];
        int n = 0;
        // The search comes before the read, so nothing more is read once the blank line after the
        // headers has arrived. Another read would block, because the client is then waiting for
        // its answer.
        while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
          request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          // Recorded before the answer is sent, so that a test whose fetch() has returned finds
          // its own request in seen().
          std::lock_guard lock(mutex_);
          ++seen_.handshakes;
          seen_.version = SSL_version(ssl);
          seen_.request_line = request.substr(0, request.find("\r\n"));
        }
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n" + body_;
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        SSL_shutdown(ssl);
      }
      // SSL_set_fd() leaves the socket with the caller, so freeing the SSL object does not close
      // it and the socket is closed separately.
      SSL_free(ssl);
      ::closesocket(client);
    }
  }

  std::string body_;
  SslCtxPtr ctx_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_, which the serving thread writes and the test reads.
  std::mutex mutex_;
  Seen seen_;
};

// curl passes the pointer set as CURLOPT_WRITEDATA in the last argument. The result must be the
// number of bytes received, as a different one makes curl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Makes one request with a handle of its own, so no connection is reused between calls and the
// server sees a new handshake. The code, status and body are returned together, and the caller
// judges them.
Fetched fetch(const std::string& url, const std::string& trusted_pem, long tls_version) {
  CurlPtr curl(curl_easy_init());
  Fetched out;
  // The blob's pointer is not const, hence the cast; with the copy flag curl keeps its own copy of
  // the certificate.
  curl_blob ca{const_cast<char*>(trusted_pem.data()), trusted_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION, tls_version);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 60000L);  // a safety net against a hang, not a check
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
  out.code = curl_easy_perform(curl.get());
  // The status stays 0 when no response arrived, as after a refused certificate.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

class CurlLibrary : public testing::Test {
 protected:
  // Global set-up must come before the first handle is made, so it runs once for the suite, while
  // winsock_ is made anew for each test.
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  static void TearDownTestSuite() { curl_global_cleanup(); }
  Winsock winsock_;
};

TEST_F(CurlLibrary, SpeaksHttpAndHttpsOnlyOverOpenSsl) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  EXPECT_EQ(std::string(info->ssl_version).rfind("OpenSSL/3.0", 0), 0u) << info->ssl_version;
  std::set<std::string> protocols;
  // The list ends with a null pointer. It is collected into a set so that the comparison ignores
  // order yet fails on an extra protocol as well as on a missing one.
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols.insert(*p);
  EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));
}

TEST_F(CurlLibrary, FetchesOverTls12And13FromAServerItsCertificateNamesAndRefusesAnotherCertificate) {
  ASSERT_TRUE(winsock_.ok());
  PkeyPtr key(EVP_EC_gen("P-256"));
  ASSERT_NE(key, nullptr);
  const std::string cert = self_signed_pem(key.get(), 1);
  PkeyPtr other_key(EVP_EC_gen("P-256"));
  // Carries the same address as the server's certificate but another key, so a refusal comes from
  // missing trust and not from a wrong name.
  const std::string other_cert = self_signed_pem(other_key.get(), 2);
  const std::string body = "dictation settings\n{\"language\":\"en\"}\n";
  TlsServer server(key.get(), cert, body);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/settings?x=1";

  // An option joins a lowest version with a highest one, so each row allows exactly one TLS
  // version and the server must report that one.
  const struct {
    long option;
    int version;
  } versions[] = {{long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2}, TLS1_2_VERSION},
                  {long{CURL_SSLVERSION_TLSv1_3} | long{CURL_SSLVERSION_MAX_TLSv1_3}, TLS1_3_VERSION}};
  int handshakes = 0;
  for (const auto& v : versions) {
    const Fetched got = fetch(url, cert, v.option);
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, body);
    const TlsServer::Seen seen = server.seen();
    // The count goes up by one with each fetch, which shows that the request made a handshake of
    // its own.
    EXPECT_EQ(seen.handshakes, ++handshakes);
    EXPECT_EQ(seen.version, v.version);
    EXPECT_EQ(seen.request_line, "GET /api/v1/settings?x=1 HTTP/1.1");
  }

  // Sets only the lowest version, so the refusal does not hang on one particular TLS version.
  const Fetched refused = fetch(url, other_cert, CURL_SSLVERSION_TLSv1_2);
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
  EXPECT_TRUE(refused.body.empty());
  // The client breaks off before completing the handshake, so SSL_accept() fails and the count
  // stays at 2.
  EXPECT_EQ(server.seen().handshakes, handshakes);
}

// ---------------------------------------------------------------------------------------------
// SQLite

TEST(SqliteLibrary, PreparedStatementsStoreAndFindRowsInAFileUnderANonAsciiName) {
  qh::test::TempDir dir;
  const auto path = dir.path() / std::filesystem::path(u8"notes-\u00e4\u00f8\u4e2d.db");
  // SQLite expects file names in UTF-8, while path.string() would use the ANSI code page on
  // Windows. The char8_t text is copied byte by byte into an ordinary string.
  const auto utf8_path = path.u8string();
  const std::string file(utf8_path.begin(), utf8_path.end());
  // The second text would end the statement early if it were pasted into the SQL, so it shows that
  // values are bound. The third literal is split because a hexadecimal escape takes in every hex
  // digit that follows, and the "e" after \x9f is one.
  const struct {
    std::int64_t id;
    const char* text;
  } rows[] = {{1, "plain"},
              {2, "it's \"quoted\"; DROP TABLE notes; --"},
              {3,
               "Gr\xc3\xbc\xc3\x9f"
               "e \xe4\xb8\xad"},
              {42, ""}};
  {
    // The block closes the first connection before the file is opened again, so the rows read
    // later come from the file.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, Deleter<sqlite3_close_v2>> db(raw);
    ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "INSERT INTO notes(id, body) VALUES(?1, ?2)", -1, &insert, nullptr),
              SQLITE_OK);
    for (const auto& row : rows) {
      sqlite3_bind_int64(insert, 1, row.id);
      // A length of -1 reads up to the terminating zero, and SQLITE_TRANSIENT makes SQLite copy
      // the text at once.
      sqlite3_bind_text(insert, 2, row.text, -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  ASSERT_TRUE(std::filesystem::exists(path));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, Deleter<sqlite3_close_v2>> db(raw);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT body FROM notes WHERE id = ?1", -1, &select, nullptr), SQLITE_OK);
  for (const auto& row : rows) {
    sqlite3_bind_int64(select, 1, row.id);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW) << row.id;
    // SQLite owns the returned text and may discard it at the next step or reset, so it is copied
    // into a string first. Columns count from 0, whereas parameters count from 1.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 0))), row.text);
    // The second step finds no further row, so the id matched exactly one.
    EXPECT_EQ(sqlite3_step(select), SQLITE_DONE);
    sqlite3_reset(select);
  }
  sqlite3_bind_int64(select, 1, 7);
  EXPECT_EQ(sqlite3_step(select), SQLITE_DONE) << "a row that was never stored";
  sqlite3_finalize(select);
  // The value 1 means that the library was built in serialized mode, in which threads may share a
  // connection.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

// ---------------------------------------------------------------------------------------------
// Argon2

TEST(Argon2Library, Argon2idGivesTheRfc9106AnswerWithFourLanes) {
  Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), tag(32);
  // Zeroing leaves the allocation callbacks null, so the library uses its own memory handling. The
  // context form is used because the simpler hash functions take neither a secret nor associated
  // data.
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = static_cast<std::uint32_t>(tag.size());
  ctx.pwd = password.data();
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.data();
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = ad.data();
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = 3;
  // Counted in KiB. Argon2 needs at least 8 for each lane, so 32 is the least that four lanes
  // allow.
  ctx.m_cost = 32;
  ctx.lanes = 4;
  // The number of threads affects speed alone; the number of lanes changes the hash.
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
  EXPECT_EQ(to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2Library, EncodedHashIsTheReferenceOnesAndVerifiesOnlyItsPassword) {
  const std::string expected = "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
  // The arguments are passes, memory, lanes, salt length, hash length and type; 1 << 16 is the
  // m=65536 of the expected text. The length includes room for the terminating zero.
  std::string encoded(argon2_encodedlen(2, 1 << 16, 1, 8, 32, Argon2_id), '\0');
  ASSERT_EQ(argon2id_hash_encoded(2, 1 << 16, 1, "password", 8, "somesalt", 8, 32, encoded.data(), encoded.size()),
            ARGON2_OK);
  // Cuts the string at the terminating zero, which would otherwise count in the comparison.
  encoded.resize(std::strlen(encoded.c_str()));
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(argon2_verify(expected.c_str(), "password", 8, Argon2_id), ARGON2_OK);
  // The last letter differs. The mismatch code shows that the encoded text was read properly and
  // that the password was what failed.
  EXPECT_EQ(argon2_verify(expected.c_str(), "passwore", 8, Argon2_id), ARGON2_VERIFY_MISMATCH);
}

// ---------------------------------------------------------------------------------------------
// libsodium

TEST(SodiumLibrary, Ed25519SignsAsRfc8032AndVerifiesOnlyTheSignedBytes) {
  // Gives 0 the first time and 1 when the library is already initialised, so both tests can call
  // it in either order; failure is -1.
  ASSERT_GE(sodium_init(), 0);
  const Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  // The same seed always gives the same key pair, which is what allows a comparison with fixed
  // values.
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, seed.data()), 0);
  EXPECT_EQ(to_hex(pk, sizeof pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signs a message of length 0, for which a null pointer is allowed.
  ASSERT_EQ(crypto_sign_detached(sig, nullptr, nullptr, 0, sk), 0);
  EXPECT_EQ(
      to_hex(sig, sizeof sig),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
      "e24655141438e7a100b");
  EXPECT_EQ(crypto_sign_verify_detached(sig, nullptr, 0, pk), 0);

  const std::string manifest = "quillharbor 2.4.1 windows-x86_64 sha512=...";
  // Overwrites the earlier signature, so the checks from here on concern the manifest.
  ASSERT_EQ(crypto_sign_detached(sig, nullptr, bytes_of(manifest), manifest.size(), sk), 0);
  EXPECT_EQ(crypto_sign_verify_detached(sig, bytes_of(manifest), manifest.size(), pk), 0);
  // Differs from the signed text in one digit of the version number.
  const std::string changed = "quillharbor 2.4.2 windows-x86_64 sha512=...";
  EXPECT_NE(crypto_sign_verify_detached(sig, bytes_of(changed), changed.size(), pk), 0);
  sig[0] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(sig, bytes_of(manifest), manifest.size(), pk), 0);
}

TEST(SodiumLibrary, Blake2bAndStrictBase64GiveTheReferenceAnswers) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char hash[64];
  crypto_generichash_state state;
  ASSERT_EQ(crypto_generichash_init(&state, nullptr, 0, sizeof hash), 0);
  // The input arrives in two pieces, "a" and "bc", and must hash like "abc" in one. The temporary
  // strings live until their call has returned.
  crypto_generichash_update(&state, bytes_of(std::string("a")), 1);
  crypto_generichash_update(&state, bytes_of(std::string("bc")), 2);
  ASSERT_EQ(crypto_generichash_final(&state, hash, sizeof hash), 0);
  // RFC 7693, appendix A.
  EXPECT_EQ(
      to_hex(hash, sizeof hash),
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf192"
      "5ab92386edd4009923");

  // The second text lacks its padding. In the third, the last letter sets a bit that belongs to no
  // byte: "8" is 60, or 111100, whose two spare low bits are 0, while "9" is 61, or 111101. The
  // fourth contains a space.
  const struct {
    const char* text;
    bool valid;
    const char* decoded;
  } cases[] = {{"aGVsbG8=", true, "hello"},
               {"aGVsbG8", false, ""},
               {"aGVsbG9=", false, ""},
               {"aGV sbG8=", false, ""},
               {"", true, ""}};
  for (const auto& c : cases) {
    unsigned char out[64];
    std::size_t size = 0;
    // No characters to ignore are given, so a space is an error. No end pointer is given either,
    // so the whole text must be consumed for the call to succeed.
    const int rc = sodium_base642bin(out, sizeof out, c.text, std::strlen(c.text), nullptr, &size, nullptr,
                                     sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(rc == 0, c.valid) << c.text;
    // The output and its size are looked at only after success.
    if (rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), c.decoded) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// zlib and libarchive

struct TarEntry {
  std::string path;
  std::string content;
};

// A POSIX ustar archive of regular files, as tar writes one.
std::string ustar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    // Starts as zeros, so fields that are not set stay empty and text fields are already
    // terminated.
    std::string header(512, '\0');
    // Overwrites as many bytes as VALUE holds, so the header keeps its 512 bytes. VALUE must fit
    // its field, as nothing here shortens it; a path has 100 bytes.
    auto put = [&header](std::size_t offset, const std::string& value) { header.replace(offset, value.size(), value); };
    // Tar stores numbers as octal text with leading zeros: a size of 16 in 11 digits becomes
    // "00000000020".
    auto octal = [](std::uint64_t value, int digits) {
      char text[32];
      std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
      return std::string(text);
    };
    put(0, e.path);
    put(100, octal(0644, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(e.content.size(), 11));
    put(136, octal(1700000000, 11));
    // Marks a regular file, which the reading test checks as AE_IFREG.
    put(156, "0");
    // The length is given because the text contains a zero byte. The literal is in two pieces
    // since "\000" would be read as a single escape.
    put(257, std::string("ustar\0"
                         "00",
                         8));
    // The checksum is defined over a header whose own checksum field holds spaces, so these go in
    // before the sum is taken.
    put(148, std::string(8, ' '));
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    // Must be the last field written, as a later change would make the sum wrong. The form is six
    // octal digits, a zero byte and a space.
    put(148, octal(sum, 6) + std::string("\0 ", 2));
    // Pads the content to a full block of 512 bytes: 16 bytes get 496 zeros, and the outer
    // remainder keeps a content that already fills its blocks from getting another one.
    out += header + e.content + std::string((512 - e.content.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of the archive.
  return out + std::string(1024, '\0');
}

// zlib with a gzip wrapper (window bits 16 + 15): BYTES packed, or unpacked into at most LIMIT bytes.
void point(z_stream& zs, const std::string& in, std::string& out) {
  // The input pointer is not const in zlib's interface, hence the cast. Both strings must stay
  // alive and keep their size while the stream uses them.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
}
std::string gzip(const std::string& bytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // An upper bound for the packed size, so a single deflate() call with Z_FINISH can reach the end
  // of the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  point(zs, bytes, out);
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Drops the unused part of the buffer, leaving the bytes that were really written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gunzip(const std::string& packed, std::size_t limit) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out(limit, '\0');
  point(zs, packed, out);
  // Reaches the end in one call only if the unpacked data fits into LIMIT bytes; otherwise the
  // status differs and the check fails.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(ArchiveLibrary, ReadsTheEntriesOfATarGzFileMadeWithZlib) {
  // The large file has 100003 bytes, so it takes several reads of 8192 bytes and 349 bytes of
  // padding to the next block.
  const std::vector<TarEntry> entries = {
      {"model/config.json", "{\"vocab\": 51865}"},
      {"model/weights.bin", std::string(100000, '\x5a') + "end"},
      {"model/empty", ""},
      {"model/tokens.txt", "hello\nworld\n"},
  };
  const std::string tar = ustar(entries);
  const std::string packed = gzip(tar);
  EXPECT_LT(packed.size(), 4096u) << "100 kB of one letter should compress";
  EXPECT_EQ(gunzip(packed, 2 * tar.size()), tar);

  // As the model installer reads an archive: gzip filter, tar format, from a file.
  qh::test::TempDir dir;
  const auto file = dir / "model.tar.gz";
  // The temporary stream closes the file at the end of the statement, so the reader opens it
  // complete.
  std::ofstream(file, std::ios::binary).write(packed.data(), static_cast<std::streamsize>(packed.size()));
  std::unique_ptr<archive, Deleter<archive_read_free>> reader(archive_read_new());
  // Filters and formats must be enabled before the archive is opened; input in another form is
  // then not recognised.
  ASSERT_EQ(archive_read_support_filter_gzip(reader.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_read_support_format_tar(reader.get()), ARCHIVE_OK);
  // The wide variant fits because a path's c_str() is wide on Windows.
  ASSERT_EQ(archive_read_open_filename_w(reader.get(), file.c_str(), 16384), ARCHIVE_OK)
      << archive_error_string(reader.get());
  std::vector<TarEntry> read;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    EXPECT_EQ(archive_entry_filetype(entry), static_cast<unsigned>(AE_IFREG));
    // The entry belongs to the reader and is reused for the next header, so the path is copied
    // now.
    TarEntry e{archive_entry_pathname(entry), {}};
    const la_int64_t size = archive_entry_size(entry);
    char buffer[8192];
    la_ssize_t n = 0;
    // Returns the number of bytes read, 0 at the end of the entry and a negative number on an
    // error, which the check after the loop tells apart.
    while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
      e.content.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(reader.get());
    EXPECT_EQ(size, static_cast<la_int64_t>(e.content.size())) << e.path;
    read.push_back(std::move(e));
  }
  // The loop also ends on an error, so the status must show that it was the real end.
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader.get());
  EXPECT_EQ(archive_filter_code(reader.get(), 0), ARCHIVE_FILTER_GZIP);
  EXPECT_EQ(archive_format(reader.get()), ARCHIVE_FORMAT_TAR_USTAR);
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read[i].path, entries[i].path);
    EXPECT_EQ(read[i].content, entries[i].content) << entries[i].path;
  }
}

// Reads every entry of PACKED: the first status other than ARCHIVE_OK (ARCHIVE_EOF at its end)
// and the entries' contents one after the other.
std::pair<int, std::string> read_through(const std::string& packed) {
  std::unique_ptr<archive, Deleter<archive_read_free>> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  int status = archive_read_open_memory(reader.get(), packed.data(), packed.size());
  std::string contents;
  archive_entry* entry = nullptr;
  // An error from opening or from the data of an entry ends the loop before another header is
  // read; contents read so far are kept.
  while (status == ARCHIVE_OK && (status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    char buffer[8192];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
      contents.append(buffer, static_cast<std::size_t>(n));
    // At the end of an entry n is 0, the value of ARCHIVE_OK, and the loop goes on. A negative n
    // is the error status to return.
    status = static_cast<int>(n);
  }
  return {status, contents};
}

TEST(ArchiveLibrary, ReportsACutArchiveAsAnErrorAndNeverReadsADamagedOneAsTheOriginal) {
  std::string weights;
  // A fixed start value gives the same letters in each run. They look random and so compress
  // poorly, which keeps the middle of the packed data, where the test cuts and changes it, inside
  // the weights.
  std::uint32_t state = 12345;
  for (int i = 0; i < 40000; ++i)
    weights += static_cast<char>('a' + ((state = state * 1103515245u + 12345u) >> 16) % 26);
  const std::string packed = gzip(ustar({{"model/weights.bin", weights}, {"model/config.json", "{}"}}));
  const auto [status, contents] = read_through(packed);
  // The undamaged archive must read well first, or the failures below would prove nothing.
  ASSERT_EQ(status, ARCHIVE_EOF);
  ASSERT_EQ(contents, weights + "{}");

  EXPECT_EQ(read_through(packed.substr(0, packed.size() / 2)).first, ARCHIVE_FATAL);
  // libarchive 3.6 does not check the gzip trailer's CRC-32 (on Linux neither): a changed byte inside
  // the compressed data fails or reads as other bytes.
  std::string changed = packed;
  changed[packed.size() / 2] ^= 0x10;
  const auto [changed_status, changed_contents] = read_through(changed);
  EXPECT_TRUE(changed_status == ARCHIVE_FATAL || changed_contents != contents) << changed_status;
}

// ---------------------------------------------------------------------------------------------
// Brotli

std::string brotli_decode(const std::string& packed, BrotliDecoderResult* result) {
  // One MiB is far more than the texts used here need; a longer result would make the decoder
  // fail.
  std::string out(1 << 20, '\0');
  // Goes in as the room available and comes back as the decoded length.
  std::size_t size = out.size();
  *result =
      BrotliDecoderDecompress(packed.size(), bytes_of(packed), &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // After a failure the string is emptied, so partly decoded bytes are not returned.
  out.resize(*result == BROTLI_DECODER_RESULT_SUCCESS ? size : 0);
  return out;
}

TEST(BrotliLibrary, DecodesWhatLinuxsEncoderWroteAndRoundTripsItsOwn) {
  const std::string text =
      "The patient reports a mild headache since Monday. The patient reports a mild headache since Monday.";
  // Debian's libbrotlienc on Linux at quality 11 (how the embedded pages are packed).
  const Bytes from_linux = from_hex(
      "1b6200f88d94abed6841a59b4bd5904ccd12861326a8cfef422a19c8281d04462fc14405282e606e0f4d0522654593f18ef86e02");
  BrotliDecoderResult result{};
  EXPECT_EQ(brotli_decode(std::string(from_linux.begin(), from_linux.end()), &result), text);
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);

  auto encode = [](const std::string& plain, int quality) {
    // The library's upper bound for this input size, so the encoder does not fail for lack of
    // room.
    std::string packed(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = packed.size();
    EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      bytes_of(plain), &size, reinterpret_cast<std::uint8_t*>(packed.data())))
        << quality;
    packed.resize(size);
    return packed;
  };
  const std::string packed_here = encode(text, BROTLI_MAX_QUALITY);
  // Compared as hexadecimal text so that a difference is readable in the failure message.
  EXPECT_EQ(to_hex(bytes_of(packed_here), packed_here.size()), to_hex(from_linux)) << "the same encoder as on Linux";

  std::string long_text;
  // Fifty nearly equal lines, which must shrink below a quarter even at the lowest quality.
  for (int i = 0; i < 50; ++i) long_text += text + " Entry " + std::to_string(i) + ".\n";
  for (const int quality : {BROTLI_MIN_QUALITY, 5, BROTLI_MAX_QUALITY}) {
    std::string packed = encode(long_text, quality);
    EXPECT_LT(packed.size(), long_text.size() / 4) << quality;
    EXPECT_EQ(brotli_decode(packed, &result), long_text) << quality;
    // Brotli carries no checksum: a damaged stream fails or gives other bytes, never the text.
    packed[packed.size() / 2] ^= 0x55;
    const std::string damaged = brotli_decode(packed, &result);
    EXPECT_TRUE(result != BROTLI_DECODER_RESULT_SUCCESS || damaged != long_text) << quality;
  }
}

// ---------------------------------------------------------------------------------------------
// Audio: soxr, libsndfile, KISS FFT

TEST(SoxrLibrary, Resamples48kTo16kAsTheSameSine) {
  // Well below 8000 Hz, the highest tone a rate of 16 kHz can carry, so the resampler must keep
  // it.
  constexpr double kTone = 1000.0;
  std::vector<float> in(48000);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kTone * static_cast<double>(i) / 48000.0));
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::unique_ptr<soxr, Deleter<soxr_delete>> resampler(soxr_create(48000, 16000, 1, &error, &io, &quality, nullptr));
  // soxr reports errors as text, and a null pointer means success.
  ASSERT_EQ(error, nullptr) << error;
  std::vector<float> out(20000);
  std::size_t consumed = 0, produced = 0, flushed = 0;
  // The filter holds samples back, so this call may produce fewer than a third of the input's
  // count.
  ASSERT_EQ(soxr_process(resampler.get(), in.data(), in.size(), &consumed, out.data(), out.size(), &produced), nullptr);
  EXPECT_EQ(consumed, in.size());
  // Null input announces the end and drains what the filter still holds, written directly after
  // the samples already produced.
  ASSERT_EQ(soxr_process(resampler.get(), nullptr, 0, nullptr, out.data() + produced, out.size() - produced, &flushed),
            nullptr);
  // One second of sound at the new rate: 48000 * 16000 / 48000.
  EXPECT_EQ(produced + flushed, 16000u);
  // Away from the edges, the samples of the same tone at 16 kHz.
  double worst = 0;
  for (std::size_t i = 1000; i < 15000; ++i) {
    // Output sample i falls on the same moment as input sample 3 * i, so no delay is allowed for;
    // a shifted result would fail.
    const double ideal = 0.5 * std::sin(2 * std::numbers::pi * kTone * static_cast<double>(i) / 16000.0);
    worst = std::max(worst, std::abs(out[i] - ideal));
  }
  EXPECT_LT(worst, 1e-3);
}

TEST(SndfileLibrary, WritesAndReadsBackA16BitWav) {
  qh::test::TempDir dir;
  const std::string path = (dir / "cue.wav").string();
  std::vector<float> samples(1600);
  // A sawtooth that repeats after 200 samples and runs from -0.5 to 0.495, inside the range of -1
  // to 1, so nothing is clipped.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  {
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    // Closing completes the file, so it must happen before the file is read below.
    sf_close(file);
  }
  std::ifstream raw(path, std::ios::binary);
  std::string header(12, '\0');
  raw.read(header.data(), 12);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  // Bytes 4 to 7 hold a size and are left out of the check.
  EXPECT_EQ(header.substr(8, 4), "WAVE");

  // Zeroed for reading; sf_open() fills it from the file, so the checks show what was stored and
  // not what was asked for.
  SF_INFO read_info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &read_info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(read_info.frames, static_cast<sf_count_t>(samples.size()));
  EXPECT_EQ(read_info.samplerate, 16000);
  EXPECT_EQ(read_info.channels, 1);
  EXPECT_EQ(read_info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // Has room for ten frames more than were written, so the count of 1600 shows that reading stops
  // at the end of the data.
  std::vector<float> back(samples.size() + 10);
  EXPECT_EQ(sf_readf_float(file, back.data(), static_cast<sf_count_t>(back.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  // The tolerance is one step of a 16-bit sample.
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(back[i], samples[i], 1.0 / 32768) << i;
}

TEST(KissFftLibrary, ASineLandsInItsBin) {
  constexpr int kSize = 512;
  // The bins run from the lowest tone to the one just below 256, half the size, where the spectrum
  // starts to mirror.
  for (const int bin : {1, 10, 100, 255}) {
    std::vector<kiss_fft_cpx> in(kSize), out(kSize);
    for (int i = 0; i < kSize; ++i)
      in[static_cast<std::size_t>(i)] = {static_cast<float>(std::sin(2 * std::numbers::pi * bin * i / kSize)), 0.0f};
    // The 0 selects the forward transform, and the null pointers let the library allocate the
    // configuration, which kiss_fft_free() releases.
    kiss_fft_cfg cfg = kiss_fft_alloc(kSize, 0, nullptr, nullptr);
    ASSERT_NE(cfg, nullptr);
    kiss_fft(cfg, in.data(), out.data());
    kiss_fft_free(cfg);
    // The input is real, so the upper half mirrors the lower one, and bins 0 to 256 are enough.
    std::vector<double> magnitude(kSize / 2 + 1);
    for (std::size_t k = 0; k < magnitude.size(); ++k) magnitude[k] = std::hypot(out[k].r, out[k].i);
    const auto peak = std::max_element(magnitude.begin(), magnitude.end());
    EXPECT_EQ(peak - magnitude.begin(), bin);
    // A sine of amplitude 1 splits between its bin and the mirrored one, giving 512 / 2 = 256
    // here; the tolerance is 5.12.
    EXPECT_NEAR(*peak, kSize / 2.0, 1e-2 * kSize);
    double rest = 0;
    for (std::size_t k = 0; k < magnitude.size(); ++k) {
      // The tone fits a whole number of periods into the 512 samples, so it does not spread: the
      // strongest other bin must stay below 0.512.
      if (static_cast<int>(k) != bin) rest = std::max(rest, magnitude[k]);
    }
    EXPECT_LT(rest, 1e-3 * kSize) << bin;
  }
}

}  // namespace
