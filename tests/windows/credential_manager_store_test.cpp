/*
 * Checks that secrets written through CredentialManagerStore can be read back, replaced, kept
 * apart and removed. A test opens an entry for a service and account and then sets or gets the
 * secret through that entry. The random service name in the fixture separates the tests, and
 * tear-down removes the entry stored under the fixture's pair.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/uuid.hpp"
#include "platform/windows/credential_manager_store.hpp"

namespace qh::platform::windows {
namespace {

// Each test uses a service of its own so that runs never see each other's entries.
class CredentialManagerStoreTest : public ::testing::Test {
 protected:
  // The result is ignored because some tests store nothing, and removing an absent entry simply
  // gives false.
  void TearDown() override { CredentialManagerStore::remove(service_, account_); }
  const std::string service_ = "QuillharborTest-" + Uuid::new_v4().to_string();
  const std::string account_ = "local_encryption_master_key";
  CredentialManagerStore store_;
};

TEST_F(CredentialManagerStoreTest, MissingEntryReadsAsNotFound) {
  // Opening works although nothing is stored; the absence shows when the secret is read.
  auto entry = store_.open_entry(service_, account_);
  ASSERT_TRUE(entry) << entry.error();
  auto secret = (*entry)->get_secret();
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().not_found) << secret.error().message;
}

TEST_F(CredentialManagerStoreTest, SecretsRoundTripAndAreReplaced) {
  // The three secrets go to the same entry, so the later writes must replace a longer value
  // completely.
  for (const std::string secret : {"c2BeqcD7WJerdUJyNrYiEeKewBKuiwXdtJZoyJm5JO==", "Grüße 🔑", "x"}) {
    auto writer = store_.open_entry(service_, account_);
    ASSERT_TRUE(writer) << writer.error();
    auto written = (*writer)->set_secret(secret);
    ASSERT_TRUE(written) << written.error();
    // A fresh entry object reads what the store holds, not what the writer remembers.
    auto reader = store_.open_entry(service_, account_);
    ASSERT_TRUE(reader) << reader.error();
    auto read = (*reader)->get_secret();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, secret);
  }
}

TEST_F(CredentialManagerStoreTest, EntriesAreKeptApartByServiceAndAccount) {
  auto mine = store_.open_entry(service_, account_);
  ASSERT_TRUE(mine);
  ASSERT_TRUE((*mine)->set_secret("mine"));
  auto other_account = store_.open_entry(service_, "another_account");
  ASSERT_TRUE(other_account);
  auto read = (*other_account)->get_secret();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().not_found);
  EXPECT_TRUE(CredentialManagerStore::remove(service_, account_));
  // Nothing is left after the first removal, so the second one reports false.
  EXPECT_FALSE(CredentialManagerStore::remove(service_, account_));
}

TEST_F(CredentialManagerStoreTest, EmptyServiceOrAccountIsRefused) {
  EXPECT_FALSE(store_.open_entry("", account_));
  EXPECT_FALSE(store_.open_entry(service_, ""));
}

}  // namespace
}  // namespace qh::platform::windows
