// The child-process facility, the loopback port finder and the fair lock that the local AI back
// ends build on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/fair_mutex.hpp"
#include "platform/child_process.hpp"
#include "platform/loopback_tcp.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Exercises the process spawner, the port finder and FairMutex against the real operating system:
// children are real processes, and taken ports are real sockets on 127.0.0.1. The helper here
// wraps a script for /bin/sh, so a test can put its checks in the child and read the result from
// the exit status. Where another process has to get somewhere first, the tests poll with a limit
// of 1000 rounds of 10 ms instead of sleeping for a fixed time. Tests that start the fake sidecar
// or its neighbour program need QH_FAKE_SIDECAR in the environment.
platform::SpawnOptions shell(std::string script) {
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(ChildProcess, RunsTheProgramWithItsArgumentsAndExtraEnvironmentAndReportsItsExit) {
  auto spawner = platform::make_process_spawner();
  // Exit code 5 is reached only if all three checks in the script hold; the first that fails ends
  // the shell with 1.
  auto options = shell("test \"$1\" = 'two words' && test \"$QH_EXTRA\" = 'v=1' && test -n \"$PATH\" && exit 5");
  // After `sh -c script`, the first further argument becomes $0, so "name" only fills that place
  // and "two words" arrives as $1. The blank in it shows that arguments are passed on whole, not
  // split again.
  options.args.push_back("name");
  options.args.push_back("two words");
  options.extra_env = {{"QH_EXTRA", "v=1"}};
  auto child = spawner->spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->describe(), "exit code: 5");
  // Asked again after the end: the same status, no error.
  auto again = (*child)->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 5);
}

TEST(ChildProcess, TryWaitDoesNotWaitAndKillEndsARunningChild) {
  auto spawner = platform::make_process_spawner();
  auto child = spawner->spawn(shell("sleep 30"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT((*child)->id(), 0);
  // Two layers: the outer result tells whether the query worked, the inner optional whether the
  // child has ended. A running child is therefore a success holding nothing.
  auto running = (*child)->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE((*child)->kill());
  auto ended = (*child)->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->signalled);
  EXPECT_EQ(ended->describe(), "signal: 9");
  // Killing a child that has ended counts as done.
  EXPECT_TRUE((*child)->kill());
}

TEST(ChildProcess, NullOutputSendsBothStreamsToTheNullDevice) {
  test::TempDir dir("qh-proc-");
  auto spawner = platform::make_process_spawner();
  // The last command decides the exit status: `test -c` succeeds if standard output is a character
  // device, as the null device is, and fails for a pipe or a plain file.
  auto options = shell("echo out; echo err >&2; test -c /dev/stdout");
  options.null_output = true;
  auto child = spawner->spawn(options);
  ASSERT_TRUE(child);
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ChildProcess, AProgramThatCannotBeStartedFailsTheSpawn) {
  auto spawner = platform::make_process_spawner();
  platform::SpawnOptions options;
  options.program = "/nonexistent/program";
  auto child = spawner->spawn(options);
  ASSERT_FALSE(child);
  // The failure to execute comes back from spawn() itself with the system's text, so a caller does
  // not get a child that merely ends at once.
  EXPECT_EQ(child.error(), "No such file or directory");
}

// Whether process `pid` has ended: gone, or a zombie nobody reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file to read means that the process is gone and already reaped.
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold blanks or parentheses, so the
  // search starts from the last one. In "42 (a) b) Z 1" the state letter is two places after the
  // second ")".
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildProcess, ChildrenEndWithTheProgramEvenWhenItIsKilled) {
  // The holder program is built beside the stand-in sidecar.
  const char* fake = std::getenv("QH_FAKE_SIDECAR");
  ASSERT_NE(fake, nullptr);
  test::TempDir dir("qh-proc-");
  platform::SpawnOptions options;
  options.program = std::filesystem::path(fake).parent_path() / "qh_spawn_and_wait";
  options.args = {(dir / "child.pid").string()};
  auto holder = platform::make_process_spawner()->spawn(options);
  ASSERT_TRUE(holder) << holder.error();
  // The holder writes the id to a staging file and renames it, so once this name exists the number
  // in it is complete.
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "child.pid"); ++i) std::this_thread::sleep_for(10ms);
  pid_t child = 0;
  std::ifstream(dir / "child.pid") >> child;
  ASSERT_GT(child, 0);
  // The child has a process group of its own, apart from its parent's and ours.
  EXPECT_EQ(::getpgid(child), child);
  // The holder leads its own group as well, so the child's end below cannot come from a signal
  // sent to a shared group.
  EXPECT_EQ(::getpgid((*holder)->id()), (*holder)->id());

  // The holder dies without a chance to clean up: its child ends with it.
  ASSERT_TRUE((*holder)->kill());
  ASSERT_TRUE((*holder)->wait());
  // The orphan is not a child of this test and cannot be waited for here, hence the polling
  // through /proc.
  for (int i = 0; i < 1000 && !process_ended(child); ++i) std::this_thread::sleep_for(10ms);
  const bool ended = process_ended(child);
  // On failure the leftover `sleep 300` is ended here, so that it does not outlive the test run.
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived the program that started it";
}

TEST(ExitStatus, DescribesCodesSignalsAndCodesWithTheHighBitSet) {
  EXPECT_EQ((platform::ExitStatus{false, 0, 0}).describe(), "exit code: 0");
  EXPECT_EQ((platform::ExitStatus{false, 3, 0}).describe(), "exit code: 3");
  // As an int this code is negative; with the high bit set it is written in hexadecimal, while
  // small codes such as 3 stay decimal.
  EXPECT_EQ((platform::ExitStatus{false, static_cast<int>(0xC0000005u), 0}).describe(), "exit code: 0xc0000005");
  EXPECT_EQ((platform::ExitStatus{true, 0, 15}).describe(), "signal: 15");
}

// A socket bound on 127.0.0.1 for as long as the holder lives.
struct HeldPort {
  // Port 0 lets the system choose one. Only a stream socket is put into listening state; a
  // datagram socket takes its port by the bind alone.
  explicit HeldPort(std::uint16_t port, int type = SOCK_STREAM) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (bound && type == SOCK_STREAM) ::listen(fd, 4);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  bool bound = false;
};

TEST(FreePort, PrefersTheRandomRangeAndSkipsPortsTakenForTcpOrUdp) {
  // Two ports of the range taken (one for TCP, one for UDP), the third one free.
  std::vector<std::uint32_t> picks;
  // Looks through ports 22000 to 22099 for three that are free at the moment, so that other
  // programs on the machine do not upset the test.
  for (std::uint32_t offset = 7000; picks.size() < 3 && offset < 7100; ++offset) {
    if (platform::loopback::port_is_free(static_cast<std::uint16_t>(15000 + offset))) picks.push_back(offset);
  }
  ASSERT_EQ(picks.size(), 3u);
  HeldPort tcp(static_cast<std::uint16_t>(15000 + picks[0]));
  HeldPort udp(static_cast<std::uint16_t>(15000 + picks[1]), SOCK_DGRAM);
  ASSERT_TRUE(tcp.bound && udp.bound);
  EXPECT_FALSE(platform::loopback::port_is_free(static_cast<std::uint16_t>(15000 + picks[0])));
  EXPECT_FALSE(platform::loopback::port_is_free(static_cast<std::uint16_t>(15000 + picks[1])));
  size_t call = 0;
  // The finder adds the returned offset to 15000, so a bound of 10000 covers 15000 to 24999. The
  // scripted picks lead it to the TCP port, the UDP port and then the free one. The index stops at
  // the last pick, so a surplus call would not read past the vector but would show in the count.
  auto port = platform::loopback::find_free_port([&](std::uint32_t bound) {
    EXPECT_EQ(bound, 10000u);
    return picks[std::min(call++, picks.size() - 1)];
  });
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 15000 + picks[2]);
  EXPECT_EQ(call, 3u);
}

TEST(FreePort, FallsBackToAPortTheSystemAssignsWhenTheRangeIsTaken) {
  std::uint32_t offset = 7200;
  while (!platform::loopback::port_is_free(static_cast<std::uint16_t>(15000 + offset))) ++offset;
  HeldPort taken(static_cast<std::uint16_t>(15000 + offset));
  size_t calls = 0;
  // Returns the same taken port each time, so all ten tries fail and the finder has to turn to the
  // system.
  auto port = platform::loopback::find_free_port([&](std::uint32_t) {
    ++calls;
    return offset;
  });
  ASSERT_TRUE(port);
  EXPECT_EQ(calls, 10u);
  EXPECT_NE(*port, 15000 + offset);
  EXPECT_TRUE(platform::loopback::port_is_free(*port));
  EXPECT_FALSE(platform::loopback::port_is_free(0));
}

TEST(ChildProcess, ListensOnTellsTheChildsOwnListenerFromAnotherProgramsOnTheSamePort) {
  const char* fake = std::getenv("QH_FAKE_SIDECAR");
  ASSERT_NE(fake, nullptr);
  auto port = platform::loopback::find_free_port();
  ASSERT_TRUE(port);
  platform::SpawnOptions options;
  options.program = fake;
  options.args = {std::to_string(*port)};
  auto child = platform::make_process_spawner()->spawn(options);
  ASSERT_TRUE(child) << child.error();
  bool listens = false;
  // The child needs time to open its listener; until then the answer is false, not an error.
  for (int i = 0; i < 1000 && !listens; ++i) {
    auto answer = (*child)->listens_on(*port);
    ASSERT_TRUE(answer) << answer.error();
    listens = *answer;
    if (!listens) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(listens);
  // A port held by this test process, not by the child.
  HeldPort other(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(other.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The port does have a listener, but it belongs to this process, so the question about the child
  // is answered with false.
  auto foreign = (*child)->listens_on(ntohs(addr.sin_port));
  ASSERT_TRUE(foreign) << foreign.error();
  EXPECT_FALSE(*foreign);
  ASSERT_TRUE((*child)->kill());
  ASSERT_TRUE((*child)->wait());
}

TEST(FairMutex, ServesWaitingCallersInTheOrderTheyAsked) {
  FairMutex mutex;
  std::vector<int> order;
  // queued() counts the holder too: with the main thread holding the lock, the first waiter (i =
  // 0) brings it to 2, the last (i = 5) to 7.
  mutex.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard lock(mutex);
      // Written under the lock, and read by the main thread only after the joins, so the vector
      // needs no other guard.
      order.push_back(i);
    });
    // The next caller asks only once this one waits.
    while (mutex.queued() != static_cast<std::uint64_t>(i + 2)) std::this_thread::yield();
  }
  mutex.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mutex.queued(), 0u);
}

}  // namespace
}  // namespace qh
