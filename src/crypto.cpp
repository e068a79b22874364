/*
 * Turns text into strings of the form tag:nonce:ciphertext with AES-256-GCM and back, and finds or
 * creates the master key behind them. Keys are derived from the master key and a context, and for
 * v2 from a password too, so they are recomputed and not stored. ValueOpener keeps derived keys
 * and a cipher context between values. The master key comes from a process-wide source that must
 * be set first. MasterKeyStore does the slow credential lookup on a separate thread while callers
 * wait for a limited time. File deletion at the end shares just the random source and logging.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/os_process.hpp"
#include "core/private_dir.hpp"
#include "core/private_file.hpp"
#include "core/utf8_path.hpp"
#include "platform/credential_store.hpp"
#include "platform/data_protection.hpp"

namespace qh::crypto {

namespace {
constexpr std::string_view kLogTarget = "crypto";
}  // namespace

// ---- random ---------------------------------------------------------------------------------

Status fill_random(std::span<std::uint8_t> out) {
  // A failure comes back as an error with the system's text, so the caller decides what to do;
  // secure_random_bytes ends the process instead.
  if (const int e = platform::kernel_random_bytes(out.data(), out.size()); e != 0) {
    return Err("secure random source failed: " + std::system_category().message(e));
  }
  return {};
}

// ---- base64 ---------------------------------------------------------------------------------

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of ALPHABET, used to explain faults. '=' gives -1 like a foreign character, so
// callers test for padding first.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Each started group of three bytes takes four symbols: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes from the top: "Man" is 77,
    // 97, 110 and becomes "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The 8 remaining bits fill one symbol and the top 2 bits of the next. Its low 4 bits stay
    // zero, which the decoders insist on.
    std::uint32_t v = data[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Here 16 bits need three symbols, and the third has its low 2 bits zero.
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// Symbol values of the standard alphabet; -1 for anything else (padding included).
constexpr std::array<std::int8_t, 256> SYMBOL_TABLE = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  // Built from ALPHABET at compile time, so encoder and decoder cannot drift apart.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Decodes canonical text in one pass; nothing when the text breaks a rule (the checked decoder
// below then names the fault).
bool decode_canonical(std::string_view text, Bytes& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  // The text has at least four characters here, so looking at the second to last is within bounds.
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() / 4 - 1;  // quanta before the last one
  // The exact size is known beforehand: 8 characters with one '=' give 8 / 4 * 3 - 1 = 5 bytes.
  // The loop can then write through a pointer without growing the buffer.
  out.resize(text.size() / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  for (std::size_t q = 0; q < full; ++q, p += 4, o += 3) {
    const int a = SYMBOL_TABLE[p[0]], b = SYMBOL_TABLE[p[1]], c = SYMBOL_TABLE[p[2]], d = SYMBOL_TABLE[p[3]];
    // A -1 has its sign bit set and the OR keeps it, so one test covers four symbols. It also
    // refuses '=' before the last quantum.
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // The last quantum is handled apart, since padding is allowed there; padded places count as 0.
  // An '=' in the first two places still gives -1 and is refused.
  const int a = SYMBOL_TABLE[p[0]], b = SYMBOL_TABLE[p[1]];
  const int c = pad == 2 ? 0 : SYMBOL_TABLE[p[2]];
  const int d = pad >= 1 ? 0 : SYMBOL_TABLE[p[3]];
  if ((a | b | c | d) < 0) return false;
  // Unused low bits must be zero so that a byte string has one accepted text. "TQ==" passes
  // because Q is 16, while "TR==" fails because R is 17 and 17 & 0x0f is 1.
  if ((pad == 2 && (b & 0x0f) != 0) || (pad == 1 && (c & 0x03) != 0)) return false;
  const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                          (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(v);
  return true;
}

Result<Bytes> base64_decode_checked(std::string_view text);

}  // namespace

Result<Bytes> base64_decode(std::string_view text) {
  Bytes out;
  // On false, `out` may be partly filled. It is dropped, and the slower decoder starts again from
  // the text to name the offset and the fault.
  if (decode_canonical(text, out)) return out;
  return base64_decode_checked(text);
}

namespace {

// Applies the same rules as decode_canonical, symbol by symbol. The two must accept the same
// texts, or a value's fate would depend on which one saw it.
Result<Bytes> base64_decode_checked(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Report a bad symbol first when there is one; otherwise the length (missing padding).
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '=' && symbol_value(static_cast<unsigned char>(text[i])) < 0) {
        return Err(
            fmt::format("invalid symbol {} at offset {}", static_cast<int>(static_cast<unsigned char>(text[i])), i));
      }
    }
    return Err(fmt::format("invalid length {} (padding missing or wrong)", text.size()));
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    int vals[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[q + k]);
      if (c == '=') {
        // Padding only at the end of the last quantum, and at most two.
        if (!last || k < 2) return Err(fmt::format("invalid padding at offset {}", q + k));
        vals[k] = 0;
        ++pad;
        continue;
      }
      // A symbol after padding is a fault: in "TQ=A" the 'A' is reported at offset 3.
      if (pad > 0) return Err(fmt::format("invalid padding at offset {}", q + k));
      vals[k] = symbol_value(c);
      if (vals[k] < 0) return Err(fmt::format("invalid symbol {} at offset {}", static_cast<int>(c), q + k));
    }
    const std::uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad == 2) {
      // With two pads the second symbol carries 4 unused bits, so the error points at it and not
      // at the padding.
      if (vals[1] & 0x0f)
        return Err(fmt::format("invalid last symbol {} at offset {} (trailing bits set)",
                               static_cast<int>(static_cast<unsigned char>(text[q + 1])), q + 1));
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad == 1) {
      // With one pad the third symbol carries 2 unused bits.
      if (vals[2] & 0x03)
        return Err(fmt::format("invalid last symbol {} at offset {} (trailing bits set)",
                               static_cast<int>(static_cast<unsigned char>(text[q + 2])), q + 2));
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace

// ---- keys -----------------------------------------------------------------------------------

namespace {

using Digest = std::array<std::uint8_t, 32>;

// Feeds `a` and then `b` into one MAC, with the same result as for the joined bytes, so callers
// need not build a combined buffer.
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                   std::span<const std::uint8_t> b = {}) {
  Digest out{};
  // Fetched once for the process; the algorithm object is read-only and shared by all threads.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest_name[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself. The array refers to digest_name, which must
  // outlive the init call, and it needs its end marker.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  // An empty key is the same as a zero key of any length up to the block size (RFC 2104 padding).
  static const std::uint8_t zero_key[32] = {};
  const std::uint8_t* key_ptr = key.empty() ? zero_key : key.data();
  const std::size_t key_len = key.empty() ? sizeof zero_key : key.size();
  std::size_t len = 0;
  // The chain stops at the first failing step, and a context that could not be made counts as one.
  // The context is then freed on both outcomes.
  const bool ok = ctx && EVP_MAC_init(ctx, key_ptr, key_len, params) == 1 &&
                  EVP_MAC_update(ctx, a.data(), a.size()) == 1 &&
                  (b.empty() || EVP_MAC_update(ctx, b.data(), b.size()) == 1) &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok || len != out.size()) std::abort();  // HMAC-SHA256 is always available in OpenSSL 3
  return out;
}

// HKDF-SHA256 (RFC 5869) with a 32-byte output: one extract and one expand block.
Key hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view prefix,
                std::string_view context) {
  // Extract step: the salt is the HMAC key and the input key is the message. The arguments are not
  // interchangeable, and swapping them would change every derived key.
  Digest prk = hmac_sha256(salt, ikm);
  std::string info;
  info.reserve(prefix.size() + context.size() + 1);
  // The byte 1 is the number of the expand block. A single SHA-256 block is exactly the 32 bytes
  // needed, so there is no second round and no earlier block to mix in.
  info.append(prefix).append(context).push_back('\x01');
  Digest okm = hmac_sha256(prk, as_bytes(info));
  // OPENSSL_cleanse is used because a plain memset on a buffer that is about to die may be
  // optimised away.
  OPENSSL_cleanse(prk.data(), prk.size());
  Key key;
  std::copy(okm.begin(), okm.end(), key.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  return key;
}

// Wipes a key at the end of the scope, early returns included. It holds a reference, so declare it
// after the key it guards. Do not put it on a key that is itself returned by name: the wipe could
// erase the result.
struct KeyWipe {
  Key& key;
  ~KeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
};

std::string openssl_cause(const char* fallback) {
  // Takes the oldest entry of this thread's error queue, then empties the queue so that a later
  // failure does not report a stale cause.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const EVP_CIPHER* aes_256_gcm() {
  // Fetched once and kept for the process. A failed fetch leaves null, which callers test before
  // use.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

Result<Bytes> aes_gcm_seal(const Key& key, std::span<const std::uint8_t, NONCE_LEN> nonce, std::string_view plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The result is the ciphertext followed by the tag. GCM output is as long as its input, so the
  // tag starts at plaintext.size().
  Bytes out(plaintext.size() + TAG_LEN);
  int len = 0, fin = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and then key and nonce
  // are given, because the length must be known when the nonce is read.
  bool ok = ctx && aes_256_gcm() && EVP_EncryptInit_ex(ctx, aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, out.data() + plaintext.size()) == 1;
  std::string cause = ok ? "" : openssl_cause("cipher error");
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Err("Encryption failed: " + cause);
  return out;
}

// Opens one sealed value with `ctx`, which holds the cipher from an earlier call or nothing yet.
Result<std::string> aes_gcm_open(EVP_CIPHER_CTX* ctx, bool& cipher_set, const Key& key, const Bytes& nonce,
                                 const Bytes& sealed) {
  // A value of exactly TAG_LEN bytes is valid and opens to an empty text. The check also keeps the
  // subtraction below from wrapping.
  if (sealed.size() < TAG_LEN) return Err("data shorter than the authentication tag");
  const std::size_t n = sealed.size() - TAG_LEN;
  std::string out(n, '\0');
  int len = 0, fin = 0;
  // The flag belongs to the caller and lasts as long as the context, so later values skip this
  // setup and just load a key and nonce. The nonce goes in as a bare pointer: its length must
  // already be NONCE_LEN, which parse_value checks.
  if (!cipher_set) {
    cipher_set = ctx && aes_256_gcm() && EVP_DecryptInit_ex(ctx, aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1;
  }
  bool setup =
      cipher_set && EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, sealed.data(), static_cast<int>(n)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, const_cast<std::uint8_t*>(sealed.data() + n)) == 1;
  // The tag is compared in this final step. Until it succeeds `out` holds unverified text, so both
  // failure paths wipe it before returning.
  bool verified = setup && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (!setup) {
    OPENSSL_cleanse(out.data(), out.size());
    return Err(openssl_cause("cipher error"));
  }
  if (!verified) {
    // A mismatch gets a fixed text, so whatever OpenSSL queued is removed and cannot surface in
    // the next error.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return Err("authentication tag mismatch");
  }
  return out;
}

// Describes the first invalid UTF-8 sequence, or nothing when the text is valid.
std::optional<std::string> utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t need = 0;
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte tells how many bytes follow and gives the first bits of the code point. `min`
    // is the smallest value that really needs this length.
    if ((c & 0xe0) == 0xc0) {
      need = 1;
      cp = c & 0x1f;
      min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      need = 2;
      cp = c & 0x0f;
      min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      need = 3;
      cp = c & 0x07;
      min = 0x10000;
    } else
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      // `k` is the number of bytes that were still good: e2 82 41 fails at the third byte and is
      // reported as a sequence of 2 bytes.
      if ((p[i + k] & 0xc0) != 0x80) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Refuses values written too long, surrogates and values past the Unicode range. c0 80 gives
    // 0, below 0x80, and ed a0 80 gives 0xd800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

Result<std::string> encrypt_with(std::string_view tag, const Key& key, std::string_view plaintext) {
  std::array<std::uint8_t, NONCE_LEN> nonce{};
  // Every call draws a new nonce. GCM loses its protection when a nonce repeats under one key, so
  // it must not be fixed or derived from the text. Equal texts therefore give different stored
  // values.
  if (auto r = fill_random(nonce); !r) return Err("Encryption failed: " + r.error());
  auto sealed = QH_TRY(aes_gcm_seal(key, nonce, plaintext));
  std::string out;
  out.reserve(3 + 16 + 1 + (sealed.size() + 2) / 3 * 4);
  out.append(tag).append(":").append(base64_encode(nonce)).append(":").append(base64_encode(sealed));
  return out;
}

struct ParsedValue {
  Bytes nonce;
  Bytes sealed;
};

// Checks of the decrypt order that come before the master key: format, nonce, ciphertext, length.
Result<ParsedValue> parse_value(std::string_view stored, std::string_view tag) {
  // Splits at every colon. The base64 alphabet has none, so a well-formed value gives exactly
  // three parts; an empty input gives one empty part and is refused below.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = stored.find(':', start);
    parts.push_back(stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 3 || parts[0] != tag) return Err("Invalid encrypted format");
  auto nonce = base64_decode(parts[1]);
  if (!nonce) return Err("Invalid nonce: " + nonce.error());
  auto sealed = base64_decode(parts[2]);
  if (!sealed) return Err("Invalid ciphertext: " + sealed.error());
  // Checked after both parts are decoded, so a value with a bad ciphertext and a wrong nonce
  // length reports the ciphertext.
  if (nonce->size() != NONCE_LEN) return Err("Invalid nonce length");
  return ParsedValue{std::move(*nonce), std::move(*sealed)};
}

// The length 3 is fixed, so `prefix` must be three bytes long, as "v1:" and "v2:" are.
bool has_prefix(std::string_view s, std::string_view prefix) { return s.size() >= 3 && s.substr(0, 3) == prefix; }

}  // namespace

Key derive_local_key(const Key& master_key, std::string_view context) {
  // The same master key and context give the same key each time. Changing the context or
  // LOCAL_INFO_PREFIX makes values already stored under them unreadable.
  return hkdf_sha256({}, master_key, LOCAL_INFO_PREFIX, context);
}

Key derive_offline_key(const Key& master_key, std::string_view context, std::span<const std::uint8_t> password) {
  Key local = derive_local_key(master_key, context);
  KeyWipe wipe{local};
  // The password takes the salt's place and the local key is the input, so opening a v2 value
  // needs both the master key and the password.
  return hkdf_sha256(password, local, OFFLINE_INFO_PREFIX, context);
}

Result<std::string> encrypt_v1(std::string_view plaintext, std::string_view context) {
  // On failure this returns before anything is encrypted. Each key gets its wipe guard right after
  // it is made, so no later return leaves it in memory.
  Key master = QH_TRY(get_master_key());
  KeyWipe wipe_master{master};
  Key key = derive_local_key(master, context);
  KeyWipe wipe_key{key};
  return encrypt_with("v1", key, plaintext);
}

Result<std::string> encrypt_v2(std::string_view plaintext, std::string_view context,
                               std::span<const std::uint8_t> password) {
  Key master = QH_TRY(get_master_key());
  KeyWipe wipe_master{master};
  // Differs from encrypt_v1 in the derived key and in the tag, by which decrypt_v2 knows to use
  // the password.
  Key key = derive_offline_key(master, context, password);
  KeyWipe wipe_key{key};
  return encrypt_with("v2", key, plaintext);
}

// ---- opening many values ------------------------------------------------------------------

struct ValueOpener::State {
  // Filled on first use. The context does not change after construction, so `local` stays valid
  // for the opener's life, while `offline` is valid just for the password stored beside it.
  std::string context;
  std::optional<Key> master;
  std::optional<Key> local;
  std::optional<Key> offline;
  Bytes offline_password;                     // the password `offline` was derived with
  std::optional<std::string> master_failure;  // why the master key could not be had, once asked
  EVP_CIPHER_CTX* ctx = nullptr;
  bool cipher_set = false;

  ~State() {
    // Empty optionals are skipped, since a key that was never derived has nothing to wipe.
    for (auto* key : {&master, &local, &offline}) {
      if (*key) OPENSSL_cleanse((*key)->data(), (*key)->size());
    }
    OPENSSL_cleanse(offline_password.data(), offline_password.size());
    EVP_CIPHER_CTX_free(ctx);
  }

  Result<const Key*> master_key() {
    // A failure is not kept here, so the next value asks the source again; master_key_status() is
    // the one that remembers it.
    if (!master) master = QH_TRY(get_master_key());
    return &*master;
  }

  // The pointer leads into this State, so it must not outlive the opener.
  Result<const Key*> local_key() {
    if (!local) local = derive_local_key(*QH_TRY(master_key()), context);
    return &*local;
  }

  Result<const Key*> offline_key(std::span<const std::uint8_t> password) {
    // Lengths are compared first because CRYPTO_memcmp reads the given count from both sides. Its
    // running time does not depend on where the bytes differ.
    const bool same = offline && offline_password.size() == password.size() &&
                      CRYPTO_memcmp(offline_password.data(), password.data(), password.size()) == 0;
    if (!same) {
      // The master key is fetched before the old pair is wiped, so a failure here leaves the
      // earlier password and key usable.
      const Key* m = QH_TRY(master_key());
      if (offline) OPENSSL_cleanse(offline->data(), offline->size());
      OPENSSL_cleanse(offline_password.data(), offline_password.size());
      // Key and password are replaced together. Pointers returned earlier by this method now see
      // the new key.
      offline = derive_offline_key(*m, context, password);
      offline_password.assign(password.begin(), password.end());
    }
    return &*offline;
  }

  Result<std::string> open(const ParsedValue& v, const Key& key, std::string_view failure_prefix) {
    // One context serves all values of the opener. If it cannot be made, aes_gcm_open reports a
    // cipher error.
    if (!ctx) ctx = EVP_CIPHER_CTX_new();
    auto plain = aes_gcm_open(ctx, cipher_set, key, v.nonce, v.sealed);
    if (!plain) return Err(std::string(failure_prefix) + plain.error());
    // A correct tag proves the bytes are unchanged, not that they are text, so they are checked
    // before they leave as a string.
    if (auto fault = utf8_fault(*plain)) {
      OPENSSL_cleanse(plain->data(), plain->size());
      return Err("Invalid UTF-8 after decryption: " + *fault);
    }
    return plain;
  }
};

ValueOpener::ValueOpener(std::string_view context) : state_(std::make_unique<State>()) {
  state_->context = std::string(context);
}

ValueOpener::~ValueOpener() = default;

Status ValueOpener::master_key_status() {
  // The source is asked at most once from here. After a failure the same reason is repeated for
  // the rest of this opener's life, so the caller does not wait again.
  if (!state_->master && !state_->master_failure) {
    if (auto key = state_->master_key(); !key) state_->master_failure = key.error();
  }
  if (state_->master_failure) return Err(*state_->master_failure);
  return {};
}

Result<std::string> ValueOpener::decrypt_v1(std::string_view stored) {
  if (!has_prefix(stored, "v1:")) return Err("Data is not encrypted (missing v1 prefix)");
  // The format is checked before a key is requested, so a malformed value fails without reaching
  // the credential store.
  ParsedValue v = QH_TRY(parse_value(stored, "v1"));
  const Key* key = QH_TRY(state_->local_key());
  return state_->open(v, *key, "Decryption failed (wrong key or corrupted data): ");
}

Result<std::string> ValueOpener::decrypt_v2(std::string_view stored, std::span<const std::uint8_t> password) {
  if (has_prefix(stored, "v2:")) {
    ParsedValue v = QH_TRY(parse_value(stored, "v2"));
    const Key* key = QH_TRY(state_->offline_key(password));
    return state_->open(v, *key, "Decryption failed (wrong password or corrupted data): ");
  }
  // Values with the v1 prefix are accepted as well and opened without the password, so callers may
  // pass a mix of both kinds.
  if (has_prefix(stored, "v1:")) return decrypt_v1(stored);
  return Err("Data is not password-encrypted (missing v2 prefix)");
}

Result<std::string> decrypt_v1(std::string_view stored, std::string_view context) {
  // The opener lasts for this one call, so the master key is asked for and the key derived each
  // time. For many values keep one ValueOpener.
  return ValueOpener(context).decrypt_v1(stored);
}

Result<std::string> decrypt_v2(std::string_view stored, std::string_view context,
                               std::span<const std::uint8_t> password) {
  return ValueOpener(context).decrypt_v2(stored, password);
}

// ---- master key: process-wide source ----------------------------------------------------------

namespace {
std::mutex g_source_mutex;
std::shared_ptr<MasterKeySource> g_source;
}  // namespace

std::shared_ptr<MasterKeySource> set_master_key_source(std::shared_ptr<MasterKeySource> source) {
  std::lock_guard lock(g_source_mutex);
  // Hands back the previous source, so a caller can put it back later.
  return std::exchange(g_source, std::move(source));
}

Result<Key> get_master_key() {
  std::shared_ptr<MasterKeySource> source;
  {
    // Just the pointer is copied under the lock. The lookup may wait for a long time, and holding
    // the lock meanwhile would block end_master_key_waits(). The copy also keeps the source alive
    // if it is replaced.
    std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  if (!source) return Err("Failed to access keychain: no credential store is configured");
  return source->get_master_key();
}

void end_master_key_waits() {
  std::shared_ptr<MasterKeySource> source;
  {
    std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  if (source) source->end_waits();
}

// ---- master key store ---------------------------------------------------------------------

struct MasterKeyStore::Retrieval {
  // Shared by the callers and the retrieval thread, and kept alive by whoever finishes last. The
  // mutex guards `result` and `waiting`. A result is set once: later writers find it present and
  // leave it.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<Key>> result;
  int waiting = 0;  // callers waiting for the result
};

int MasterKeyStore::callers_waiting() {
  std::lock_guard lock(retrieval_lock_);
  if (!retrieval_) return 0;
  std::lock_guard ended(retrieval_->mutex);
  // Counts 0 as soon as there is a result, even if some callers have not woken up yet.
  return retrieval_->result ? 0 : retrieval_->waiting;
}

MasterKeyStore::MasterKeyStore(Options options) : options_(std::move(options)) {}

// A retrieval still under way owns a copy of the options and ends on its own.
MasterKeyStore::~MasterKeyStore() = default;

std::optional<std::string> MasterKeyStore::env(const char* name) const {
  if (options_.getenv) return options_.getenv(name);
  return platform::environment_variable(name);
}

std::filesystem::path MasterKeyStore::master_key_cache_path() const {
  std::filesystem::path base;
  // APPDATA comes before HOME. One that is not valid UTF-8 is passed over, and with neither set
  // the path is relative to the current directory.
  if (auto appdata = env("APPDATA"); appdata && !utf8_fault(*appdata))
    base = path_from_utf8(*appdata);
  else if (auto home = env("HOME"))
    base = path_from_utf8(*home);
  else
    base = ".";
  return base / options_.app_identifier / std::string(MASTER_KEY_FILE_NAME);
}

bool MasterKeyStore::master_key_file_cache_enabled() const {
  // Without a way to protect the file on this platform, the key is never written to disk.
  if (!options_.protector) return false;
  auto v = env(std::string(FILE_CACHE_SWITCH).c_str());
  // Exactly "0" turns the cache off; an unset or empty variable, or a word such as "false", leaves
  // it on.
  return !(v && *v == "0");
}

Result<Key> MasterKeyStore::read_master_key_cache() const {
  const auto path = master_key_cache_path();
  // Does not follow a link, and the size limit keeps a wrong or huge file from being read into
  // memory.
  auto read = read_file_nofollow(path, 64 * 1024);
  if (!read) {
    const char* what = read.error().step == FileFault::Step::Open ? "cannot open" : "cannot read";
    return Err(std::string(what) + " master key cache: " + std::system_category().message(read.error().code));
  }
  Bytes data(read->begin(), read->end());
  OPENSSL_cleanse(read->data(), read->size());
  Bytes plain;
  // Length alone tells the two forms apart: exactly KEY_LEN bytes are the key itself, and other
  // lengths go through the protector.
  if (data.size() == KEY_LEN) {
    plain = std::move(data);
  } else {
    if (!options_.protector) return Err("invalid master key length in cache");
    auto unprotected = options_.protector->unprotect(data);
    if (!unprotected) return Err("cannot unprotect master key cache: " + unprotected.error());
    plain = std::move(*unprotected);
  }
  // Checked again because the protector's output may have a different length, and the copy below
  // writes into a fixed array.
  if (plain.size() != KEY_LEN) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Err("invalid master key length in cache");
  }
  Key key;
  std::copy(plain.begin(), plain.end(), key.begin());
  OPENSSL_cleanse(plain.data(), plain.size());
  return key;
}

Status MasterKeyStore::write_master_key_cache(const Key& key) const {
  // A disabled cache counts as success. The check also guarantees that the protector used below
  // exists.
  if (!master_key_file_cache_enabled()) return {};
  const auto path = master_key_cache_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  auto sealed = options_.protector->protect(Bytes(key.begin(), key.end()));
  if (!sealed) return Err("cannot protect master key: " + sealed.error());
  // Replace the file as a whole: write a private temporary file, then rename it over the old one.
  auto written =
      write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  if (!written) return Err("cannot write master key cache: " + std::system_category().message(written.error().code));
  return {};
}

void MasterKeyStore::cache(const Key& key) {
  // The key is written before the flag is released, so a reader that sees the flag with acquire
  // also sees the whole key. On a shared store this must run just once, as readers take no lock.
  key_ = key;
  cached_.store(true, std::memory_order_release);
}

std::shared_ptr<MasterKeyStore::Retrieval> MasterKeyStore::join_retrieval() {
  std::lock_guard lock(retrieval_lock_);
  // Checked again under the lock: another caller may have cached the key since the first look in
  // get_master_key(). Null tells the caller to use key_.
  if (cached_.load(std::memory_order_acquire)) return nullptr;
  if (retrieval_) {
    std::lock_guard ended(retrieval_->mutex);
    // Callers that arrive while a retrieval runs share it, so the credential store is not asked
    // several times at once.
    if (!retrieval_->result) return retrieval_;
    // It ended after its callers stopped waiting: its key serves from now on; after a failure the
    // next call tries the whole way again.
    if (*retrieval_->result) cache(**retrieval_->result);
  }
  retrieval_.reset();
  if (cached_.load(std::memory_order_acquire)) return nullptr;
  auto retrieval = std::make_shared<Retrieval>();
  // The retrieval thread works on a store of its own over the same options, so it may outlive this
  // one (a prompt left standing at exit).
  auto worker = std::make_shared<MasterKeyStore>(options_);
  try {
    std::thread([worker, retrieval] {
      // This caches the key in the worker's own store. The store that callers use gets it through
      // `result`.
      auto key = worker->slow_path();
      std::lock_guard ended(retrieval->mutex);
      // end_waits() may have set an error already. It stays, because callers may have read it, and
      // the late key is dropped.
      if (retrieval->result) return;  // ended meanwhile
      retrieval->result = std::move(key);
      retrieval->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No other thread knows this object yet, so no lock is needed. It is not put in retrieval_, so
    // the next call tries to start a thread again.
    retrieval->result = Err(std::string("Failed to access keychain: ") + e.what());
    return retrieval;
  }
  retrieval_ = retrieval;
  return retrieval;
}

void MasterKeyStore::end_waits() {
  std::lock_guard lock(retrieval_lock_);
  if (!retrieval_) return;
  std::lock_guard ended(retrieval_->mutex);
  if (retrieval_->result) return;
  // Wakes the callers with an error but does not stop the retrieval thread, which may still sit in
  // the credential store. A later get_master_key() starts a new retrieval.
  retrieval_->result = Err(std::string(KEY_WAIT_ENDED));
  retrieval_->done.notify_all();
}

Result<Key> MasterKeyStore::get_master_key() {
  if (cached_.load(std::memory_order_acquire)) return key_;
  auto retrieval = join_retrieval();
  if (!retrieval) return key_;
  const bool main_thread = options_.on_main_thread && options_.on_main_thread();
  // The main thread has a limit of its own, since its loop stands still while it waits here.
  const auto wait = main_thread ? options_.main_thread_wait : options_.wait;
  std::unique_lock lock(retrieval->mutex);
  ++retrieval->waiting;
  // The condition covers a result that came before the wait began, as well as wake-ups without
  // cause.
  const bool answered = retrieval->done.wait_for(lock, wait, [&] { return retrieval->result.has_value(); });
  --retrieval->waiting;
  // A timeout ends this wait but not the retrieval: the next call joins the same one and gets the
  // key once the store answers.
  if (!answered) {
    QH_WARN(kLogTarget, "crypto: the credential store has not answered within {} ms (locked, waiting for its password)",
            wait.count());
    return Err(std::string(KEYRING_LOCKED));
  }
  // Copied and not moved, because other waiting callers read the same result.
  Result<Key> key = *retrieval->result;
  // Released before retrieval_lock_ is taken. Elsewhere retrieval_lock_ comes first and this mutex
  // second, so holding both in the opposite order could deadlock.
  lock.unlock();
  if (key) {
    std::lock_guard cell(retrieval_lock_);
    // Several callers may wake with the same key. The first one stores it; a second write could
    // collide with readers that use key_ without a lock.
    if (!cached_.load(std::memory_order_acquire)) cache(*key);
  }
  return key;
}

// Runs on the retrieval thread, as it may block. A key found in the store is used and backed up. A
// missing entry leads to the file and then, if nothing speaks against it, to a new key. Damaged
// entries and other errors may be served from the file but never lead to a new key.
Result<Key> MasterKeyStore::slow_path() {
  if (!options_.store) return Err("Failed to access keychain: no credential store is configured");
  // No store on this device at all: said as it is, so the user learns why notes cannot be saved.
  if (auto why = options_.store->unavailable()) return Err(std::move(*why));
  auto entry_result = options_.store->open_entry(std::string(KEYCHAIN_SERVICE), std::string(KEYCHAIN_ACCOUNT));
  if (!entry_result) return Err("Failed to access keychain: " + entry_result.error());
  // Refers into entry_result, which therefore has to stay alive to the end of the method.
  auto& entry = **entry_result;

  // Reads the file cache and puts its key back into the credential store.
  auto from_file = [&](std::string_view failure_text, std::string_view restored_log,
                       std::string_view restore_failed_log) -> Result<Key> {
    if (!master_key_file_cache_enabled()) return Err(std::string(failure_text));
    QH_DEBUG(kLogTarget, "crypto: trying file cache...");
    auto key = read_master_key_cache();
    // The caller's text is returned in place of the file's own error, because the credential store
    // is the main fault to report.
    if (!key) return Err(std::string(failure_text));
    cache(*key);
    // A failed write back is just logged: the key is valid and the file still holds it.
    if (entry.set_secret(base64_encode(*key)))
      QH_DEBUG(kLogTarget, "{}", restored_log);
    else
      QH_ERROR(kLogTarget, "{}", restore_failed_log);
    return *key;
  };

  auto secret = entry.get_secret();
  if (secret) {
    auto decoded = base64_decode(*secret);
    // The stored text is the key in another form, so it is wiped as soon as it is decoded.
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!decoded) {
      QH_ERROR(kLogTarget, "crypto: corrupt key in keychain (decode failed: {}).", decoded.error());
      return from_file(
          "No valid master key available (keychain corrupt and no file cache).",
          "crypto: recovered master key from file cache and restored to keychain (keeping file backup)",
          "crypto: recovered master key from file cache (keychain restore failed, file backup still valid)");
    }
    if (decoded->size() != KEY_LEN) {
      QH_DEBUG(kLogTarget, "crypto: invalid key length in keychain ({}).", decoded->size());
      OPENSSL_cleanse(decoded->data(), decoded->size());
      return from_file(
          "No valid master key available (keychain invalid and no file cache).",
          "crypto: recovered master key from file cache and restored to keychain (keeping file backup)",
          "crypto: recovered master key from file cache (keychain restore failed, file backup still valid)");
    }
    Key key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    QH_DEBUG(kLogTarget, "crypto: using existing master key from keychain");
    cache(key);
    // Renews the backup whenever the store delivers the key. The result is ignored because the key
    // is already in hand.
    if (master_key_file_cache_enabled()) (void)write_master_key_cache(key);
    return key;
  }

  // This is the one error that may end in a new key, as the store answered and has no entry.
  if (secret.error().not_found) {
    if (master_key_file_cache_enabled()) {
      QH_DEBUG(kLogTarget, "crypto: master key not in keychain. Checking file cache...");
      std::error_code ec;
      const auto path = master_key_cache_path();
      // symlink_status looks at the entry itself, so a link with no target counts as present. An
      // error other than not found gives another type and counts as present too, which leans
      // towards not making a new key.
      const bool file_present =
          std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
      auto key = read_master_key_cache();
      if (key) {
        cache(*key);
        if (entry.set_secret(base64_encode(*key))) {
          QH_DEBUG(kLogTarget, "crypto: restored master key to keychain from file cache (keeping file backup)");
        } else {
          QH_ERROR(kLogTarget, "crypto: failed to restore master key to keychain (file backup still valid)");
        }
        return *key;
      }
      // A backup that exists but cannot be used means a key was made here before: creating a new
      // one would leave every stored note unreadable. Keep the data and say so instead.
      if (file_present) {
        QH_ERROR(kLogTarget, "crypto: master key missing from keychain and backup file unusable ({})", key.error());
        return Err(
            "No valid master key available (keychain entry missing and the key backup file is unusable). "
            "Existing encrypted notes were kept; restore the keychain entry or the backup file.");
      }
    }
    if (options_.encrypted_values_exist) {
      auto exists = options_.encrypted_values_exist();
      // When the check itself fails, nothing is known about existing values, so no key is made
      // either.
      if (!exists) return Err("Failed to check for existing encrypted notes: " + exists.error());
      if (*exists) {
        QH_ERROR(kLogTarget,
                 "crypto: master key missing from keychain while encrypted notes exist; not creating a new one");
        return Err(
            "No valid master key available (keychain entry missing). Existing encrypted notes were kept; "
            "restore the keychain entry to read them.");
      }
    }
    Key fresh{};
    if (auto r = fill_random(fresh); !r) return Err("Failed to store key in keychain: " + r.error());
    KeyWipe wipe{fresh};
    std::string text = base64_encode(fresh);
    // The store comes first. If it refuses, the new key is given up before anything is encrypted
    // with a key that would be lost at exit.
    auto stored = entry.set_secret(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!stored) return Err("Failed to store key in keychain: " + stored.error());
    if (master_key_file_cache_enabled()) {
      // A failed backup does not undo the new key, since the credential store already holds it.
      if (auto w = write_master_key_cache(fresh); !w) {
        QH_ERROR(kLogTarget, "crypto: warning: failed to write master key file cache: {}", w.error());
      }
    }
    QH_DEBUG(kLogTarget, "crypto: generated new master key and stored in keychain (and file cache)");
    cache(fresh);
    // Returns the cached copy; `fresh` is wiped on the way out.
    return key_;
  }

  QH_ERROR(kLogTarget, "crypto: failed to read master key from keychain ({}).", secret.error().message);
  // A locked store still holds its key: nothing is made in its place, and the user is told why.
  return from_file(
      secret.error().locked ? KEYRING_LOCKED : "Failed to read master key from keychain and no file cache available.",
      "crypto: using master key from file cache and restored to keychain (keeping file backup)",
      "crypto: using master key from file cache (keychain restore failed, file backup still valid)");
}

// ---- secure deletion ----------------------------------------------------------------------

namespace {
std::string io_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }
}  // namespace

Status secure_delete_file(const std::filesystem::path& path) {
  auto st = examine_nofollow(path);
  // A missing file counts as deleted, so calling this twice is no error.
  if (!st || st->kind == PathKind::Missing) return {};  // nothing there (or nothing we can examine)
  if (st->kind == PathKind::Link) return Err("Refusing to follow symlink: " + path.string());
  if (st->kind != PathKind::File) return Err("Expected file: " + path.string());
  const std::uint64_t size = st->size;
  // Past the limit the file is removed without being overwritten, and the log says so.
  if (size > SECURE_DELETE_MAX_BYTES) {
    QH_WARN(kLogTarget, "File too large for secure deletion, using standard delete: {}", path.string());
    if (auto removed = remove_file(path); !removed) return Err(io_error(removed.error().code));
    return {};
  }
  auto opened = open_file_nofollow(path, OpenMode::Overwrite);
  if (!opened) return Err(io_error(opened.error().code));
  const int fd = *opened;
  // Closes the descriptor on the early returns below. A negative value means it has already been
  // handed over.
  struct FdClose {
    int fd;
    ~FdClose() {
      if (fd >= 0) close_file(fd);
    }
  } guard{fd};
  // The file we opened must be the one we examined (not swapped for something else meanwhile).
  auto identity = identity_of(fd);
  if (!identity) return Err(io_error(identity.error().code));
  if (!is_regular_file(fd) || *identity != st->identity) return Err("Expected file: " + path.string());
  std::array<std::uint8_t, SECURE_DELETE_CHUNK> buffer{};
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, SECURE_DELETE_CHUNK));
  std::uint64_t remaining = size;
  while (remaining > 0) {
    // The last piece may be shorter: a file of two and a half chunks is written as one, one and a
    // half, so the file does not grow.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, remaining));
    // New random bytes for each piece. A failure from here on returns before the removal, so the
    // file stays, perhaps partly overwritten.
    if (auto r = fill_random(std::span(buffer.data(), n)); !r) return Err(r.error());
    if (const int e = write_all(fd, std::string_view(reinterpret_cast<const char*>(buffer.data()), n)); e != 0) {
      return Err(io_error(e));
    }
    remaining -= n;
  }
  // Must come before the removal: otherwise the system may drop the written pages together with
  // the file, and the old content would stay on the disk.
  if (const int e = sync_file(fd); e != 0) return Err(io_error(e));
  // The explicit close takes over so that its error can be reported. Without this the guard would
  // close the same number again, which may belong to another file by then.
  guard.fd = -1;
  if (const int e = close_file(fd); e != 0) return Err(io_error(e));
  if (auto removed = remove_file(path); !removed) return Err(io_error(removed.error().code));
  QH_DEBUG(kLogTarget, "Securely deleted file: {}", path.string());
  return {};
}

}  // namespace qh::crypto
