// A locked keyring on a private session bus: its answers are not taken for a missing entry, and a
// prompt left standing holds neither the main thread nor more than one request's prompt. Each
// test runs in a process of its own with its own bus and keyring (CTest runs them apart).

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <future>
#include <thread>

#include "crypto.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "support/keyring_suite.hpp"
#include "support/wait_until.hpp"

namespace qh {
namespace {

class LockedKeyringTest : public test::KeyringSuite {
 protected:
  static void SetUpTestSuite() { start_session(); }
  static void TearDownTestSuite() { end_session(); }
};

// Locks the keyring's default collection (no prompt is needed for that); an error text or "".
std::string lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return error ? error->message : "no Secret Service";
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  std::string failure;
  if (!collection) {
    failure = error ? error->message : "no default collection";
  } else {
    GList* objects = g_list_append(nullptr, collection);
    if (secret_service_lock_sync(service, objects, nullptr, nullptr, &error) < 1)
      failure = error ? error->message : "nothing was locked";
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_clear_error(&error);
  g_object_unref(service);
  return failure;
}

// Stores a device key in the keyring and locks it; an error text or "".
std::string store_device_key_and_lock(platform::CredentialStore& store) {
  crypto::Key key{};
  key.fill(9);
  auto device_key = store.open_entry(std::string(crypto::KEYCHAIN_SERVICE), std::string(crypto::KEYCHAIN_ACCOUNT));
  if (!device_key) return device_key.error();
  if (auto stored = (*device_key)->set_secret(crypto::base64_encode(key)); !stored)
    return "the device key was not stored";
  return lock_default_collection();
}

// Nobody answers the unlock prompt on this bus
// (there is no prompter), which the keyring reports as a dismissed prompt: libsecret then gives
// no secret and no error, as for a missing entry. The entry is there, locked.
TEST_F(LockedKeyringTest, ALockedEntryIsReadAsLockedNotAsMissing) {
  auto store = platform::linux_backend::make_secret_service_store();
  auto entry = store->open_entry("QuillharborLocked", "key");
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_TRUE((*entry)->set_secret("held"));
  ASSERT_EQ(store_device_key_and_lock(*store), "");
  auto reading = std::async(std::launch::async, [&] { return (*entry)->get_secret(); });
  ASSERT_EQ(reading.wait_for(test::patience(std::chrono::seconds(30))), std::future_status::ready);
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().not_found) << read.error().message;
  EXPECT_TRUE(read.error().locked) << read.error().message;
  auto missing = store->open_entry("QuillharborLocked", "no-such-key");
  ASSERT_TRUE(missing);
  auto none = (*missing)->get_secret();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().not_found) << none.error().message;
}

// The unlock prompt stands (the prompter never answers): requests from worker threads wait for
// the one retrieval, the main thread is answered at once, and the keyring shows a single prompt.
TEST_F(LockedKeyringTest, APromptLeftStandingHoldsNeitherTheMainThreadNorShowsOnePerRequest) {
  auto store = platform::linux_backend::make_secret_service_store();
  ASSERT_EQ(store_device_key_and_lock(*store), "");
  ASSERT_EQ(session->start_silent_prompter(), "");
  crypto::MasterKeyStore::Options o;
  o.store = store;
  o.app_identifier = "com.quillharbor.test";
  o.wait = std::chrono::minutes(10);
  o.on_main_thread = [main = std::this_thread::get_id()] { return std::this_thread::get_id() == main; };
  auto keys = std::make_shared<crypto::MasterKeyStore>(o);
  const auto limit = test::patience(std::chrono::seconds(30));
  std::vector<std::future<Result<crypto::Key>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [keys] { return keys->get_master_key(); }));
  }
  ASSERT_TRUE(test::wait_until([&] { return session->prompts_shown() > 0; }, limit));

  EXPECT_EQ(keys->get_master_key(), Err(std::string(crypto::KEYRING_LOCKED)));
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(session->prompts_shown(), 1);

  // At exit every waiting request is answered, though the prompt still stands.
  keys->end_waits();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(limit), std::future_status::ready);
    EXPECT_EQ(w.get(), Err(std::string(crypto::KEY_WAIT_ENDED)));
  }
  EXPECT_EQ(session->prompts_shown(), 1);
}

}  // namespace
}  // namespace qh
