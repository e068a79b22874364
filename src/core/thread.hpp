#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace qh {

// Starts a dedicated thread with a recognisable name (the system keeps 15 characters).
std::jthread spawn_named_thread(std::string_view name, std::function<void(std::stop_token)> body);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// How many CPUs this process may really use: the CPUs of the calling thread's affinity mask,
// further limited by the cgroup v2 CPU quota ("cpu.max") of the process's cgroup and its
// ancestors. `hardware_concurrency()` counts the machine's CPUs and ignores both, so a pool sized
// from it oversubscribes a process that was given two cores.
unsigned usable_cpu_count();

// The same, with the cgroup file system root and the process's cgroup path given (for tests).
unsigned usable_cpu_count(const std::filesystem::path& cgroup_root, std::string_view cgroup_path);

// The CPUs one "cpu.max" file allows ("max 100000" -> none, "150000 100000" -> 2): the quota over
// the period, rounded up. Nothing for an unlimited or unreadable line.
std::optional<unsigned> cpu_max_limit(std::string_view line);

// Threads for a speech engine's compute pool (Whisper, ONNX Runtime's intra-op pool): the usable
// CPUs, at most four (more threads stop paying for the models this program runs).
unsigned engine_thread_count();

// ---- the threads of one engine pass ----
//
// An engine pass splits every step of its network among its threads and waits at a barrier after
// each step, hundreds of times a pass. On processors that other programs keep busy, each thread
// runs only part of the time, and at every barrier all of them wait for the one that is not
// running: a pass with four threads then takes longer than the same pass on one. So each pass
// runs with as many threads as there are processors free of other work over the last moment, at
// least one and at most `engine_thread_count()`: an idle machine keeps the whole pool.

// Processor time as the system counts it for one processor, in its clock ticks.
struct ProcessorTicks {
  unsigned long long busy = 0;  // user, nice, system, interrupts, stolen by the host
  unsigned long long idle = 0;  // idle, waiting for input or output
  bool operator==(const ProcessorTicks&) const = default;
};
using ProcessorTimes = std::map<unsigned, ProcessorTicks>;

// The per-processor lines ("cpu3 ...") of the text of /proc/stat; nothing when it has none or
// one of them is malformed.
std::optional<ProcessorTimes> parse_processor_times(std::string_view proc_stat);

// One look at the machine: when it was taken, every processor's time and this process's own
// processor time.
struct LoadReading {
  std::chrono::steady_clock::time_point at;
  ProcessorTimes processors;
  std::chrono::nanoseconds own{0};
};

// How many of `cpus` were free of other programs' work between two readings, plus this process's
// own time (work of its own that is over when the pass starts) over the time between the readings;
// between 0 and the number of `cpus` both readings know. A processor idle for at least
// `kFreeIdleShare` of the time counts whole: a thread of ours waiting on it is run at once when it
// wakes, and only processors the others keep saturated make the pass's threads wait for each other
// at every barrier. A saturated one counts its idle share.
inline constexpr double kFreeIdleShare = 0.2;
double free_processors(const LoadReading& before, const LoadReading& after, const std::vector<unsigned>& cpus,
                       long ticks_per_second);

// A pass's threads for `free` processors: rounded to the nearest whole, at least 1, at most `ceiling`.
unsigned pass_thread_count(double free, unsigned ceiling);

// Sizes engine passes from the machine's recent load. A pass looks at the window since the last
// pass ended (or since the engine was made ready) when it is long enough and recent; right after
// another pass it keeps that pass's count for a while; otherwise it looks for a short moment
// itself. Without readings (no /proc/stat: Windows) every pass gets the ceiling.
class PassThreads {
 public:
  struct Source {
    std::function<unsigned()> ceiling;
    std::function<std::vector<unsigned>()> cpus;
    std::function<std::optional<LoadReading>()> read;
    std::function<void(std::chrono::nanoseconds)> wait;
    long ticks_per_second = 100;
  };
  // The shortest window worth judging (the system counts in ticks of 10 ms), and the age after
  // which a window or a count no longer tells what the machine does now.
  static constexpr std::chrono::milliseconds kWindow{50};
  static constexpr std::chrono::seconds kFreshness{5};

  explicit PassThreads(Source source);
  // The engine is ready (a model was loaded): its time from here counts as a window.
  void ready();
  // The threads for a pass that starts now.
  unsigned begin();
  // The pass has ended: the next window starts here.
  void end();

 private:
  unsigned decide(const LoadReading& from, const LoadReading& to);

  Source source_;
  std::mutex mutex_;
  std::optional<LoadReading> last_;
  std::optional<unsigned> count_;
  std::chrono::steady_clock::time_point counted_at_;
};

// The process's one `PassThreads` over this machine (the engines run one pass at a time).
PassThreads& engine_pass_threads();

// One engine pass: its thread count, chosen when it starts; the end is noted when it goes.
class EnginePass {
 public:
  EnginePass();
  ~EnginePass();
  EnginePass(const EnginePass&) = delete;
  EnginePass& operator=(const EnginePass&) = delete;
  unsigned threads() const { return threads_; }

 private:
  unsigned threads_;
};

// The main thread: the one that runs the shell's loop, where windows, the clipboard paste, the
// keyboard simulator and the paste target are touched. While a shell's loop runs, the thread that
// runs it (a test may run several simulated shells, each on a thread of its own); when none runs,
// the thread that started the process.
namespace main_thread {

bool is_current();
// A shell's loop begins (`claim`) and ends (`release`) on the calling thread.
void claim();
void release();
// Ends the program with a message naming `function` unless it runs on the main thread.
void check(const char* function);

}  // namespace main_thread

}  // namespace qh

// Every build stops at a main-thread entry point called from another thread (the check is a
// comparison of thread ids, cheap enough to stay on in the builds CI tests and users run).
#define QH_ASSERT_MAIN_THREAD() ::qh::main_thread::check(__func__)
