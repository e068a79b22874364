// The Secret Service backend against a real keyring daemon on a private session bus, both started
// here for the test process and stopped after it.

#include <gtest/gtest.h>

#include "crypto.hpp"
#include "notes_key_store.hpp"
#include "notes_test_support.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "support/keyring_suite.hpp"

namespace qh {
namespace {

// One private bus and keyring per test process.
class SecretServiceTest : public test::KeyringSuite {
 protected:
  static void SetUpTestSuite() {
    // Before the keyring runs, the bus offers no Secret Service.
    start_session([] { offered_before_keyring = platform::linux_backend::secret_service_on_session_bus(); });
  }
  static void TearDownTestSuite() { end_session(); }

  static inline bool offered_before_keyring = true;
};

TEST_F(SecretServiceTest, TheBusOffersTheSecretServiceOnlyWhileTheKeyringRuns) {
  EXPECT_FALSE(offered_before_keyring);
  EXPECT_TRUE(platform::linux_backend::secret_service_on_session_bus());
}

TEST_F(SecretServiceTest, EntriesAreStoredReadAndReplaced) {
  auto store = platform::linux_backend::make_secret_service_store();
  auto entry = store->open_entry("QuillharborTest", "account-a");
  ASSERT_TRUE(entry) << entry.error();
  auto missing = (*entry)->get_secret();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().message;
  ASSERT_TRUE((*entry)->set_secret("first"));
  EXPECT_EQ((*entry)->get_secret(), "first");
  ASSERT_TRUE((*entry)->set_secret("second"));
  EXPECT_EQ((*entry)->get_secret(), "second");
  auto other = store->open_entry("QuillharborTest", "account-b");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->get_secret());
}

TEST_F(SecretServiceTest, MasterKeyIsCreatedOnceAndReadBack) {
  auto make = [] {
    crypto::MasterKeyStore::Options o;
    o.store = platform::linux_backend::make_secret_service_store();
    o.app_identifier = "com.quillharbor.test";
    return std::make_shared<crypto::MasterKeyStore>(o);
  };
  auto first = make()->get_master_key();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(make()->get_master_key(), *first);
  auto entry =
      platform::linux_backend::make_secret_service_store()->open_entry("Quillharbor", "local_encryption_master_key");
  EXPECT_EQ((*entry)->get_secret(), crypto::base64_encode(*first));
}

// A key kept in the key file on an earlier run without a Secret Service is carried into the
// Secret Service once one is there, and the file is kept.
TEST_F(SecretServiceTest, AKeyOnlyTheKeyFileHoldsIsCarriedIntoTheSecretService) {
  notes_test::TempDir dir;
  const auto file = dir / "local_notes_key.json";
  ASSERT_TRUE((*notes_key_store::make_key_file_store(file)->open_entry("QuillharborCarry", "key"))->set_secret("kept"));
  auto chosen =
      notes_key_store::make_notes_key_store({.secret_service_available = [] { return true; },
                                             .secret_service = platform::linux_backend::make_secret_service_store(),
                                             .key_file_allowed = [] { return true; },
                                             .key_file = file});
  auto entry = chosen->open_entry("QuillharborCarry", "key");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ((*entry)->get_secret(), "kept");
  auto service = platform::linux_backend::make_secret_service_store()->open_entry("QuillharborCarry", "key");
  EXPECT_EQ((*service)->get_secret(), "kept");
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qh
