#include "support/private_keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "support/wait_until.hpp"

namespace qh::test {
namespace {

using namespace std::chrono_literals;

// Starts `argv` with exactly `env`; `input` is written to its standard input, which is then
// closed; its output goes to `log`. The child ends with this process.
pid_t start_child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& input,
                  const std::filesystem::path& log) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (out >= 0) ::close(out);
  if (pid > 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return pid;
}

void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
    unavailable_ = "dbus-daemon is not installed";
    return;
  }
  const auto run = dir_ / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  const auto conf = dir_ / "bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << run.string()
                      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const auto address_file = dir_ / "address";
  bus_ = start_child({"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
                     {"PATH=/usr/bin:/bin"}, "", address_file);
  if (bus_ <= 0) {
    unavailable_ = "could not start dbus-daemon";
    return;
  }
  wait_until(
      [&] {
        std::ifstream in(address_file);
        std::getline(in, address_);
        return !address_.empty();
      },
      10s, 50ms);
  if (address_.empty()) unavailable_ = "the private bus did not start";
}

PrivateKeyring::~PrivateKeyring() {
  stop_keyring();
  // The process's shared session bus connection ends the process when its bus goes away: not this
  // one's, which goes on purpose.
  if (const char* entered = std::getenv("DBUS_SESSION_BUS_ADDRESS"); entered && address_ == entered) {
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_object_unref(shared);
    }
  }
  stop_child(bus_);
}

void PrivateKeyring::enter() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

std::string PrivateKeyring::start_keyring(std::chrono::seconds limit) {
  if (!unavailable_.empty()) return unavailable_;
  if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return "gnome-keyring-daemon is not installed";
  const auto home = dir_ / "home";
  std::filesystem::create_directories(home);
  keyring_ = start_child({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home.string(),
                          "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "XDG_DATA_HOME=" + (home / "data").string()},
                         "test-keyring-password", dir_ / "keyring.log");
  if (keyring_ <= 0) return "could not start gnome-keyring-daemon";
  if (!wait_until([&] { return name_has_owner("org.freedesktop.secrets"); }, limit, 50ms)) {
    return "the keyring did not register on the bus";
  }
  return {};
}

void PrivateKeyring::stop_keyring() { stop_child(keyring_); }

bool PrivateKeyring::name_has_owner(const char* name) const {
  GError* error = nullptr;
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(address_.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  if (!conn) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  bool owned = false;
  if (reply) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    owned = has;
  }
  g_object_unref(conn);
  return owned;
}

}  // namespace qh::test
