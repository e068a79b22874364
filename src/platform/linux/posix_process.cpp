// Child processes with posix_spawn: the program is started directly (no shell), with the caller's
// environment plus the extra variables, and reaped with waitpid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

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
    if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Err(std::strerror(errno));
    return {};
  }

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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.null_output) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and no blocked signals.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Err(std::strerror(rc));
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid));
  }
};

}  // namespace

std::string ExitStatus::describe() const {
  if (signalled) return fmt::format("signal: {}", signal);
  const auto bits = static_cast<unsigned>(code);
  if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", code);
}

std::shared_ptr<ProcessSpawner> make_process_spawner() { return std::make_shared<PosixSpawner>(); }

}  // namespace qh::platform
