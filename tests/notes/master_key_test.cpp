/*
 * Runs crypto::MasterKeyStore against a simulated credential store, simulated data protection and
 * a map that stands in for the environment. The fixture keeps those three and a temporary
 * directory for the length of a test, while make() builds a new key store on top of them, which
 * plays the part of a newly started process. What one key store leaves in the credential entry or
 * the backup file is therefore what the next one finds. The locked-keyring tests add worker
 * threads that block on an unlock prompt until the test answers it, ends the waits or lets the
 * time limit pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "crypto.hpp"
#include "managers/local_scribes.hpp"
#include "notes_test_support.hpp"
#include "platform/sim/sim_credential_store.hpp"
#include "platform/sim/sim_data_protection.hpp"
#include "support/wait_until.hpp"

namespace qh {
namespace {

using platform::sim::SimCredentialStore;

const std::string SERVICE(crypto::KEYCHAIN_SERVICE);
const std::string ACCOUNT(crypto::KEYCHAIN_ACCOUNT);

class MasterKeyTest : public ::testing::Test {
 protected:
  // Passing false leaves the protector unset, as on a system without data protection, and that
  // turns the backup file off. The getenv callback looks in env at the moment it is called and
  // tells an absent name (nullopt) from an empty value. It captures this, so a key store built
  // from these options must not use it after the fixture is gone.
  crypto::MasterKeyStore::Options options(bool with_protection = true) {
    crypto::MasterKeyStore::Options o;
    o.store = store;
    if (with_protection) o.protector = protector;
    o.app_identifier = "com.quillharbor.test";
    o.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }
  // A new object has no key cached in memory, so calling make() again forces the next lookup back
  // to the entry or the file. Keep the returned pointer instead when a test is about what one
  // process remembers.
  std::shared_ptr<crypto::MasterKeyStore> make(bool with_protection = true) {
    return std::make_shared<crypto::MasterKeyStore>(options(with_protection));
  }
  std::filesystem::path file() const { return dir.path() / "com.quillharbor.test" / "quillharbor_master_key"; }
  // Writes the bytes exactly as given, without protecting them, and replaces earlier content. The
  // stream is a temporary, so the file is closed before the function returns and can be read at
  // once.
  void write_file(const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A file that does not exist reads as an empty vector, not as an error.
  std::vector<std::uint8_t> read_file() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::vector<std::uint8_t> bytes_of(const crypto::Key& k) { return {k.begin(), k.end()}; }
  static crypto::Key key_with(std::uint8_t fill) {
    crypto::Key k;
    k.fill(fill);
    return k;
  }

  notes_test::TempDir dir;
  // The test and the key stores share this object, so a test can look into the entry, count calls
  // or inject faults while a key store is using it.
  std::shared_ptr<SimCredentialStore> store = std::make_shared<SimCredentialStore>();
  std::shared_ptr<platform::sim::SimDataProtection> protector = std::make_shared<platform::sim::SimDataProtection>();
  // Initialised from dir, so it has to stay declared after it: members are built in declaration
  // order.
  std::map<std::string, std::string> env{{"APPDATA", dir.path().string()}};
};

// Without a backup file (Linux), a keyring that lost its entry must not lead to a new key while
// notes encrypted under the old one are stored: they would all list as unreadable.
TEST_F(MasterKeyTest, MissingKeyIsNotReplacedWhileEncryptedNotesExist) {
  // The probe is used twice: called directly to check its answers, and later handed to the key
  // store as its test for stored notes.
  const auto data = dir.path() / "data";
  const auto probe = [data] { return LocalScribesManager::any_encrypted_values(data); };
  EXPECT_EQ(probe(), Result<bool>(false));  // no data directory yet
  {
    notes_test::ScopedKeySource earlier_key;
    auto notes = LocalScribesManager::create(data, std::make_shared<OfflinePasswordManager>());
    ASSERT_TRUE(notes);
    // Asking for an empty list must not make the probe answer true; that takes the encrypted value
    // written by add() below.
    ASSERT_TRUE((*notes)->get_all("empty"));  // a user without notes
    EXPECT_EQ(probe(), Result<bool>(false));
    ASSERT_TRUE((*notes)->add("u", "title", "body", std::nullopt));
  }
  EXPECT_EQ(probe(), Result<bool>(true));

  // Built by hand instead of through options(), so there is neither a protector nor an environment
  // callback, and the probe alone decides between refusing and making a key.
  crypto::MasterKeyStore::Options o;
  o.store = store;  // holds no entry
  o.app_identifier = "com.quillharbor.test";
  o.encrypted_values_exist = probe;
  auto refused = crypto::MasterKeyStore(o).get_master_key();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "No valid master key available (keychain entry missing). Existing encrypted notes were kept; "
            "restore the keychain entry to read them.");
  EXPECT_FALSE(store->peek(SERVICE, ACCOUNT).has_value());
  EXPECT_TRUE(std::filesystem::exists(data / "users" / "u" / "local_scribes.db"));

  // Takes away the one encrypted note. The same options now lead to a new key, because the probe
  // looks at the disk again on each of these two calls.
  std::filesystem::remove_all(data / "users" / "u");
  EXPECT_TRUE(crypto::MasterKeyStore(o).get_master_key());  // nothing to lose: a first key is made
  EXPECT_TRUE(store->peek(SERVICE, ACCOUNT).has_value());
}

TEST_F(MasterKeyTest, FirstStartCreatesKeyOnceAndLaterProcessesReadIt) {
  auto first = make();
  auto key = first->get_master_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(store->peek(SERVICE, ACCOUNT), crypto::base64_encode(*key));
  EXPECT_EQ(first->read_master_key_cache(), *key);
  EXPECT_NE(read_file(), bytes_of(*key));  // stored protected, never in the clear
  // Taken right before the repeated call, so the comparison covers that call alone.
  const int opens = store->opens();
  EXPECT_EQ(first->get_master_key(), *key);
  EXPECT_EQ(store->opens(), opens);           // cached for the process
  EXPECT_EQ(make()->get_master_key(), *key);  // a second process reads the entry
}

// write_master_key_cache fills the file and leaves the entry empty. The next key store finds no
// entry, takes the key of 32 sevens from the file and writes it back to the entry as base64.
TEST_F(MasterKeyTest, MissingEntryIsRestoredFromTheBackupFile) {
  auto k = key_with(7);
  ASSERT_TRUE(make()->write_master_key_cache(k));
  EXPECT_EQ(make()->get_master_key(), k);
  EXPECT_EQ(store->peek(SERVICE, ACCOUNT), crypto::base64_encode(k));
}

TEST_F(MasterKeyTest, BadEntriesAreRepairedFromTheFileOrFailWithTheirTexts) {
  struct Case {
    std::string entry;
    std::string switch_value;  // "" = unset
    bool file;
    std::string expected_error;  // empty: the file's key is returned and written back
  };
  // The two kinds of bad entry have different texts: "not base64!" cannot be decoded and is
  // corrupt, while sixteen bytes decode well but are not the 32 of a key and are invalid. With the
  // switch at "0" a good file counts as no file, so the first case fails although its file is
  // there.
  const Case cases[] = {
      {"not base64!", "0", true, "No valid master key available (keychain corrupt and no file cache)."},
      {"not base64!", "", false, "No valid master key available (keychain corrupt and no file cache)."},
      {"not base64!", "", true, ""},
      {crypto::base64_encode(std::vector<std::uint8_t>(16, 1)), "", true, ""},
      {crypto::base64_encode(std::vector<std::uint8_t>(16, 1)), "0", true,
       "No valid master key available (keychain invalid and no file cache)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " switch=" + c.switch_value);
    store->put(SERVICE, ACCOUNT, c.entry);
    // Clears what the case before left behind: the first case writes a file, and the second one
    // must start without any.
    std::filesystem::remove_all(dir.path() / "com.quillharbor.test");
    if (c.switch_value.empty())
      env.erase("QH_ALLOW_MASTER_KEY_FILE_CACHE");
    else
      env["QH_ALLOW_MASTER_KEY_FILE_CACHE"] = c.switch_value;
    const auto k = key_with(9);
    // Stored in protected form, as the key store itself would have left it.
    if (c.file) write_file(*protector->protect(bytes_of(k)));
    auto r = make()->get_master_key();
    if (c.expected_error.empty()) {
      EXPECT_EQ(r, k);
      EXPECT_EQ(store->peek(SERVICE, ACCOUNT), crypto::base64_encode(k));
    } else {
      EXPECT_EQ(r, Err(c.expected_error));
      EXPECT_EQ(store->peek(SERVICE, ACCOUNT), c.entry);  // left as it is
    }
  }
}

// The value is compared as text, with no trimming or number parsing, so "00" and " 0" leave the
// file cache on, as do an empty and an unset variable.
TEST_F(MasterKeyTest, SwitchReadsExactlyZeroAsOff) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true}, {"false", true}, {"00", true}, {" 0", true}, {"1", true}, {"0", false}};
  for (const auto& [value, enabled] : cases) {
    if (value)
      env["QH_ALLOW_MASTER_KEY_FILE_CACHE"] = *value;
    else
      env.erase("QH_ALLOW_MASTER_KEY_FILE_CACHE");
    EXPECT_EQ(make()->master_key_file_cache_enabled(), enabled) << value.value_or("<unset>");
  }
}

// The switch is unset here, which means on when there is a protector; without one the file cache
// stays off all the same.
TEST_F(MasterKeyTest, WithoutDataProtectionNoFileIsReadOrWritten) {
  auto k = make(false)->get_master_key();
  ASSERT_TRUE(k);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(make(false)->master_key_file_cache_enabled());
}

// The three bytes are no usable key, and with the switch on such a file would block the making of
// a new one. With the switch off the file is not consulted, so a key is made and the file keeps
// its bytes.
TEST_F(MasterKeyTest, SwitchOffAndNoEntryCreatesEntryOnlyAndLeavesFileAlone) {
  env["QH_ALLOW_MASTER_KEY_FILE_CACHE"] = "0";
  write_file({1, 2, 3});
  auto k = make()->get_master_key();
  ASSERT_TRUE(k);
  EXPECT_EQ(store->peek(SERVICE, ACCOUNT), crypto::base64_encode(*k));
  EXPECT_EQ(read_file(), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A key made earlier must never be silently replaced: with the entry gone and the backup file
// present but unusable, the call fails and creates nothing.
TEST_F(MasterKeyTest, MissingEntryWithUnusableFileFailsInsteadOfMakingANewKey) {
  // One byte less and one byte more than a raw key, which is 32 bytes long: a near miss must not
  // be cut or padded into a key.
  for (std::size_t size : {31u, 33u}) {
    write_file(std::vector<std::uint8_t>(size, 4));
    auto r = make()->get_master_key();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("No valid master key available")) << r.error();
    EXPECT_EQ(store->peek(SERVICE, ACCOUNT), std::nullopt);
    EXPECT_EQ(read_file().size(), size);
  }
}

// Restoring from the file and protecting the file happen in separate calls. The first key store
// finds no entry, accepts the 32 raw bytes and fills the entry, leaving the file as it was. The
// second finds the entry and then writes the file anew in protected form.
TEST_F(MasterKeyTest, UnprotectedFileOf32BytesIsAcceptedAndRewrittenProtected) {
  auto k = key_with(3);
  write_file(bytes_of(k));
  EXPECT_EQ(make()->get_master_key(), k);  // B1: restored to the entry
  EXPECT_EQ(read_file(), bytes_of(k));
  EXPECT_EQ(make()->get_master_key(), k);  // A3: rewrites the file protected
  EXPECT_NE(read_file(), bytes_of(k));
  EXPECT_EQ(make()->read_master_key_cache(), k);
}

TEST_F(MasterKeyTest, StoreFailuresGiveTheirTexts) {
  store->set_faults({.open = "bus unreachable"});
  EXPECT_EQ(make()->get_master_key(), Err("Failed to access keychain: bus unreachable"));

  // Each call hands over a whole set of faults, so naming only write also ends the open fault from
  // above.
  store->set_faults({.write = "locked collection"});
  // The same object is kept for the retry below, to show that a failed call leaves nothing cached.
  // The backup is not written either when the entry could not be stored.
  auto r = make();
  EXPECT_EQ(r->get_master_key(), Err("Failed to store key in keychain: locked collection"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  store->set_faults({});
  EXPECT_TRUE(r->get_master_key());  // the next call starts again

  // The successful call just above left a key behind; file and entry are removed so that the read
  // fault has nothing to fall back on. Once a backup is written again, the same fault is covered
  // by it.
  std::filesystem::remove(file());
  store->erase(SERVICE, ACCOUNT);
  store->set_faults({.read = "prompt dismissed"});
  EXPECT_EQ(make()->get_master_key(), Err("Failed to read master key from keychain and no file cache available."));
  auto k = key_with(5);
  ASSERT_TRUE(make()->write_master_key_cache(k));
  EXPECT_EQ(make()->get_master_key(), k);
}

// A locked keyring holds every read for as long as its unlock prompt stands.
class LockedKeyringTest : public MasterKeyTest {
 protected:
  void SetUp() override {
    // The key exists behind the lock, so an answer of "missing", or a newly made key, would be
    // wrong in these tests.
    store->put(SERVICE, ACCOUNT, crypto::base64_encode(kept));
    store->lock();
  }
  void TearDown() override { store->answer_prompts(true); }  // nothing stays waiting past the test

  // Call it on the test's own thread, since that thread's id is recorded as the main one. There is
  // no protector, so a backup file cannot answer in place of the locked entry. The callback holds
  // its own reference to the counter and raises it for callers on either kind of thread.
  std::shared_ptr<crypto::MasterKeyStore> make_locked(std::chrono::milliseconds wait) {
    auto o = options(false);
    o.wait = wait;
    // Asked by each caller once it has joined the retrieval under way, just before it waits.
    o.on_main_thread = [main = std::this_thread::get_id(), joined = joined] {
      ++*joined;
      return std::this_thread::get_id() == main;
    };
    return std::make_shared<crypto::MasterKeyStore>(o);
  }
  std::future<Result<crypto::Key>> ask_on_worker(const std::shared_ptr<crypto::MasterKeyStore>& keys) {
    // The async policy guarantees a separate thread; a deferred call would run on the thread that
    // asks for the result, which is the main one here. The copied pointer keeps the key store
    // alive until the call ends.
    return std::async(std::launch::async, [keys] { return keys->get_master_key(); });
  }

  // Waits until `count` callers in all wait for the key (each is counted as it starts to wait).
  bool wait_for_callers(int count) const {
    return test::wait_until([&] { return *joined >= count; }, std::chrono::seconds(30));
  }

  const crypto::Key kept = key_with(0x42);
  const std::chrono::milliseconds limit = test::patience(std::chrono::seconds(30));
  std::shared_ptr<std::atomic<int>> joined = std::make_shared<std::atomic<int>>(0);
};

TEST_F(LockedKeyringTest, OnePromptServesEveryWaitingCallerAndTheMainThreadIsNotHeld) {
  auto keys = make_locked(std::chrono::minutes(10));
  std::vector<std::future<Result<crypto::Key>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(ask_on_worker(keys));
  ASSERT_TRUE(store->wait_for_prompts(1, limit));

  // The main thread is answered while the prompt still stands, and asks the store nothing itself.
  EXPECT_EQ(keys->get_master_key(), Err(std::string(crypto::KEYRING_LOCKED)));
  EXPECT_EQ(store->prompts_standing(), 1);
  // A wait of zero only polls: timeout means the workers are still held and were not released by
  // the main thread's answer.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  store->answer_prompts(true);
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(w.get(), kept);
  }
  EXPECT_EQ(keys->get_master_key(), kept);
  EXPECT_EQ(store->prompts(), 1);
  // One read served three workers and the later call from the main thread, which got the key
  // already fetched.
  EXPECT_EQ(store->reads(), 1);
  EXPECT_EQ(store->writes(), 0);
}

TEST_F(LockedKeyringTest, ADismissedPromptIsALockedKeyringAndNoNewKeyIsMade) {
  auto keys = make_locked(std::chrono::minutes(10));
  auto first = ask_on_worker(keys);
  auto second = ask_on_worker(keys);
  // Both wait on the one prompt before it is dismissed (a caller that came later would show a new
  // prompt of its own).
  ASSERT_TRUE(wait_for_callers(2));
  ASSERT_TRUE(store->wait_for_prompts(1, limit));
  store->answer_prompts(false);
  // Goes over pointers because futures cannot be copied.
  for (auto* w : {&first, &second}) {
    ASSERT_EQ(w->wait_for(limit), std::future_status::ready);
    EXPECT_EQ(w->get(), Err(std::string(crypto::KEYRING_LOCKED)));
  }
  EXPECT_EQ(store->prompts(), 1);
  // A dismissal taken for a missing entry would have led to a new key being written over the kept
  // one.
  EXPECT_EQ(store->writes(), 0);
  EXPECT_EQ(store->peek(SERVICE, ACCOUNT), crypto::base64_encode(kept));

  // The next request asks again, and an unlock then gives the kept key.
  auto again = ask_on_worker(keys);
  ASSERT_TRUE(store->wait_for_prompts(1, limit));
  store->answer_prompts(true);
  ASSERT_EQ(again.wait_for(limit), std::future_status::ready);
  EXPECT_EQ(again.get(), kept);
  // One prompt was shared by the first two callers and one belongs to the retry, so a dismissal is
  // not remembered as the answer.
  EXPECT_EQ(store->prompts(), 2);
}

TEST_F(LockedKeyringTest, AtExitEveryWaitingRequestIsAnsweredThoughThePromptStands) {
  auto keys = make_locked(std::chrono::minutes(10));
  auto waiting = ask_on_worker(keys);
  ASSERT_TRUE(store->wait_for_prompts(1, limit));
  // Releases the waiting caller but leaves the prompt standing, as the count below shows; TearDown
  // answers it afterwards.
  keys->end_waits();
  ASSERT_EQ(waiting.wait_for(limit), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Err(std::string(crypto::KEY_WAIT_ENDED)));
  EXPECT_EQ(store->prompts_standing(), 1);
}

TEST_F(LockedKeyringTest, AWaitPastItsBoundIsToldTheKeyringIsLockedAndTheLateKeyServesLaterCalls) {
  // With a limit of one millisecond the worker gives up while the retrieval goes on without it.
  // The prompt may appear only after the caller has been answered, which is why it is waited for
  // afterwards.
  auto keys = make_locked(std::chrono::milliseconds(1));
  auto bounded = ask_on_worker(keys);
  ASSERT_EQ(bounded.wait_for(limit), std::future_status::ready);
  EXPECT_EQ(bounded.get(), Err(std::string(crypto::KEYRING_LOCKED)));
  ASSERT_TRUE(store->wait_for_prompts(1, limit));
  store->answer_prompts(true);
  ASSERT_TRUE(test::wait_until([&] { return store->reads() == 1 && store->prompts_standing() == 0; }, limit));
  // The retrieval may still be handing its key over: a call meanwhile joins it, none asks again.
  ASSERT_TRUE(test::wait_until([&] { return keys->get_master_key() == Result<crypto::Key>(kept); }, limit));
  // Still one prompt and one read, however many times the loop above asked.
  EXPECT_EQ(store->prompts(), 1);
  EXPECT_EQ(store->reads(), 1);
}

// With APPDATA set the path starts there; without it HOME is used, and with neither the path is
// relative to the current directory.
TEST_F(MasterKeyTest, CachePathFollowsAppdataThenHome) {
  EXPECT_EQ(make()->master_key_cache_path(), file());
  env.erase("APPDATA");
  env["HOME"] = "/home/someone";
  EXPECT_EQ(make()->master_key_cache_path(),
            std::filesystem::path("/home/someone/com.quillharbor.test/quillharbor_master_key"));
  env.erase("HOME");
  EXPECT_EQ(make()->master_key_cache_path(), std::filesystem::path("./com.quillharbor.test/quillharbor_master_key"));
}

}  // namespace
}  // namespace qh
