// The program's own process on Linux: /proc/self, signals through a pipe, execv.

#include "platform/own_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/thread.hpp"
#include "platform/shell.hpp"

namespace qh::platform {

namespace {

// Read end, then write end; both stay -1 until catch_termination_requests makes the pipe.
int g_exit_signal_pipe[2] = {-1, -1};

// Only calls write, which is allowed inside a signal handler; the real work happens on the thread
// that reads the pipe.
void on_exit_signal(int) {
  const char byte = 1;
  (void)!write(g_exit_signal_pipe[1], &byte, 1);
}

}  // namespace

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::filesystem::path program_file_name(std::string_view name) { return std::filesystem::path(name); }

// Each argument ends with a NUL byte, and empty ones are kept: "app\0\0x\0" gives "app", "" and
// "x".
std::vector<std::string> process_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> main_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// Ctrl+C, termination requests and the end of the session (SIGHUP). A handler (not a blocked mask)
// catches them: libraries start threads of their own before `main`.
bool catch_termination_requests() {
  // The pipe comes before the handlers, so a signal always finds a write end.
  if (pipe2(g_exit_signal_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  return true;
}

// Takes the same path as a real signal; does nothing before the pipe exists.
void report_termination_request() {
  if (g_exit_signal_pipe[1] >= 0) on_exit_signal(SIGTERM);
}

// Call after catch_termination_requests: without a pipe the read fails and the thread ends at
// once. `on_request` runs on that thread, once for each byte, so repeated signals call it again.
void watch_termination_requests(std::function<void()> on_request) {
  std::jthread signal_thread =
      spawn_named_thread("quillharbor-sig", [on_request = std::move(on_request)](std::stop_token) {
        char byte = 0;
        while (true) {
          ssize_t n = read(g_exit_signal_pipe[0], &byte, 1);
          if (n == 1) on_request();
          if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
      });
  // A jthread that is not detached joins in its destructor, which would block here while the
  // thread waits in read.
  signal_thread.detach();
}

// On success execv replaces the program in the same process and does not return, so reaching the
// last line means failure. The first of `args` becomes the new program's argv[0], and the pointers
// borrow from `args`.
Status start_again(const std::vector<std::string>& args) {
  auto exe = current_executable_path();
  if (!exe || args.empty()) return Err("the executable path is unknown");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe->c_str(), argv.data());
  return Err("could not start " + exe->string());
}

void use_parent_console() {}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

// Fails for every call on this platform.
Status start_detached(const std::filesystem::path&, const std::string&) {
  return Err("this system starts no program that outlives this one");
}

}  // namespace qh::platform
