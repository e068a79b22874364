// The Secret Service backend against a real keyring daemon on a private session bus, both started
// here for the test process and stopped after it.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "crypto.hpp"
#include "notes_test_support.hpp"
#include "platform/linux/secret_service_store.hpp"

extern char** environ;

namespace qh {
namespace {

using namespace std::chrono_literals;

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

class Child {
 public:
  // Starts `argv` with `env`; `input` (if any) is written to its standard input, which is then closed.
  // Its standard output goes to `out_path`.
  bool start(std::vector<std::string> argv, std::vector<std::string> env, const std::string& input,
             const std::string& out_path) {
    int in_pipe[2];
    if (::pipe(in_pipe) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    const int rc = posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    if (rc != 0) {
      ::close(in_pipe[1]);
      pid_ = -1;
      return false;
    }
    if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Child() { stop(); }

 private:
  pid_t pid_ = -1;
};

// One private bus and keyring per test process.
class SecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!executable("/usr/bin/dbus-daemon") || !executable("/usr/bin/gnome-keyring-daemon")) {
      skip_reason = "dbus-daemon or gnome-keyring-daemon is not installed";
      return;
    }
    dir = std::make_unique<notes_test::TempDir>();
    const auto run = dir->path() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    const auto conf = dir->path() / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << run.string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const auto addr_file = (dir->path() / "address").string();
    bus = std::make_unique<Child>();
    if (!bus->start({"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
                    {"PATH=/usr/bin:/bin"}, "", addr_file)) {
      skip_reason = "could not start dbus-daemon";
      return;
    }
    std::string address;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(addr_file);
      std::getline(in, address);
      if (!address.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(address.empty()) << "the private bus did not start";
    const auto home = dir->path() / "home";
    std::filesystem::create_directories(home);
    keyring = std::make_unique<Child>();
    ASSERT_TRUE(keyring->start({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                               {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + home.string(),
                                "XDG_RUNTIME_DIR=" + run.string(), "XDG_DATA_HOME=" + (home / "data").string()},
                               "test-keyring-password", (dir->path() / "keyring.log").string()));
    ASSERT_TRUE(wait_for_name(address, "org.freedesktop.secrets", 10s)) << "the keyring did not register";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  static bool wait_for_name(const std::string& address, const char* name, std::chrono::seconds limit) {
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) {
      g_clear_error(&error);
      return false;
    }
    bool owned = false;
    for (auto deadline = std::chrono::steady_clock::now() + limit; !owned && std::chrono::steady_clock::now() < deadline;) {
      GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (reply) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has;
      }
      if (!owned) std::this_thread::sleep_for(50ms);
    }
    g_object_unref(conn);
    return owned;
  }

  static void TearDownTestSuite() {
    keyring.reset();
    bus.reset();
    dir.reset();
  }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }

  static inline std::string skip_reason;
  static inline std::unique_ptr<notes_test::TempDir> dir;
  static inline std::unique_ptr<Child> bus;
  static inline std::unique_ptr<Child> keyring;
};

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
  auto entry = platform::linux_backend::make_secret_service_store()->open_entry("Quillharbor", "local_encryption_master_key");
  EXPECT_EQ((*entry)->get_secret(), crypto::base64_encode(*first));
}

}  // namespace
}  // namespace qh
