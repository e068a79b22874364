/*
 * Works out how many threads may do work, and which thread counts as the main one. The processor
 * count starts from the affinity mask, is lowered by cgroup quotas and capped for engine pools,
 * and that cap is the ceiling of an engine pass. EnginePass asks the shared PassThreads for a
 * count when it is built and notes the load again when it goes, which opens the next window. The
 * last reading and the last count are shared by all passes under one mutex. Main-thread checks
 * rest on a per-thread flag and a process-wide counter, changed together by claim and release.
 */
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

#ifndef _WIN32
#include <time.h>
#include <unistd.h>
#endif

#include "core/log.hpp"
#include "core/os_process.hpp"

namespace qh {
namespace {

constexpr std::string_view kLogTarget = "core::thread";

}  // namespace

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
  // Once another thread has claimed a loop, the starting thread gets false here unless it has
  // claimed too, because the counter is no longer 0.
  if (t_runs_loop) return true;
  return g_loop_threads.load() == 0 && std::this_thread::get_id() == g_starting_thread;
}

void claim() {
  // A second claim on the same thread changes nothing, so the counter counts threads and not
  // calls, and one release undoes them.
  if (t_runs_loop) return;
  t_runs_loop = true;
  g_loop_threads.fetch_add(1);
}

void release() {
  // A release without a claim must not lower the counter: at -1 it would differ from 0 and the
  // starting thread would fail is_current().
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
  // The name is copied because the view may be gone when the thread runs. The returned jthread
  // asks for a stop and joins when destroyed, so a body that ignores its token blocks the owner.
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
  // from_chars stops at the first character it cannot read, so the checks below also compare its
  // end pointer: "100us" would otherwise pass as 100.
  const auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  const auto p = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  if (q.ec != std::errc{} || q.ptr != quota_text.data() + quota_text.size()) return std::nullopt;  // "max"
  if (p.ec != std::errc{} || p.ptr != period_text.data() + period_text.size() || period == 0) return std::nullopt;
  // Rounding up keeps part of a processor usable: 250000 over 100000 gives 349999 / 100000 = 3. A
  // quota of 0 gives 0, which the clamp lifts to 1.
  const unsigned long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<unsigned long long>(cpus, 1, 1u << 16));
}

unsigned usable_cpu_count(const std::filesystem::path& cgroup_root, std::string_view cgroup_path) {
  unsigned cpus = platform::affinity_cpu_count();
  // Every cgroup from the process's own up to the root may carry a quota; the smallest holds.
  std::filesystem::path dir = cgroup_root;
  std::vector<std::filesystem::path> chain{dir};
  // relative_path() drops the leading slash; as a part of its own, "/" would replace `dir` and
  // lose the root. "/a/b" gives the root, root/a and root/a/b.
  for (const auto& part : std::filesystem::path(std::string(cgroup_path)).relative_path()) {
    if (part.empty() || part == "." || part == "..") continue;
    dir /= part;
    chain.push_back(dir);
  }
  for (const auto& d : chain) {
    std::ifstream in(d / "cpu.max");
    std::string line;
    // A level without a readable cpu.max sets no limit and the walk goes on.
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

// ---- the threads of one engine pass ----

std::optional<ProcessorTimes> parse_processor_times(std::string_view proc_stat) {
  ProcessorTimes out;
  while (!proc_stat.empty()) {
    const auto end = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, end);
    // The last line may lack its newline; the rest then becomes empty, which ends the loop.
    proc_stat = end == std::string_view::npos ? std::string_view{} : proc_stat.substr(end + 1);
    // "cpu" alone is the machine's sum; "cpu<N>" one processor.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    unsigned cpu = 0;
    auto r = std::from_chars(line.data(), line.data() + line.size(), cpu);
    // The end test comes before *r.ptr, which must not be read past the line. One bad processor
    // line rejects the whole text.
    if (r.ec != std::errc{} || r.ptr == line.data() + line.size() || *r.ptr != ' ') return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(r.ptr - line.data()));
    // user nice system idle iowait irq softirq steal guest guest_nice (the guest times are already
    // inside user and nice)
    std::vector<unsigned long long> fields;
    while (!line.empty()) {
      if (line.front() == ' ') {
        line.remove_prefix(1);
        continue;
      }
      unsigned long long v = 0;
      r = std::from_chars(line.data(), line.data() + line.size(), v);
      if (r.ec != std::errc{}) return std::nullopt;
      fields.push_back(v);
      line.remove_prefix(static_cast<std::size_t>(r.ptr - line.data()));
      if (!line.empty() && line.front() != ' ') return std::nullopt;
    }
    if (fields.size() < 4) return std::nullopt;
    // Lines with fewer than eight fields are filled with zeros so the indexes below exist. "cpu0
    // 10 0 5 80 5" gives busy 15 and idle 85.
    fields.resize(std::max<std::size_t>(fields.size(), 8), 0);
    out[cpu] = ProcessorTicks{.busy = fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7],
                              .idle = fields[3] + fields[4]};
  }
  if (out.empty()) return std::nullopt;
  return out;
}

double free_processors(const LoadReading& before, const LoadReading& after, const std::vector<unsigned>& cpus,
                       long ticks_per_second) {
  const double window = std::chrono::duration<double>(after.at - before.at).count();
  if (window <= 0 || ticks_per_second <= 0) return 0;
  double free = 0;
  unsigned known = 0;
  for (const unsigned cpu : cpus) {
    const auto b = before.processors.find(cpu);
    const auto a = after.processors.find(cpu);
    if (b == before.processors.end() || a == after.processors.end()) continue;  // offline meanwhile
    ++known;
    // The kernel's iowait count may step back a little: a processor's idle time never shrinks.
    const unsigned long long idle = a->second.idle > b->second.idle ? a->second.idle - b->second.idle : 0;
    // With 100 ticks a second and a window of 0.1 s, 1 idle tick is a share of 0.1 and counts as
    // that, while 3 ticks are 0.3 and count as a whole processor.
    const double share = static_cast<double>(idle) / static_cast<double>(ticks_per_second) / window;
    free += share >= kFreeIdleShare ? 1.0 : share;
  }
  const double own =
      std::chrono::duration<double>(std::max(after.own - before.own, std::chrono::nanoseconds{0})).count();
  // Own time over the window is the average number of processors this process kept busy: 1 s of it
  // in a 2 s window adds 0.5.
  free += own / window;
  return std::clamp(free, 0.0, static_cast<double>(known));
}

unsigned pass_thread_count(double free, unsigned ceiling) {
  const unsigned top = std::max(1u, ceiling);
  if (!(free > 0)) return 1;  // also not a number
  // Tested before the cast below, since converting a double too large for unsigned is undefined.
  if (free >= static_cast<double>(top)) return top;
  return std::clamp(static_cast<unsigned>(free + 0.5), 1u, top);
}

PassThreads::PassThreads(Source source) : source_(std::move(source)) {}

void PassThreads::ready() {
  if (source_.ceiling() <= 1) return;
  std::lock_guard lock(mutex_);
  // A failed reading empties last_, so the next begin() measures a window of its own.
  last_ = source_.read();
}

void PassThreads::end() { ready(); }  // both note the machine's load from now on

unsigned PassThreads::begin() {
  const unsigned ceiling = std::max(1u, source_.ceiling());
  if (ceiling == 1) return 1;
  // Held through the wait further down too, so another pass that begins or ends meanwhile blocks
  // until this one has its count.
  std::lock_guard lock(mutex_);
  auto now = source_.read();
  if (!now) return ceiling;
  std::optional<LoadReading> from;
  if (last_ && now->at >= last_->at) {
    const auto gap = now->at - last_->at;
    // A gap of 3 s is judged at once, with no wait. Reusing a count below does not renew
    // counted_at_, so a run of short gaps is measured again once the count is older than
    // kFreshness.
    if (gap >= kWindow && gap <= kFreshness) return decide(*last_, *now);
    // Right after the last pass: its count still holds, or the window since it is made long enough.
    if (count_ && now->at - counted_at_ <= kFreshness) return std::min(*count_, ceiling);
    if (gap < kWindow) from = last_;
  }
  if (!from) from = now;
  // Waits just for what the window lacks: 30 ms when the last reading is 20 ms old, the full 50 ms
  // when the window starts now.
  source_.wait(kWindow - std::chrono::duration_cast<std::chrono::nanoseconds>(now->at - from->at));
  auto after = source_.read();
  if (!after) return ceiling;
  return decide(*from, *after);
}

// The caller holds mutex_. The count's age runs from the closing reading, which also stands as
// last_ until the pass ends.
unsigned PassThreads::decide(const LoadReading& from, const LoadReading& to) {
  const double free = free_processors(from, to, source_.cpus(), source_.ticks_per_second);
  const unsigned ceiling = source_.ceiling();
  count_ = pass_thread_count(free, ceiling);
  counted_at_ = to.at;
  last_ = to;
  QH_DEBUG(kLogTarget, "{:.1f} of the engine's processors are free", free);
  return *count_;
}

namespace {

std::optional<LoadReading> read_machine_load() {
#ifdef _WIN32
  return std::nullopt;
#else
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  // Read to the end through iterators, because files under /proc do not report their real size.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto processors = parse_processor_times(text);
  if (!processors) return std::nullopt;
  timespec own{};
  // This clock sums the processor time of all threads in the process, so work on pool threads is
  // included.
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return std::nullopt;
  return LoadReading{.at = std::chrono::steady_clock::now(),
                     .processors = std::move(*processors),
                     .own = std::chrono::seconds(own.tv_sec) + std::chrono::nanoseconds(own.tv_nsec)};
#endif
}

long clock_ticks_per_second() {
#ifdef _WIN32
  return 100;
#else
  const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? hz : 100;
#endif
}

}  // namespace

PassThreads& engine_pass_threads() {
  // Built on the first call, which the language makes thread-safe for a function's static.
  static PassThreads threads(PassThreads::Source{
      .ceiling = [] { return engine_thread_count(); },
      .cpus = [] { return platform::affinity_cpus(); },
      .read = read_machine_load,
      .wait = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .ticks_per_second = clock_ticks_per_second(),
  });
  return threads;
}

EnginePass::EnginePass() : threads_(engine_pass_threads().begin()) {
  QH_DEBUG(kLogTarget, "engine pass with {} of {} threads", threads_, engine_thread_count());
}

// Takes the reading that opens the next window, so the object should live until the pass's work is
// over.
EnginePass::~EnginePass() { engine_pass_threads().end(); }

}  // namespace qh
