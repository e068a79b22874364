/*
 * Runs a D-Bus daemon and a keyring daemon as child processes in a temporary directory, and can
 * put a prompter of its own on that bus. The constructor starts the bus and waits for its address;
 * the later steps connect by that address, so they work whether or not enter was called. Failures
 * are kept or returned as text, and a bus that never came up makes both start calls return its
 * reason. The destructor takes the bus down last.
 */
#include "support/private_keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
  // Close-on-exec keeps the pipe's own descriptors out of the started program; a write end left
  // open there would keep its standard input from ever reaching end of file. The copies made by
  // dup2 do not carry the flag and survive.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The pointer arrays are built before the fork, so the child allocates nothing between fork and
  // execve, when another thread of the parent might have held the heap's lock.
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

// Asks with SIGTERM, polls 150 times at 20 ms (about 3 s), then kills and waits, so the child is
// reaped either way. Setting pid to -1 makes a second call do nothing, as when the destructor
// follows an explicit stop_keyring.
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
  // With --nofork the pid stays the daemon's own, so stop_child signals the right process;
  // --print-address=1 writes the address to standard output, which start_child has pointed at
  // address_file.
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

// A prompter that answers the keyring's calls and never lets a prompt go on.
struct PrivateKeyring::Prompter {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  std::atomic<int> shown{0};

  // The loop must have stopped and its thread been joined before the connection and context it
  // uses are released. After a failed start there is no loop, and just the connection and context
  // are let go.
  ~Prompter() {
    if (loop) {
      g_main_loop_quit(loop);
      if (thread.joinable()) thread.join();
      g_main_loop_unref(loop);
    }
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (context) g_main_context_unref(context);
  }
};

std::string PrivateKeyring::start_silent_prompter() {
  if (!unavailable_.empty()) return unavailable_;
  auto p = std::make_shared<Prompter>();
  p->context = g_main_context_new();
  // GDBus delivers calls on an object to the context that was the thread's default when the object
  // was registered, so this one is pushed before the registration below.
  g_main_context_push_thread_default(p->context);
  GError* error = nullptr;
  p->bus = g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &error);
  std::string failure;
  if (p->bus) {
    static const char* kXml =
        "<node><interface name='org.gnome.keyring.internal.Prompter'>"
        "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
        "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &error);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          // Runs on the loop's thread while the test reads the count from its own, hence the
          // atomic. Each method gets an empty reply, but BeginPrompting alone is counted.
          if (g_strcmp0(method, "BeginPrompting") == 0) ++static_cast<Prompter*>(data)->shown;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is requested, so whoever finds the name on the bus
    // finds the object too.
    if (info && g_dbus_connection_register_object(p->bus, "/org/gnome/keyring/Prompter", info->interfaces[0], &vtable,
                                                  p.get(), nullptr, &error) == 0) {
      failure = error ? error->message : "could not offer the prompter";
    }
    if (info) g_dbus_node_info_unref(info);
    if (failure.empty()) {
      GVariant* reply =
          g_dbus_connection_call_sync(p->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (!reply) failure = error ? error->message : "could not take the prompter's name";
      if (reply) g_variant_unref(reply);
    }
  } else {
    failure = error ? error->message : "could not reach the private bus";
  }
  g_clear_error(&error);
  // Pushing a context also acquires it for the thread, so it has to be given up here before the
  // loop's thread can push it.
  g_main_context_pop_thread_default(p->context);
  if (!failure.empty()) return failure;
  p->loop = g_main_loop_new(p->context, FALSE);
  // The thread gets a plain pointer: holding a shared_ptr would keep the Prompter alive, and its
  // destructor, which ends the loop, would never run.
  p->thread = std::thread([raw = p.get()] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  prompter_ = std::move(p);
  return {};
}

int PrivateKeyring::prompts_shown() const { return prompter_ ? prompter_->shown.load() : 0; }

PrivateKeyring::~PrivateKeyring() {
  prompter_.reset();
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

// Call it before anything in the process first uses the session bus; GLib's shared connection,
// once made, does not follow a changed variable.
void PrivateKeyring::enter() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

std::string PrivateKeyring::start_keyring(std::chrono::seconds limit) {
  if (!unavailable_.empty()) return unavailable_;
  if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return "gnome-keyring-daemon is not installed";
  const auto home = dir_ / "home";
  std::filesystem::create_directories(home);
  // --unlock reads the password from standard input up to its end, which is why start_child closes
  // the pipe after writing. HOME and the XDG directories lie under dir_, so the user's own
  // keyrings stay out of it.
  keyring_ = start_child({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home.string(),
                          "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "XDG_DATA_HOME=" + (home / "data").string()},
                         "test-keyring-password", dir_ / "keyring.log");
  if (keyring_ <= 0) return "could not start gnome-keyring-daemon";
  // A positive pid proves the fork, not the program: a failed execve gives one too and exits with
  // 127. So the name on the bus decides. wait_until stretches the limit: 20 s at a time scale of 3
  // is 60 s.
  if (!wait_until([&] { return name_has_owner("org.freedesktop.secrets"); }, limit, 50ms)) {
    return "the keyring did not register on the bus";
  }
  return {};
}

void PrivateKeyring::stop_keyring() { stop_child(keyring_); }

bool PrivateKeyring::name_has_owner(const char* name) const {
  GError* error = nullptr;
  // A connection of its own for each call keeps this query from creating the process's shared one.
  // No connection, an error or no reply within 2 s all answer false.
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
