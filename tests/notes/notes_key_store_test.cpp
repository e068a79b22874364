// Where the master key of the local notes is kept: the Secret Service when the bus offers one, the
// private key file only when the user allowed it, and otherwise nowhere (saving is refused).

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>

#include "core/json.hpp"
#include "crypto.hpp"
#include "notes_key_store.hpp"
#include "notes_test_support.hpp"
#include "platform/sim/sim_credential_store.hpp"
#include "support/links.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qh {
namespace {

namespace nks = notes_key_store;

struct Device {
  notes_test::TempDir dir;
  std::shared_ptr<platform::sim::SimCredentialStore> secret_service =
      std::make_shared<platform::sim::SimCredentialStore>();
  bool offered = false;
  bool allowed = false;

  std::filesystem::path key_file() const { return dir / std::string(nks::kKeyFileName); }

  // The master key as a freshly started program asks for it.
  Result<crypto::Key> master_key() {
    crypto::MasterKeyStore::Options o;
    o.store = nks::make_notes_key_store({.secret_service_available = [this] { return offered; },
                                         .secret_service = secret_service,
                                         .key_file_allowed = [this] { return allowed; },
                                         .key_file = key_file()});
    o.app_identifier = "com.quillharbor.test";
    return crypto::MasterKeyStore(o).get_master_key();
  }
  std::optional<std::string> in_secret_service() const {
    return secret_service->peek(std::string(crypto::KEYCHAIN_SERVICE), std::string(crypto::KEYCHAIN_ACCOUNT));
  }
};

TEST(NotesKeyStore, TheKeyGoesWhereTheDeviceAndTheSettingAllow) {
  struct Case {
    bool offered, allowed;
    bool in_service, in_file;
  };
  for (const auto c : {Case{true, false, true, false}, Case{true, true, true, false}, Case{false, true, false, true}}) {
    SCOPED_TRACE(testing::Message() << "secret service " << c.offered << ", key file allowed " << c.allowed);
    Device device;
    device.offered = c.offered;
    device.allowed = c.allowed;
    auto key = device.master_key();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(device.in_secret_service(), c.in_service ? std::optional(crypto::base64_encode(*key)) : std::nullopt);
    EXPECT_EQ(std::filesystem::exists(device.key_file()), c.in_file);
    // The next start reads the same key back.
    EXPECT_EQ(device.master_key(), key);
  }
}

TEST(NotesKeyStore, WithoutASecretServiceAndWithoutTheSettingNoKeyIsMadeAndTheCauseIsNamed) {
  Device device;
  auto key = device.master_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), nks::kNoCredentialStore);
  EXPECT_EQ(key.error(), "No credential store is available: local notes cannot be saved on this device.");
  EXPECT_EQ(device.secret_service->opens(), 0);
  EXPECT_FALSE(std::filesystem::exists(device.key_file()));

  // A key file from a time the setting was on is left alone while it is off.
  device.allowed = true;
  const auto made = device.master_key();
  ASSERT_TRUE(made) << made.error();
  const auto kept = test::read_file(device.key_file());
  device.allowed = false;
  auto refused = device.master_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), nks::kNoCredentialStore);
  EXPECT_EQ(test::read_file(device.key_file()), kept);
}

// A keyring that runs but cannot store (no usable collection, headless): with the key file
// allowed the key is kept there, and read back from there on the next start; without it, saving
// is refused with a sentence that says what to do.
TEST(NotesKeyStore, AKeyringThatCannotStoreFallsBackToTheAllowedKeyFile) {
  const std::string raw =
      "org.freedesktop.DBus.Error.UnknownObject: No such object path '/org/freedesktop/secrets/aliases/default'";
  Device device;
  device.offered = true;
  device.secret_service->set_faults({.write = raw});

  auto refused = device.master_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to store key in keychain: The system keyring could not store the notes key (" +
                                 raw +
                                 "). Turn on keeping the notes key in a file to save notes on this device without "
                                 "it.");
  EXPECT_FALSE(std::filesystem::exists(device.key_file()));

  device.allowed = true;
  auto key = device.master_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(device.in_secret_service());
  const auto record = json::parse(test::read_file(device.key_file()));
  EXPECT_EQ(record[std::string(crypto::KEYCHAIN_SERVICE)][std::string(crypto::KEYCHAIN_ACCOUNT)],
            crypto::base64_encode(*key));
  EXPECT_EQ(device.master_key(), key);
}

// A locked keyring holds the key: its answer is never taken for a missing key, so nothing is
// written to the key file in its place.
TEST(NotesKeyStore, ALockedKeyringIsNotReplacedByTheKeyFile) {
  Device device;
  device.offered = true;
  device.allowed = true;
  device.secret_service->put(std::string(crypto::KEYCHAIN_SERVICE), std::string(crypto::KEYCHAIN_ACCOUNT),
                             crypto::base64_encode(notes_test::counting_key()));
  device.secret_service->lock();
  auto asking = std::async(std::launch::async, [&] { return device.master_key(); });
  ASSERT_TRUE(device.secret_service->wait_for_prompts(1, test::patience(std::chrono::seconds(30))));
  device.secret_service->answer_prompts(false);
  EXPECT_EQ(asking.get(), Err(std::string(crypto::KEYRING_LOCKED)));
  EXPECT_FALSE(std::filesystem::exists(device.key_file()));
  EXPECT_EQ(device.secret_service->writes(), 0);
}

TEST(NotesKeyStore, TheKeyFileIsPrivateAndReplacedThroughARename) {
  notes_test::TempDir dir;
  const auto file = dir / "keys.json";
  auto entry = *nks::make_key_file_store(file)->open_entry("S", "a");
  ASSERT_TRUE(entry->set_secret("first"));
  EXPECT_TRUE(test::only_the_owner_may_open(file));
  // A second name for the first file: a rename leaves it with the old text, an in-place write would not.
  std::filesystem::create_hard_link(file, dir / "old.json");
  ASSERT_TRUE(entry->set_secret("second"));
  EXPECT_NE(test::read_file(dir / "old.json").find("first"), std::string::npos);
  EXPECT_TRUE(test::only_the_owner_may_open(file));
  EXPECT_FALSE(std::filesystem::exists(dir / "keys.json.tmp"));
  EXPECT_EQ((*nks::make_key_file_store(file)->open_entry("S", "a"))->get_secret(), "second");
  auto other = (*nks::make_key_file_store(file)->open_entry("S", "b"))->get_secret();
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().not_found);
}

#ifndef _WIN32
// POSIX modes: a test on Windows cannot open a file to others through its mode.
TEST(NotesKeyStore, AKeyFileThatOthersCouldReadIsMadePrivateBeforeItIsUsed) {
  notes_test::TempDir dir;
  const auto file = dir / "keys.json";
  ASSERT_TRUE((*nks::make_key_file_store(file)->open_entry("S", "a"))->set_secret("kept"));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ((*nks::make_key_file_store(file)->open_entry("S", "a"))->get_secret(), "kept");
  EXPECT_TRUE(test::only_the_owner_may_open(file));
}
#endif

// A key file that is not a plain file of ours is never read, and no new key replaces it (that would
// leave the notes written under it unreadable).
TEST(NotesKeyStore, AKeyFileThatIsNotOursIsRefusedAndNoNewKeyIsMade) {
  struct Case {
    const char* name;
    // Answers why the file could not be made here.
    std::function<std::optional<std::string>(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a link", [](const std::filesystem::path& f) { return test::make_link(f.parent_path() / "elsewhere", f); }},
      {"a folder",
       [](const std::filesystem::path& f) -> std::optional<std::string> {
         std::filesystem::create_directory(f);
         return std::nullopt;
       }},
#ifndef _WIN32  // POSIX owners
      {"another user's file",
       [](const std::filesystem::path& f) -> std::optional<std::string> {
         std::ofstream(f) << R"({"Quillharbor":{"local_encryption_master_key":"AAAA"}})";
         EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         return std::nullopt;
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef _WIN32
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;  // only root can give a file away
#endif
    Device device;
    device.allowed = true;
    if (auto why = c.make(device.key_file())) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << *why << "\n";
      continue;
    }
    auto key = device.master_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "Failed to read master key from keychain and no file cache available.");
  }
}

}  // namespace
}  // namespace qh
