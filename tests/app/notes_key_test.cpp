// The program started headless on a private session bus: without a Secret Service it refuses to
// save local notes unless the user allowed the private key file (then the notes read back after a
// restart), and with a keyring daemon on the bus the key is kept there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto.hpp"
#include "notes_key_store.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "running_app.hpp"
#include "support/private_keyring.hpp"

namespace qh {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One signed-in page of one run of the program.
struct ProgramRun {
  explicit ProgramRun(const std::filesystem::path& home = {}) : app(home) {
    EXPECT_TRUE(app.running());
    page = app.page();
    auto signed_in = page->invoke("set_current_user", {{"userId", "nurse-1"}, {"authToken", app.token_for("nurse-1")}});
    EXPECT_TRUE(signed_in.ok) << signed_in.value;
  }
  test::PageAnswer add(const std::string& content) {
    return page->invoke("add_local_scribe", {{"title", "Visit"}, {"content", content}});
  }
  json list() {
    auto listed = page->invoke("get_local_scribes");
    EXPECT_TRUE(listed.ok) << listed.value;
    return listed.value;
  }
  void allow_key_file(bool on) {
    EXPECT_TRUE(page->invoke("change_notes_key_file_enabled_setting", {{"enabled", on}}).ok);
  }

  test::RunningApp app;
  std::unique_ptr<test::BridgeClient> page;
};

class HeadlessNotesKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus = std::make_unique<test::PrivateKeyring>();
    if (bus->unavailable().empty()) bus->enter();
  }
  static void TearDownTestSuite() { bus.reset(); }
  void SetUp() override {
    if (!bus->unavailable().empty()) GTEST_SKIP() << bus->unavailable();
  }

  static inline std::unique_ptr<test::PrivateKeyring> bus;
};

TEST_F(HeadlessNotesKey, WithoutASecretServiceNotesAreRefusedUnlessTheKeyFileIsAllowed) {
  bus->stop_keyring();
  ASSERT_FALSE(platform::linux_backend::secret_service_on_session_bus());
  test::TempDir home("qh-notes-key-");
  std::filesystem::path key_file;
  {
    ProgramRun first(home.path());
    auto refused = first.add("BP 120/80");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "No credential store is available: local notes cannot be saved on this device.");
    EXPECT_EQ(first.list(), json::array());

    first.allow_key_file(true);
    auto added = first.add("BP 120/80");
    ASSERT_TRUE(added.ok) << added.value;
    key_file = first.app.data_dir() / std::string(notes_key_store::kKeyFileName);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(first.app.data_dir()), 0700u);
  }
  {
    ProgramRun second(home.path());
    const json notes = second.list();
    ASSERT_EQ(notes.size(), 1u) << notes;
    EXPECT_EQ(notes[0]["content"], "BP 120/80");
    EXPECT_EQ(notes[0]["decrypt_status"], "decrypted");
    // The user takes the permission back: the file stays, but nothing reads it any more.
    second.allow_key_file(false);
  }
  {
    ProgramRun third(home.path());
    const json notes = third.list();
    ASSERT_EQ(notes.size(), 1u) << notes;
    EXPECT_EQ(notes[0]["decrypt_status"], "key_missing");
    EXPECT_EQ(notes[0]["content"], "[Device key missing]");
    EXPECT_EQ(third.add("more").error(), notes_key_store::kNoCredentialStore);
    EXPECT_TRUE(std::filesystem::exists(key_file));
  }
}

TEST_F(HeadlessNotesKey, WithAKeyringOnTheBusTheKeyIsKeptThereAndNotOnDisk) {
  ASSERT_EQ(bus->start_keyring(), "");
  test::TempDir home("qh-notes-key-");
  {
    ProgramRun first(home.path());
    first.allow_key_file(true);  // the file is for devices without a keyring only
    ASSERT_TRUE(first.add("Temp 37.2").ok);
    EXPECT_FALSE(std::filesystem::exists(first.app.data_dir() / std::string(notes_key_store::kKeyFileName)));
  }
  auto entry = platform::linux_backend::make_secret_service_store()->open_entry(std::string(crypto::KEYCHAIN_SERVICE),
                                                                                std::string(crypto::KEYCHAIN_ACCOUNT));
  ASSERT_TRUE(entry) << entry.error();
  auto secret = (*entry)->get_secret();
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(crypto::base64_decode(*secret).value_or(crypto::Bytes{}).size(), crypto::KEY_LEN);
  {
    ProgramRun second(home.path());
    const json notes = second.list();
    ASSERT_EQ(notes.size(), 1u) << notes;
    EXPECT_EQ(notes[0]["content"], "Temp 37.2");
    EXPECT_EQ(notes[0]["decrypt_status"], "decrypted");
  }
  bus->stop_keyring();
}

}  // namespace
}  // namespace qh
