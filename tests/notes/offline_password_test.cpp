/*
 * Checks offline passwords from the rules a new one must meet to the record held while a user is
 * unlocked. An accepted password becomes an Argon2id string, which goes into a config with a salt
 * and a creation time; the config is saved per user as JSON, and unlock verifies a typed password
 * against it. Hashing, verifying and config creation are static calls, while the unlock state
 * lives in a manager object and is kept per user ID. The file tests share sample_config and golden
 * fixtures, so a change to the JSON form or the sample must be made in both.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto.hpp"
#include "managers/offline_password.hpp"
#include "notes_test_support.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

namespace op = offline_password;

TEST(OfflinePasswordStrength, RulesInOrder) {
  // An empty second string means the password is accepted. "ab" breaks the length, number and
  // symbol rules at once and must report the length, so that rule is checked first. Length counts
  // characters, not bytes. Whitespace is no symbol: "abc def 123" has 11 characters and a digit
  // but is refused, while the same text with underscores passes.
  const std::pair<std::string, std::string> cases[] = {
      {"ab", "Password must be at least 8 characters"},
      {"abcdefgh!", "Password must contain at least one number"},
      {"abcdefgh1", "Password must contain at least one symbol"},
      {"abcdefg1!", ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Password must be at least 8 characters"},  // 7 x é, 14 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "1!",
       ""},  // 6 x é + digit + symbol
      {"abc def 123", "Password must contain at least one symbol"},
      {"abc_def_123", ""},
      {"abcdefg\xC2\xB2!", ""},          // superscript two counts as a number
      {"abcdefg1\xF0\x9F\x98\x80", ""},  // an emoji counts as a symbol
      {"abcdef1\t\n", "Password must contain at least one symbol"},
  };
  for (const auto& [pw, expected] : cases) {
    SCOPED_TRACE(pw);
    auto r = OfflinePasswordManager::validate_password_strength(pw);
    if (expected.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r, Err(expected));
  }
}

TEST(OfflinePasswordHash, PhcFormAndVerification) {
  std::array<std::uint8_t, 32> salt{};
  salt.fill(0x11);
  auto phc = OfflinePasswordManager::hash_password("Secret#123", salt);
  ASSERT_TRUE(phc) << phc.error();
  // The parameter prefix takes 31 characters, the salt 43, the separator 1 and the 32-byte hash
  // 43, which makes 118.
  EXPECT_EQ(phc->size(), 118u);
  // Base64 of 32 bytes is 44 characters with one "=" of padding at the end. The PHC form leaves
  // padding out, so just the first 43 are compared.
  EXPECT_TRUE(phc->starts_with("$argon2id$v=19$m=19456,t=2,p=1$" + crypto::base64_encode(salt).substr(0, 43) + "$"));
  EXPECT_TRUE(OfflinePasswordManager::verify_password("Secret#123", *phc));
  EXPECT_EQ(OfflinePasswordManager::verify_password("secret#123", *phc), Err("Invalid password"));
}

// A verifier made with other parameters (and another Argon2 variant) verifies with those.
TEST(OfflinePasswordHash, OtherParametersVerify) {
  const std::string pw = "Other#params1";
  const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct P {
    argon2_type type;
    std::uint32_t t, m, p;
  };
  // The fields are variant, passes, memory in KiB and lanes. None of the three sets equals the
  // m=19456,t=2,p=1 that hash_password uses, so a verifier that assumed its own settings would
  // fail here.
  for (const P& p : {P{Argon2_id, 3, 4096, 2}, P{Argon2_id, 1, 8192, 1}, P{Argon2_i, 2, 1024, 1}}) {
    char encoded[256];
    // The null pointer says that no raw hash is wanted, just the encoded string. The 16-byte salt
    // and 24-byte hash also differ from the usual 32, so verification has to take both lengths
    // from the string.
    ASSERT_EQ(argon2_hash(p.t, p.m, p.p, pw.data(), pw.size(), salt, sizeof salt, nullptr, 24, encoded, sizeof encoded,
                          p.type, ARGON2_VERSION_13),
              ARGON2_OK);
    SCOPED_TRACE(encoded);
    EXPECT_TRUE(OfflinePasswordManager::verify_password(pw, encoded));
    EXPECT_EQ(OfflinePasswordManager::verify_password(pw + "x", encoded), Err("Invalid password"));
  }
}

TEST(OfflinePasswordHash, UnreadableHashIsAParseFailure) {
  // The inputs are an empty string, text without separators, a right prefix with a salt that is
  // not base64, and separators alone. They must give a different error from a wrong password, so
  // that a damaged config is not reported as a typing mistake.
  for (const std::string bad : {"", "plain", "$argon2id$v=19$m=19456,t=2,p=1$***$abc", "$$"}) {
    auto r = OfflinePasswordManager::verify_password("whatever1!", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Failed to parse hash: ")) << bad << " -> " << r.error();
  }
}

OfflinePasswordConfig sample_config() {
  OfflinePasswordConfig c;
  c.password_hash =
      "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8$"
      "9Ct+0y4W/7mGkRVpOLnXOdhD3HOd6bgE4h8FkMT8Wgs";
  // The largest value is 31 * 8 = 248, which still fits a byte.
  // ReadingAcceptsAnyLayoutAndReportsFaults writes the same sequence and creation time as JSON
  // text, so the two must change together.
  for (std::size_t i = 0; i < 32; ++i) c.password_salt[i] = static_cast<std::uint8_t>(i * 8);
  c.created_at = 1733270400;
  return c;
}

std::string golden(const std::string& name) {
  return test::read_file(std::string(QH_SOURCE_DIR) + "/tests/notes/fixtures/" + name);
}

TEST(OfflinePasswordFile, SavedFileMatchesGoldenBytes) {
  notes_test::TempDir dir;
  op::AppDataDir app = dir.path();
  ASSERT_TRUE(op::save_password_config(app, "user-1", sample_config()));
  const auto path = dir.path() / "users" / "user-1" / "offline_password.json";
  // The comparison is byte for byte, so key order, indentation and the lack or presence of a final
  // newline are part of the file format.
  EXPECT_EQ(test::read_file(path), golden("offline_password_set.json"));
  EXPECT_TRUE(test::only_the_owner_may_open(path));
  auto loaded = op::load_password_config(app, "user-1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample_config());

  // Clearing the password rewrites the file with a null config; it does not delete the file.
  ASSERT_TRUE(op::save_password_config(app, "user-1", std::nullopt));
  EXPECT_EQ(test::read_file(path), golden("offline_password_null.json"));
  // The literal also pins the fixture itself, so a regenerated golden file cannot quietly change
  // the form.
  EXPECT_EQ(test::read_file(path), "{\n  \"config\": null\n}");
}

TEST(OfflinePasswordFile, ReadingAcceptsAnyLayoutAndReportsFaults) {
  notes_test::TempDir dir;
  op::AppDataDir app = dir.path();
  const auto path = dir.path() / "users" / "u" / "offline_password.json";
  // A file that does not exist is a success holding no config, not an error.
  auto missing = op::load_password_config(app, "u");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  std::string salt = "[";
  for (int i = 0; i < 32; ++i) salt += std::to_string(i * 8) + (i < 31 ? "," : "]");
  const std::string hash = sample_config().password_hash;
  struct Case {
    std::string text;
    std::optional<bool> set;  // nullopt: parse failure expected
  };
  // An absent "config" counts as null, and unknown keys and another key order are accepted. A
  // missing password_hash, a salt element of 256, which no byte can hold, and a repeated key are
  // parse failures.
  const Case cases[] = {
      {"{\"config\":null}", false},
      {"{}", false},
      {"{\"other\":1}", false},
      {"{\"config\":{\"created_at\":1733270400,\"password_salt\":" + salt + ",\"password_hash\":\"" + hash +
           "\",\"extra\":true}}",
       true},
      {"not json", std::nullopt},
      {"{\"config\":{\"password_salt\":" + salt + ",\"created_at\":1}}", std::nullopt},
      {"{\"config\":{\"password_hash\":\"x\",\"password_salt\":[256],\"created_at\":1}}", std::nullopt},
      {"{\"config\":{\"password_hash\":\"x\",\"password_hash\":\"y\",\"password_salt\":" + salt + ",\"created_at\":1}}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An ofstream creates no folders and the test makes none, so users/u has to exist already from
    // the load above.
    std::ofstream(path, std::ios::binary) << c.text;
    auto r = op::load_password_config(app, "u");
    if (!c.set) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("Failed to parse config: ")) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->has_value(), *c.set);
      if (*c.set) {
        EXPECT_EQ(**r, sample_config());
      }
    }
  }
}

TEST(OfflinePasswordFile, UserIdMustBeOnePlainComponent) {
  notes_test::TempDir dir;
  op::AppDataDir app = dir.path();
  // The backslash and the drive form "C:x" are refused on every platform, not just where they have
  // a meaning in paths.
  for (const std::string bad : {"", ".", "..", "a/b", "a\\b", "/abs", "C:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(op::password_config_path(app, bad), Err("Invalid user ID"));
    EXPECT_EQ(op::save_password_config(app, bad, std::nullopt), Err("Invalid user ID"));
  }
  // Refused IDs must be caught before any folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "users"));
  // A failed lookup of the data folder travels in as the argument and comes back with a prefix
  // added.
  op::AppDataDir broken = Err(std::string("no home"));
  EXPECT_EQ(op::password_config_path(broken, "u"), Err("Failed to get app data dir: no home"));
  auto p = op::password_config_path(app, "u");
  ASSERT_TRUE(p);
  EXPECT_TRUE(test::only_the_owner_may_enter(p->parent_path()));
}

TEST(OfflinePasswordManagerTest, UnlockLockAndStatus) {
  OfflinePasswordManager m;
  auto config = OfflinePasswordManager::create_config("First#pass1");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->password_hash.size(), 118u);
  EXPECT_EQ(OfflinePasswordManager::create_config("weak"), Err("Password must be at least 8 characters"));

  EXPECT_FALSE(m.unlocked_password("u"));
  EXPECT_EQ(m.unlock("u", "wrong#pass1", *config), Err("Invalid password"));
  EXPECT_FALSE(m.is_unlocked("u"));
  ASSERT_TRUE(m.unlock("u", "First#pass1", *config));
  // Unlocking a user who is already unlocked succeeds again.
  ASSERT_TRUE(m.unlock("u", "First#pass1", *config));
  EXPECT_EQ(m.unlocked_password("u")->view(), "First#pass1");
  EXPECT_EQ(m.unlock("u", "wrong#pass1", *config), Err("Invalid password"));
  EXPECT_TRUE(m.is_unlocked("u"));  // an existing record stays

  ASSERT_TRUE(m.unlock("v", "First#pass1", *config));
  m.lock("u");
  EXPECT_FALSE(m.is_unlocked("u"));
  EXPECT_TRUE(m.is_unlocked("v"));
  m.lock_all();
  EXPECT_FALSE(m.is_unlocked("v"));
  // Locking with nothing left unlocked must do no harm.
  m.lock_all();
  EXPECT_EQ(op::status_json({true, false}), "{\"is_set\":true,\"is_unlocked\":false}");
}

}  // namespace
}  // namespace qh
