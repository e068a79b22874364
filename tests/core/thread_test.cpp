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

#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace qh {
namespace {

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
