// Child processes: the program is started directly (no shell), with the caller's environment plus
// the extra variables, and reaped with waitpid. Every child ends with the program: it runs in a
// process group of its own (a terminal's signals and a kill reach it and what it starts, nothing
// else) and the kernel kills it when the program dies, however it dies.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.hpp"

extern char** environ;

namespace qh::platform {
namespace {

ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.signalled = true;
    out.signal = WTERMSIG(status);
  } else {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

// The inodes of the sockets process `pid` holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {};
    const auto n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    const std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (link.starts_with("socket:[") && link.ends_with("]")) out.emplace(link.substr(8, link.size() - 9));
  }
  ::closedir(d);
  return out;
}

// Whether one of the process's sockets listens on the TCP port (IPv4 or IPv6), read from the
// kernel's socket tables as the process sees them.
Result<bool> process_listens_on(pid_t pid, std::uint16_t port) {
  const auto inodes = socket_inodes(pid);
  if (inodes.empty()) return false;
  const std::string wanted_port = fmt::format("{:04X}", port);
  constexpr std::string_view kListen = "0A";
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || local.substr(colon + 1) != wanted_port || state != kListen) continue;
      if (inodes.contains(inode)) return true;
    }
  }
  return false;
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  ~PosixChild() override {
    // Reap a child that has ended so that it leaves no zombie; a running one is left alone.
    std::lock_guard lock(mutex_);
    if (!status_) {
      int status = 0;
      (void)::waitpid(pid_, &status, WNOHANG);
    }
  }

  int id() const override { return static_cast<int>(pid_); }

  Result<std::optional<ExitStatus>> try_wait() override {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR) r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) return Err(std::strerror(errno));
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = from_wait_status(status);
    return status_;
  }

  Status kill() override {
    std::lock_guard lock(mutex_);
    if (status_) return {};
    // The whole group: whatever the child started ends with it.
    if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Err(std::strerror(errno));
    return {};
  }

  Result<bool> listens_on(std::uint16_t port) override { return process_listens_on(pid_, port); }

  Result<ExitStatus> wait() override {
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR) r = ::waitpid(pid_, &status, 0);
    if (r < 0) return Err(std::strerror(errno));
    status_ = from_wait_status(status);
    return *status_;
  }

 private:
  std::mutex mutex_;
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

// Runs tasks one after another on a thread that is never ended.
class ForkThread {
 public:
  ForkThread() {
    std::thread([this] { serve(); }).detach();
  }

  template <class F>
  auto run(F task) -> decltype(task()) {
    auto packaged = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
    auto result = packaged->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([packaged] { (*packaged)(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void serve() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

ForkThread& fork_thread() {
  static ForkThread* thread = new ForkThread();  // never destroyed: it lives as long as the program
  return *thread;
}

// Forks and executes the program; between the fork and the exec the child makes only system
// calls. A failure before the exec reaches the parent as an errno through a close-on-exec pipe.
// The process id, or -1 with the errno.
std::pair<pid_t, int> fork_child(const char* path, char** argv, char** envp, bool null_output, pid_t parent) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {-1, e};
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    // Killed when the program dies; a program that died before this line is not waited for.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    if (::setpgid(0, 0) != 0) fail(errno);
    // Default handling of every signal and none blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (null_output) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd < 0) fail(errno);
      if (::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) fail(errno);
      if (null_fd > STDERR_FILENO) ::close(null_fd);
    }
    ::execve(path, argv, envp);
    fail(errno);
  }
  ::close(report[1]);
  // The parent sets the group too, so that a kill right after the spawn reaches the whole group.
  (void)::setpgid(pid, pid);
  int e = 0;
  ssize_t n = ::read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR) n = ::read(report[0], &e, sizeof e);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, e};
  }
  return {pid, 0};
}

class PosixSpawner final : public ProcessSpawner {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) override {
    // The environment: the caller's, with the extra variables replacing the same names.
    std::map<std::string, std::string> extra(options.extra_env.begin(), options.extra_env.end());
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string_view::npos && extra.contains(std::string(entry.substr(0, eq)))) continue;
      env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : options.extra_env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = options.program.string();
    std::vector<std::string> arg_text;
    arg_text.push_back(program);
    for (const auto& a : options.args) arg_text.push_back(a);
    for (const auto& a : arg_text) {
      if (a.find('\0') != std::string::npos) return Err("argument holds a NUL character");
    }
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const char* path = program.c_str();
    char** args = argv.data();
    char** env = envp.data();
    const bool null_output = options.null_output;
    const pid_t parent = ::getpid();
    // The kernel sends the parent-death signal when the thread that forked the child ends, not
    // the process: every fork happens on one thread that lives as long as the program.
    auto forked = fork_thread().run([&] { return fork_child(path, args, env, null_output, parent); });
    if (forked.first < 0) return Err(std::strerror(forked.second));
    const pid_t pid = forked.first;
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid));
  }
};

}  // namespace

std::shared_ptr<ProcessSpawner> make_process_spawner() { return std::make_shared<PosixSpawner>(); }

}  // namespace qh::platform
