/*
 * Makes a user's first launch the listening instance and turns later launches into messages to it.
 * Under a file lock, a launch first tries to hand its arguments over the socket; only if nobody
 * answers does it remove the old path, bind and listen. The listener then takes connections one by
 * one, checks the peer's user, reads one line of JSON and answers "ok". The sender counts the
 * hand-over as done only on that reply, so both ends must keep the format.
 */
#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/json.hpp"
#include "core/log.hpp"

namespace qh::platform::linux_desktop {

namespace {

constexpr std::string_view kLogTarget = "platform::single_instance";

// A directory that exists, is ours, is not a link and admits nobody else.
bool private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory fails the S_ISDIR test. For the mode,
  // 0755 & 077 is 055 and is rejected; 0700 gives 0 and passes.
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns the line without its newline; end of stream, a timeout or an error gives nothing. The
// newline must come within `limit` bytes: with 16, a line of 15 characters passes and one of 16 is
// refused.
std::optional<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  char c;
  while (line.size() < limit) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// The timeouts hold for each single send or recv, not for the whole exchange.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int unix_socket(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that fills the array is refused, as strncpy would cut it short and the socket would end
  // up under another name.
  if (path.native().size() >= sizeof addr.sun_path) return -1;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Hands `args` to a running instance; false when none answers.
bool hand_over(const std::filesystem::path& path, const std::vector<std::string>& args) {
  sockaddr_un addr;
  int fd = unix_socket(path, addr);
  if (fd < 0) return false;
  set_timeouts(fd, 5);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    json message = json::object();
    message["args"] = args;
    // With the error code, a working directory that was deleted gives an empty string instead of
    // an exception.
    std::error_code ec;
    message["cwd"] = std::filesystem::current_path(ec).string();
    // JSON escapes newlines inside strings, so the one appended is the only raw one and ends the
    // message. `replace` keeps dump from throwing on arguments that are not valid UTF-8.
    ok = send_all(fd, message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n") &&
         read_line(fd, 16) == std::optional<std::string>("ok");
  }
  close(fd);
  return ok;
}

}  // namespace

Result<std::filesystem::path> SingleInstance::socket_path(const std::string& identifier) {
  std::filesystem::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && private_dir(runtime)) {
    dir = runtime;
  } else {
    dir = std::filesystem::temp_directory_path() / (identifier + "-" + std::to_string(getuid()));
    // An existing directory is accepted at first; private_dir then decides on it. For identifier
    // "app" and user 1000 under /tmp the socket becomes /tmp/app-1000/app.instance.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Err("Could not create " + dir.string() + ": " + std::strerror(errno));
    }
    if (!private_dir(dir)) return Err("Refusing to use " + dir.string() + ": not a private directory of this user");
  }
  return dir / (identifier + ".instance");
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                const std::vector<std::string>& args) {
  auto path = QH_TRY(socket_path(identifier));
  // One launch at a time decides who is first.
  const auto lock_path = path.string() + ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return Err("Could not open " + lock_path + ": " + std::strerror(errno));
  flock(lock, LOCK_EX);
  // Closing the descriptor drops the lock on every return path. It is held until the socket
  // listens, so the next launch finds an instance it can connect to.
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};

  if (hand_over(path, args)) return std::unique_ptr<SingleInstance>();

  // Nobody answers: a leftover socket of an ended instance may remain.
  unlink(path.c_str());
  sockaddr_un addr;
  int fd = unix_socket(path, addr);
  if (fd < 0) return Err("Could not create the single-instance socket");
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    // Read before close, which may change errno.
    std::string error = std::strerror(errno);
    close(fd);
    return Err("Could not listen on " + path.string() + ": " + error);
  }
  chmod(path.c_str(), 0600);
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd, path));
}

SingleInstance::~SingleInstance() {
  close(fd_);
  unlink(path_.c_str());
}

// The listening socket is blocking, so this waits when no connection is pending; poll fd() first
// to avoid that.
std::optional<Handover> SingleInstance::accept_one() {
  int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closer{client};
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the user id does not depend on anything the client
  // sends.
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    QH_WARN(kLogTarget, "SECURITY: refused a hand-over from another user");
    return std::nullopt;
  }
  set_timeouts(client, 2);
  auto line = read_line(client, 1 << 20);
  if (!line) return std::nullopt;
  // Parsing without exceptions yields a discarded value for bad input, which the is_object test
  // below turns away.
  json message = json::parse(*line, nullptr, false);
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return std::nullopt;
  Handover h;
  for (const auto& a : message["args"]) {
    if (a.is_string()) h.args.push_back(a.get<std::string>());
  }
  if (message.contains("cwd") && message["cwd"].is_string()) h.cwd = message["cwd"].get<std::string>();
  // Sent only once the message is accepted. A refused connection just closes, and the sender's
  // read_line then returns nothing.
  send_all(client, "ok\n");
  return h;
}

}  // namespace qh::platform::linux_desktop
