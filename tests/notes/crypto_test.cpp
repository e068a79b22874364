/*
 * Checks that note fields sealed as "version:nonce:ciphertext" open again, and that wrong, damaged
 * or malformed values are refused with fixed error texts. v1 values depend on the master key and a
 * context, v2 values on a password as well. A fixture file pins key derivation and stored format
 * to known results, while the other tests seal their own values and then alter them. Tests that
 * seal or open values hold a ScopedKeySource, whose source counts fetches in calls and answers
 * with the text in failure while that is set. Those two fields let the tests show when the master
 * key is asked for and how its errors travel.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "crypto.hpp"
#include "notes_test_support.hpp"

namespace qh {
namespace {

using notes_test::ScopedKeySource;

// The stream is not checked here, so a file that cannot be opened reaches the parser as empty
// text.
json load_fixture() {
  std::ifstream in(std::string(QH_SOURCE_DIR) + "/tests/notes/fixtures/field_values.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Needs valid base64 of at most the key's size, because the bytes are copied straight into the
// fixed-size key. A shorter value would leave zeros at the end.
crypto::Key fixture_key(const json& fx) {
  auto bytes = crypto::base64_decode(fx["master_key_base64"].get<std::string>());
  crypto::Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string hex(const crypto::Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : k) {
    // High half first: the byte 0x3c gives digits[3] and digits[12], "3c".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(FieldEncryption, KeysMatchIndependentDerivation) {
  const json fx = load_fixture();
  const auto master = fixture_key(fx);
  const auto context = fx["context"].get<std::string>();
  // Hex text is compared rather than raw bytes, so a mismatch prints in the same form as the
  // fixture.
  EXPECT_EQ(hex(crypto::derive_local_key(master, context)), fx["local_key_hex"]);
  EXPECT_EQ(hex(crypto::derive_offline_key(master, context, crypto::as_bytes(fx["password"].get<std::string>()))),
            fx["offline_key_hex"]);
}

TEST(FieldEncryption, ValuesMadeByAnIndependentToolDecrypt) {
  const json fx = load_fixture();
  ScopedKeySource key(fixture_key(fx));
  const auto context = fx["context"].get<std::string>();
  const auto password = fx["password"].get<std::string>();
  for (const auto& c : fx["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto stored = c["stored"].get<std::string>();
    const auto plain = c["plain"].get<std::string>();
    // The two openers are not symmetric. decrypt_v2 also takes a v1 value and ignores the password
    // for it, while decrypt_v1 refuses a v2 value by its prefix.
    if (stored.starts_with("v1:")) {
      EXPECT_EQ(crypto::decrypt_v1(stored, context), plain);
      EXPECT_EQ(crypto::decrypt_v2(stored, context, crypto::as_bytes("any password")), plain);
    } else {
      EXPECT_EQ(crypto::decrypt_v2(stored, context, crypto::as_bytes(password)), plain);
      EXPECT_EQ(crypto::decrypt_v1(stored, context), Err("Data is not encrypted (missing v1 prefix)"));
    }
    // Here the plain text is itself a stored value, so a second opening with the password must
    // give the innermost text.
    if (c.contains("inner_plain")) {
      EXPECT_EQ(crypto::decrypt_v2(plain, context, crypto::as_bytes(password)), c["inner_plain"].get<std::string>());
    }
  }
}

TEST(FieldEncryption, RoundTripsWithFreshNonceAndExactShape) {
  ScopedKeySource key;
  const std::string texts[] = {"", "a", "Café 😀 – ünïcödé", std::string(1000, 'x')};
  for (const auto& text : texts) {
    auto a = crypto::encrypt_v1(text, "user-1");
    auto b = crypto::encrypt_v1(text, "user-1");
    ASSERT_TRUE(a && b);
    // Same text, context and master key: only a new nonce for each sealing makes the two results
    // differ.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(crypto::decrypt_v1(*a, "user-1"), text);
    EXPECT_EQ(crypto::decrypt_v1(*b, "user-1"), text);
    ASSERT_EQ(a->substr(0, 3), "v1:");
    EXPECT_EQ(a->at(19), ':');  // 16 nonce characters
    // The first 20 characters are "v1:", 16 of nonce and a colon. The rest is padded base64 of the
    // text plus a 16-byte tag: "a" gives 17 bytes, (17 + 2) / 3 = 6 groups, 24 characters. The
    // size counts UTF-8 bytes, not letters.
    EXPECT_EQ(a->size() - 20, 4 * ((text.size() + 16 + 2) / 3));
    auto v2 = crypto::encrypt_v2(text, "user-1", crypto::as_bytes("pw"));
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->substr(0, 3), "v2:");
    EXPECT_EQ(crypto::decrypt_v2(*v2, "user-1", crypto::as_bytes("pw")), text);
  }
  auto empty = crypto::encrypt_v1("", "u");
  // With no text the tag alone is left: 16 bytes make 6 groups, and the last group holds one byte,
  // hence the two padding signs.
  EXPECT_EQ(empty->size() - 20, 24u);
  EXPECT_TRUE(empty->ends_with("=="));
}

TEST(FieldEncryption, WrongContextOrPasswordFailsAuthentication) {
  ScopedKeySource key;
  auto v1 = crypto::encrypt_v1("secret", "alice");
  auto r1 = crypto::decrypt_v1(*v1, "bob");
  ASSERT_FALSE(r1);
  // Only the start is compared, since the text after the colon is detail that this test does not
  // fix.
  EXPECT_TRUE(r1.error().starts_with("Decryption failed (wrong key or corrupted data): ")) << r1.error();
  auto v2 = crypto::encrypt_v2("secret", "alice", crypto::as_bytes("right"));
  auto r2 = crypto::decrypt_v2(*v2, "alice", crypto::as_bytes("wrong"));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().starts_with("Decryption failed (wrong password or corrupted data): ")) << r2.error();
}

// Malformed values are refused with their texts before the master key is asked for.
TEST(FieldEncryption, MalformedValuesFailWithoutTouchingTheKey) {
  ScopedKeySource key;
  const std::string nonce = "AAAAAAAAAAAAAAAA";         // 12 bytes
  const std::string body = "AAAAAAAAAAAAAAAAAAAAAA==";  // 16 bytes
  struct Case {
    std::string stored;
    bool v2;
    std::string expected;  // exact, or a prefix when it ends with ": "
  };
  // The rows follow the order of the refusals: prefix, number of parts, base64, nonce length. A
  // colon at the end counts as one more part. An empty nonce is valid base64 and so fails only by
  // its length. The body ending in "AB==" has the right length, but B leaves a bit set that
  // belongs to no byte.
  const Case cases[] = {
      {"", false, "Data is not encrypted (missing v1 prefix)"},
      {"v1", false, "Data is not encrypted (missing v1 prefix)"},
      {"V1:" + nonce + ":" + body, false, "Data is not encrypted (missing v1 prefix)"},
      {"plain text", true, "Data is not password-encrypted (missing v2 prefix)"},
      {"v2", true, "Data is not password-encrypted (missing v2 prefix)"},
      {"v1:" + nonce, false, "Invalid encrypted format"},
      {"v1:" + nonce + ":" + body + ":x", false, "Invalid encrypted format"},
      {"v2:" + nonce + ":" + body + ":", true, "Invalid encrypted format"},
      {"v1:" + nonce + "#:" + body, false, "Invalid nonce: "},
      {"v1:" + nonce + ":AAAAAAAAAAAAAAAAAAAAAA", false, "Invalid ciphertext: "},
      {"v1:" + nonce + ":AAAAAAAAAAAAAAAAAAAAAB==", false, "Invalid ciphertext: "},
      {"v2:" + nonce + ":A=AA", true, "Invalid ciphertext: "},
      {"v1::" + body, false, "Invalid nonce length"},
      {"v1:AAAAAAAAAAAA:" + body, false, "Invalid nonce length"},
      {"v2:AAAA:" + body, true, "Invalid nonce length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto r = c.v2 ? crypto::decrypt_v2(c.stored, "u", crypto::as_bytes("pw")) : crypto::decrypt_v1(c.stored, "u");
    ASSERT_FALSE(r);
    if (c.expected.ends_with(": ")) {
      // The size check makes sure that some detail really follows the fixed prefix.
      EXPECT_TRUE(r.error().starts_with(c.expected) && r.error().size() > c.expected.size()) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
  }
  // Holds for all rows together: one fetch in a single row would break it.
  EXPECT_EQ(key.source().calls.load(), 0);
}

TEST(FieldEncryption, ShortOrTamperedCiphertextIsADecryptionFailure) {
  ScopedKeySource key;
  auto r = crypto::decrypt_v1("v1:AAAAAAAAAAAAAAAA:AAAA", "u");  // 3 bytes, shorter than the tag
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Decryption failed (wrong key or corrupted data): ")) << r.error();
  auto good = *crypto::encrypt_v1("hello", "u");
  auto tampered = good;
  // "hello" and its tag are 21 bytes, 28 characters without padding, so this position carries
  // data. Swapping one letter for another keeps the base64 valid, and the failure has to come from
  // authentication.
  tampered[good.size() - 3] = tampered[good.size() - 3] == 'A' ? 'B' : 'A';
  auto t = crypto::decrypt_v1(tampered, "u");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with("Decryption failed (wrong key or corrupted data): ")) << t.error();
}

TEST(FieldEncryption, InvalidUtf8PlaintextIsRefused) {
  // A value sealed over bytes that are not UTF-8.
  ScopedKeySource key;
  // The bytes 0xff and 0xfe never occur in UTF-8. Sealing accepts them, so the refusal comes on
  // opening, after the value has been authenticated.
  auto stored = crypto::encrypt_v1(std::string("ok\xff\xfe", 4), "u");
  ASSERT_TRUE(stored);
  auto r = crypto::decrypt_v1(*stored, "u");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Invalid UTF-8 after decryption: ")) << r.error();
}

TEST(FieldEncryption, KeyFailurePassesThrough) {
  ScopedKeySource key;
  // The value opened below is well formed, as a malformed one would be refused before this failure
  // could show.
  key.source().failure = "Failed to store key in keychain: denied";
  EXPECT_EQ(crypto::encrypt_v1("x", "u"), Err("Failed to store key in keychain: denied"));
  EXPECT_EQ(crypto::decrypt_v1("v1:AAAAAAAAAAAAAAAA:AAAAAAAAAAAAAAAAAAAAAA==", "u"),
            Err("Failed to store key in keychain: denied"));
}

// A listing opens every value with one opener: the same results and texts as one value at a time,
// with the master key fetched once (and asked again after a failure, as single values do).
TEST(FieldEncryption, OneOpenerGivesTheSameResultsWithOneKeyFetch) {
  ScopedKeySource key;
  const auto pw = crypto::as_bytes("pw");
  const std::string v1 = *crypto::encrypt_v1("first note", "u");
  const std::string v2 = *crypto::encrypt_v2("second note", "u", pw);
  const std::string other_user = *crypto::encrypt_v1("not yours", "someone-else");
  std::string tampered = v1;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // Mixes values that open, values that fail authentication and values refused by their shape,
  // with v1 repeated at the end to use the opener again after failures.
  const std::vector<std::string> values = {v1, v2, other_user, tampered, "v1:AAAAAAAAAAAAAAAA:AAAA", "v1:x", "", v1};
  const int fetches_before = key.source().calls.load();
  crypto::ValueOpener opener("u");
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(opener.decrypt_v1(value), crypto::decrypt_v1(value, "u"));
    EXPECT_EQ(opener.decrypt_v2(value, pw), crypto::decrypt_v2(value, "u", pw));
    EXPECT_EQ(opener.decrypt_v2(value, crypto::as_bytes("wrong")),
              crypto::decrypt_v2(value, "u", crypto::as_bytes("wrong")));
  }
  const int one_at_a_time = key.source().calls.load() - fetches_before;
  // A new opener is needed for counting, because the first one already holds the key.
  crypto::ValueOpener counted("u");
  const int before_counted = key.source().calls.load();
  for (const auto& value : values) (void)counted.decrypt_v2(value, pw);
  EXPECT_EQ(key.source().calls.load() - before_counted, 1);
  // Shows that the count of one above means something: the single calls in the loop do fetch
  // repeatedly.
  EXPECT_GT(one_at_a_time, 1);

  key.source().failure = "Failed to access keychain: locked";
  crypto::ValueOpener failing("u");
  EXPECT_EQ(failing.decrypt_v1(v1), Err("Failed to access keychain: locked"));
  // The same opener must now succeed, so it may keep a fetched key but not a failed fetch.
  key.source().failure.reset();
  EXPECT_EQ(failing.decrypt_v1(v1), "first note");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Each byte string has one accepted spelling. "Zg==" is "f", while "Zh==" differs only in bits
  // that padding discards and is refused; "Zm9=" fails likewise beside "Zm8=". Missing or
  // misplaced padding, a line break, the URL alphabet's "-" and two joined texts are refused too.
  const Case cases[] = {
      {"", true, ""},      {"Zg==", true, "f"},   {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zg", false, ""},   {"Zh==", false, ""},   {"Zm9=", false, ""},  {"Zg=a", false, ""},
      {"Z===", false, ""}, {"Zm9v\n", false, ""}, {"Zm-v", false, ""},  {"Zg==Zg==", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = crypto::base64_decode(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes);
      EXPECT_EQ(crypto::base64_encode(*r), c.text);
    }
  }
}

}  // namespace
}  // namespace qh
