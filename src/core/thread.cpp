#include "core/thread.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/os_process.hpp"

namespace qh {

void set_current_thread_name(std::string_view name) { platform::set_current_thread_os_name(name); }

namespace main_thread {
namespace {

// The thread that runs `main`: set while the process starts.
const std::thread::id g_starting_thread = std::this_thread::get_id();
// How many threads run a shell's loop now, and whether the calling thread is one of them.
std::atomic<int> g_loop_threads{0};
thread_local bool t_runs_loop = false;

}  // namespace

bool is_current() {
  if (t_runs_loop) return true;
  return g_loop_threads.load() == 0 && std::this_thread::get_id() == g_starting_thread;
}

void claim() {
  if (t_runs_loop) return;
  t_runs_loop = true;
  g_loop_threads.fetch_add(1);
}

void release() {
  if (!t_runs_loop) return;
  t_runs_loop = false;
  g_loop_threads.fetch_sub(1);
}

void check(const char* function) {
  if (is_current()) return;
  // Straight to stderr: the logger may itself be waiting for the thread that went wrong.
  std::fprintf(stderr, "%s must run on the main thread\n", function);
  std::abort();
}

}  // namespace main_thread

std::jthread spawn_named_thread(std::string_view name, std::function<void(std::stop_token)> body) {
  return std::jthread([n = std::string(name), body = std::move(body)](std::stop_token st) {
    set_current_thread_name(n);
    body(st);
  });
}

namespace {

// The process's cgroup v2 path: the "0::" line of /proc/self/cgroup. Windows has no cgroups (under
// Wine the path would reach the host's own file): there the affinity mask alone counts.
std::optional<std::string> own_cgroup_path() {
#ifdef _WIN32
  return std::nullopt;
#else
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
#endif
}

}  // namespace

std::optional<unsigned> cpu_max_limit(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = line.substr(0, space);
  const std::string_view period_text = line.substr(space + 1);
  unsigned long long quota = 0;
  unsigned long long period = 0;
  const auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  const auto p = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  if (q.ec != std::errc{} || q.ptr != quota_text.data() + quota_text.size()) return std::nullopt;  // "max"
  if (p.ec != std::errc{} || p.ptr != period_text.data() + period_text.size() || period == 0) return std::nullopt;
  const unsigned long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<unsigned long long>(cpus, 1, 1u << 16));
}

unsigned usable_cpu_count(const std::filesystem::path& cgroup_root, std::string_view cgroup_path) {
  unsigned cpus = platform::affinity_cpu_count();
  // Every cgroup from the process's own up to the root may carry a quota; the smallest holds.
  std::filesystem::path dir = cgroup_root;
  std::vector<std::filesystem::path> chain{dir};
  for (const auto& part : std::filesystem::path(std::string(cgroup_path)).relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    dir /= part;
    chain.push_back(dir);
  }
  for (const auto& d : chain) {
    std::ifstream in(d / "cpu.max");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    if (auto limit = cpu_max_limit(line)) cpus = std::min(cpus, *limit);
  }
  return std::max(1u, cpus);
}

unsigned usable_cpu_count() {
  const auto path = own_cgroup_path();
  if (!path) return platform::affinity_cpu_count();
  return usable_cpu_count("/sys/fs/cgroup", *path);
}

unsigned engine_thread_count() { return std::min(4u, usable_cpu_count()); }

}  // namespace qh
