#include "core/thread.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

TEST(CpuMaxLimit, ReadsTheQuotaOverThePeriodRoundedUp) {
  struct Case {
    const char* line;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"max 100000", std::nullopt}, {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},
      {"150000 100000", 2u},        {"50000 100000", 1u},           {"400000 100000", 4u},
      {"", std::nullopt},           {"100000", std::nullopt},       {"100000 0", std::nullopt},
      {"12x 100000", std::nullopt}, {"-5 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_limit(c.line), c.cpus) << '"' << c.line << '"';
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(UsableCpuCount, TheSmallestQuotaOnTheWayToTheProcessCgroupHolds) {
  test::TempDir root;
  write_file(root.path() / "cpu.max", "max 100000\n");
  write_file(root.path() / "user.slice" / "cpu.max", "100000 100000\n");
  write_file(root.path() / "user.slice" / "session" / "cpu.max", "300000 100000\n");
  EXPECT_EQ(usable_cpu_count(root.path(), "/user.slice/session"), 1u);
  // No quota anywhere: the affinity mask alone counts.
  test::TempDir empty;
  const unsigned unlimited = usable_cpu_count(empty.path(), "/user.slice/session");
  EXPECT_GE(unlimited, 1u);
  EXPECT_LE(unlimited, std::max(1u, std::thread::hardware_concurrency()));
}

#ifdef _WIN32
// A process limited to two CPUs by its affinity mask (as `start /affinity 3` does) sizes its engine
// pool to two threads, however many CPUs the machine has. The mask is the process's own, so the
// test narrows it and puts it back.
TEST(EngineThreadCount, AProcessLimitedToTwoCpusGetsTwoEngineThreads) {
  DWORD_PTR mine = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system));
  if (std::popcount(static_cast<unsigned long long>(mine)) < 2) {
    GTEST_SKIP() << "this machine lets the test use fewer than two CPUs";
  }
  DWORD_PTR two = 0;
  for (int cpu = 0, taken = 0; cpu < static_cast<int>(8 * sizeof mine) && taken < 2; ++cpu) {
    const DWORD_PTR bit = DWORD_PTR{1} << cpu;
    if ((mine & bit) != 0) {
      two |= bit;
      ++taken;
    }
  }
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), two)) << "SetProcessAffinityMask failed";
  const unsigned threads = engine_thread_count();
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), mine));
  EXPECT_EQ(threads, 2u);
}
#else
// A child process limited to two CPUs by its affinity mask (as `taskset -c 0,1` does) sizes its
// engine pool to two threads, however many CPUs the machine has.
TEST(EngineThreadCount, AProcessLimitedToTwoCpusGetsTwoEngineThreads) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "this machine lets the test use fewer than two CPUs";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(100);
    _exit(static_cast<int>(engine_thread_count()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "sched_setaffinity failed";
  // Two, unless the cgroup quota of this process allows fewer.
  EXPECT_EQ(static_cast<unsigned>(WEXITSTATUS(status)), std::min(2u, usable_cpu_count()));
}

#endif

// ---- the threads of one engine pass ----

TEST(ParseProcessorTimes, ReadsEachProcessorsBusyAndIdleTicks) {
  struct Case {
    const char* text;
    std::optional<ProcessorTimes> times;
  };
  const Case cases[] = {
      // The machine's sum and the other lines are passed over; busy is user, nice, system, irq,
      // softirq and steal, idle is idle and iowait (guest time is already inside user).
      {"cpu  30 0 6 200 4 0 0 0 0 0\ncpu0 10 1 2 100 3 4 5 6 7 8\ncpu1 20 0 3 90 1 0 0 0 0 0\nintr 5 1\n"
       "ctxt 99\nprocs_running 3\n",
       ProcessorTimes{{0, {.busy = 28, .idle = 103}}, {1, {.busy = 23, .idle = 91}}}},
      // An old kernel's four columns; processors need not be numbered from 0 or in order.
      {"cpu5 1 2 3 4\ncpu2 7 0 0 9\n", ProcessorTimes{{2, {.busy = 7, .idle = 9}}, {5, {.busy = 6, .idle = 4}}}},
      {"cpu3  1 2 3 4 5\n", ProcessorTimes{{3, {.busy = 6, .idle = 9}}}},
      {"", std::nullopt},
      {"cpu  1 2 3 4\nintr 1\n", std::nullopt},
      {"cpu0 1 2 3\n", std::nullopt},
      {"cpu0 1 2 x 4\n", std::nullopt},
      {"cpu0 1 2 3 4x\n", std::nullopt},
      {"cpu0 -1 2 3 4\n", std::nullopt},
      {"cpuX 1 2 3 4\n", std::nullopt},
      {"cpu0x 1 2 3 4\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_processor_times(c.text), c.times) << '"' << c.text << '"';
}

LoadReading reading(double seconds, ProcessorTimes processors, double own_seconds = 0) {
  return LoadReading{
      .at = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(std::llround(seconds * 1000)),
      .processors = std::move(processors),
      .own = std::chrono::milliseconds(std::llround(own_seconds * 1000))};
}

TEST(FreeProcessors, CountsProcessorsNotSaturatedByOthersAndTheProcessOwnTimeOverTheWindow) {
  struct Case {
    const char* name;
    ProcessorTimes after;
    std::vector<unsigned> cpus;
    double own_seconds;
    double free;
  };
  // Before: every processor at 1000 busy, 1000 idle ticks; the window is one second of 100 ticks.
  const ProcessorTimes before{{0, {1000, 1000}}, {1, {1000, 1000}}, {2, {1000, 1000}}};
  const Case cases[] = {
      {"all idle", {{0, {1000, 1100}}, {1, {1000, 1100}}, {2, {1000, 1100}}}, {0, 1, 2}, 0, 3},
      {"all busy", {{0, {1100, 1000}}, {1, {1100, 1000}}, {2, {1100, 1000}}}, {0, 1, 2}, 0, 0},
      {"one busy", {{0, {1100, 1000}}, {1, {1000, 1100}}, {2, {1000, 1100}}}, {0, 1, 2}, 0, 2},
      {"half busy each: free enough to run a waiting thread at once",
       {{0, {1050, 1050}}, {1, {1050, 1050}}, {2, {1050, 1050}}},
       {0, 1, 2},
       0,
       3},
      {"a fifth idle each", {{0, {1080, 1020}}, {1, {1080, 1020}}, {2, {1080, 1020}}}, {0, 1, 2}, 0, 3},
      {"nearly saturated each: their idle shares",
       {{0, {1090, 1010}}, {1, {1090, 1010}}, {2, {1090, 1010}}},
       {0, 1, 2},
       0,
       0.3},
      {"one saturated, one mostly busy", {{0, {1100, 1000}}, {1, {1070, 1030}}, {2, {1095, 1005}}}, {0, 1, 2}, 0, 1.05},
      {"busy with this process's own work", {{0, {1100, 1000}}, {1, {1100, 1000}}, {2, {1000, 1100}}}, {0, 1, 2}, 2, 3},
      {"only the processors the process may use",
       {{0, {1000, 1100}}, {1, {1100, 1000}}, {2, {1100, 1000}}},
       {1, 2},
       0,
       0},
      {"a processor gone offline", {{0, {1000, 1100}}, {1, {1000, 1100}}}, {0, 1, 2}, 0, 2},
      {"idle time stepping back", {{0, {1100, 990}}, {1, {1100, 1000}}, {2, {1100, 1000}}}, {0, 1, 2}, 0, 0},
      {"never more than the processors", {{0, {1000, 1100}}, {1, {1000, 1100}}, {2, {1000, 1100}}}, {0, 1, 2}, 5, 3},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(free_processors(reading(10, before), reading(11, c.after, c.own_seconds), c.cpus, 100), c.free)
        << c.name;
  }
  // No window, no answer.
  EXPECT_EQ(free_processors(reading(10, before), reading(10, before), {0, 1, 2}, 100), 0);
  EXPECT_EQ(free_processors(reading(11, before), reading(10, before), {0, 1, 2}, 100), 0);
}

TEST(PassThreadCount, TheFreeProcessorsRoundedWithinOneAndTheCeiling) {
  struct Case {
    double free;
    unsigned ceiling;
    unsigned threads;
  };
  const Case cases[] = {
      {0, 4, 1},
      {0.4, 4, 1},
      {0.5, 4, 1},
      {1.49, 4, 1},
      {1.5, 4, 2},
      {2, 4, 2},
      {3.4, 4, 3},
      {3.5, 4, 4},
      {4, 4, 4},
      {7.9, 4, 4},
      {3, 2, 2},
      {3, 1, 1},
      {3, 0, 1},
      {-1, 4, 1},
      {std::numeric_limits<double>::quiet_NaN(), 4, 1},
      {std::numeric_limits<double>::infinity(), 4, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pass_thread_count(c.free, c.ceiling), c.threads) << c.free << " of " << c.ceiling;
}

// A machine of four processors on a clock of its own: the busy ones are set, every wait moves the
// clock on.
class FakeMachine {
 public:
  std::set<unsigned> busy;
  unsigned ceiling = 4;
  bool readable = true;
  int reads = 0;
  std::vector<std::chrono::nanoseconds> waits;

  void pass(std::chrono::nanoseconds d) {
    for (unsigned cpu = 0; cpu < 4; ++cpu) (busy.contains(cpu) ? busy_[cpu] : idle_[cpu]) += d;
    now_ += d;
  }
  // This process itself keeps `cpus` processors busy for `d`.
  void work(std::chrono::nanoseconds d, unsigned cpus) {
    for (unsigned cpu = 0; cpu < cpus; ++cpu) busy.insert(cpu);
    pass(d);
    own_ += d * cpus;
    busy.clear();
  }
  PassThreads::Source source() {
    return {.ceiling = [this] { return ceiling; },
            .cpus =
                [] {
                  return std::vector<unsigned>{0, 1, 2, 3};
                },
            .read = [this]() -> std::optional<LoadReading> {
              ++reads;
              if (!readable) return std::nullopt;
              ProcessorTimes t;
              for (unsigned cpu = 0; cpu < 4; ++cpu) t[cpu] = {.busy = ticks(busy_[cpu]), .idle = ticks(idle_[cpu])};
              return LoadReading{.at = std::chrono::steady_clock::time_point{} + now_, .processors = t, .own = own_};
            },
            .wait =
                [this](std::chrono::nanoseconds d) {
                  waits.push_back(d);
                  pass(d);
                },
            .ticks_per_second = 100};
  }

 private:
  // The system's ticks of 10 ms, counted down as it does.
  static unsigned long long ticks(std::chrono::nanoseconds d) { return static_cast<unsigned long long>(d / 10ms); }
  std::chrono::nanoseconds now_{1h};
  std::chrono::nanoseconds busy_[4]{};
  std::chrono::nanoseconds idle_[4]{};
  std::chrono::nanoseconds own_{};
};

TEST(PassThreads, AFirstPassLooksAtTheMachineForAMomentAndTakesTheFreeProcessors) {
  struct Case {
    std::set<unsigned> busy;
    unsigned threads;
  };
  const Case cases[] = {{{}, 4}, {{0}, 3}, {{0, 1}, 2}, {{1, 2, 3}, 1}, {{0, 1, 2, 3}, 1}};
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.busy = c.busy;
    PassThreads threads(machine.source());
    EXPECT_EQ(threads.begin(), c.threads) << c.busy.size() << " busy";
    EXPECT_EQ(machine.waits, std::vector<std::chrono::nanoseconds>{PassThreads::kWindow});
  }
}

TEST(PassThreads, TheTimeSinceTheEngineWasReadyIsTheWindowWhenItIsLongEnough) {
  FakeMachine machine;
  PassThreads threads(machine.source());
  threads.ready();
  machine.busy = {0, 1, 2};
  machine.pass(1s);
  EXPECT_EQ(threads.begin(), 1u);
  EXPECT_TRUE(machine.waits.empty());
  threads.end();
  // The same after a pass: the pass's own work is not in the next window.
  machine.busy = {};
  machine.work(3s, 4);
  threads.end();
  machine.pass(200ms);
  EXPECT_EQ(threads.begin(), 4u);
  EXPECT_TRUE(machine.waits.empty());
}

TEST(PassThreads, TheProcessOwnWorkInTheWindowLeavesItsProcessorsFree) {
  FakeMachine machine;
  PassThreads threads(machine.source());
  threads.ready();
  machine.work(1s, 1);  // loading the model
  EXPECT_EQ(threads.begin(), 4u);
}

TEST(PassThreads, RightAfterAPassTheCountHoldsThenTheWindowIsMadeLongEnough) {
  FakeMachine machine;
  PassThreads threads(machine.source());
  threads.ready();
  machine.pass(1s);
  EXPECT_EQ(threads.begin(), 4u);
  machine.busy = {0, 1, 2, 3};
  machine.pass(2s);
  threads.end();
  machine.pass(10ms);
  // The count of a moment ago holds for the next pass straight after this one.
  EXPECT_EQ(threads.begin(), 4u);
  EXPECT_TRUE(machine.waits.empty());
  machine.pass(4s);
  threads.end();
  machine.pass(20ms);
  // Once it is old, the short window since the last pass is made long enough and judged.
  EXPECT_EQ(threads.begin(), 1u);
  EXPECT_EQ(machine.waits, std::vector<std::chrono::nanoseconds>{PassThreads::kWindow - 20ms});
}

TEST(PassThreads, AnOldWindowIsNotJudgedTheMachineIsLookedAtAgain) {
  FakeMachine machine;
  PassThreads threads(machine.source());
  threads.ready();
  machine.pass(1min);  // idle for a minute, then busy right now
  machine.busy = {0, 1, 2, 3};
  machine.pass(1s);
  EXPECT_EQ(threads.begin(), 1u);
  EXPECT_EQ(machine.waits, std::vector<std::chrono::nanoseconds>{PassThreads::kWindow});
}

TEST(PassThreads, WithoutReadingsEveryPassGetsTheCeilingAndOneCpuIsNeverLookedAt) {
  FakeMachine unreadable;
  unreadable.readable = false;
  unreadable.busy = {0, 1, 2, 3};
  PassThreads threads(unreadable.source());
  threads.ready();
  EXPECT_EQ(threads.begin(), 4u);
  threads.end();
  EXPECT_TRUE(unreadable.waits.empty());

  FakeMachine one;
  one.ceiling = 1;
  PassThreads single(one.source());
  single.ready();
  EXPECT_EQ(single.begin(), 1u);
  single.end();
  EXPECT_EQ(one.reads, 0);
}

bool is_main_thread_elsewhere() {
  bool answer = true;
  std::thread([&] { answer = main_thread::is_current(); }).join();
  return answer;
}

// A thread that runs a loop (claims the main thread) until told to end.
class LoopThread {
 public:
  LoopThread()
      : thread_([this] {
          main_thread::claim();
          claimed_.set_value(main_thread::is_current());
          end_.get_future().wait();
          main_thread::release();
        }) {}
  ~LoopThread() { end(); }
  bool claimed() { return claimed_future_.get(); }
  void end() {
    if (!thread_.joinable()) return;
    end_.set_value();
    thread_.join();
  }

 private:
  std::promise<bool> claimed_;
  std::future<bool> claimed_future_ = claimed_.get_future();
  std::promise<void> end_;
  std::thread thread_;
};

TEST(MainThread, IsTheStartingThreadUnlessShellLoopsRunOnOthers) {
  EXPECT_TRUE(main_thread::is_current());
  EXPECT_FALSE(is_main_thread_elsewhere());
  {
    LoopThread first;
    EXPECT_TRUE(first.claimed());
    EXPECT_FALSE(main_thread::is_current());
    LoopThread second;  // two simulated shells at once: each loop thread counts
    EXPECT_TRUE(second.claimed());
    first.end();
    EXPECT_FALSE(main_thread::is_current());
    EXPECT_FALSE(is_main_thread_elsewhere());
  }
  EXPECT_TRUE(main_thread::is_current());
  EXPECT_FALSE(is_main_thread_elsewhere());
}

void main_thread_entry() { QH_ASSERT_MAIN_THREAD(); }

// In every build, release and the sanitizers' (which define NDEBUG) included.
TEST(MainThreadDeathTest, AMainThreadEntryCalledFromAnotherThreadStopsTheProgram) {
  main_thread_entry();  // on the main thread: nothing happens
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { main_thread_entry(); }).join(), "main_thread_entry must run on the main thread");
}

}  // namespace
}  // namespace qh
