/*
 * Starts the helper program through the process spawner and checks what the caller learns about
 * it: exit codes, environment, killing and failed starts. The short cases go through run(), which
 * spawns, waits and returns the exit status. The last test has the helper start a sleeping child
 * of its own and then waits for that grandchild to end.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/uuid.hpp"
#include "platform/child_process.hpp"

namespace qh::platform {
namespace {

std::filesystem::path helper() { return QH_CHILD_HELPER; }

// Failures are recorded here and a default status is returned, so the caller's own check still
// runs.
ExitStatus run(const SpawnOptions& options) {
  auto child = make_process_spawner()->spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto status = (*child)->wait();
  EXPECT_TRUE(status) << status.error();
  return status.value_or(ExitStatus{});
}

TEST(WindowsChildProcess, ExitCodesAndArgumentsReachTheCaller) {
  EXPECT_EQ(run({helper(), {"exit", "0"}}).code, 0);
  EXPECT_EQ(run({helper(), {"exit", "7"}}).code, 7);
  // The negative number is the same 32 bits as 0x80000003: 4294967296 - 2147483645 = 2147483651.
  const auto failed = run({helper(), {"exit", "-2147483645"}});
  EXPECT_EQ(failed.describe(), "exit code: 0x80000003");
}

TEST(WindowsChildProcess, ExtraEnvironmentIsAddedAndReplaces) {
  ::SetEnvironmentVariableW(L"QH_TEST_VAR", L"parent");
  // The first run inherits the parent's value, the second replaces it, and the third adds a name
  // given just in the options.
  EXPECT_EQ(run({helper(), {"env", "QH_TEST_VAR", "parent"}}).code, 0);
  EXPECT_EQ(run({helper(), {"env", "QH_TEST_VAR", "child value"}, {{"QH_TEST_VAR", "child value"}}}).code, 0);
  EXPECT_EQ(run({helper(), {"env", "QH_OTHER", "x y"}, {{"QH_OTHER", "x y"}}, true}).code, 0);
}

TEST(WindowsChildProcess, ARunningChildIsKilled) {
  auto child = make_process_spawner()->spawn({helper(), {"sleep"}});
  ASSERT_TRUE(child) << child.error();
  auto running = (*child)->try_wait();
  ASSERT_TRUE(running) << running.error();
  // An empty result means that the child is still running.
  EXPECT_FALSE(*running);
  ASSERT_TRUE((*child)->kill());
  auto ended = (*child)->try_wait();
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE((*ended)->success());
  EXPECT_TRUE((*child)->kill());  // an ended child counts as killed
}

TEST(WindowsChildProcess, AMissingProgramIsAnError) {
  EXPECT_FALSE(make_process_spawner()->spawn({"C:\\no\\such\\program.exe", {}}));
}

TEST(WindowsChildProcess, ChildrenEndWithTheProgramThatStartedThem) {
  const auto id_file = std::filesystem::temp_directory_path() / ("qh-child-" + Uuid::new_v4().to_string());
  // Waits for the middle process alone, which has written the id by the time it ends.
  ASSERT_EQ(run({helper(), {"parent", id_file.string()}}).code, 0);
  DWORD grandchild = 0;
  std::ifstream(id_file) >> grandchild;
  std::filesystem::remove(id_file);
  // Zero would mean that no id could be read from the file.
  ASSERT_NE(grandchild, 0u);
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, grandchild);
  if (process == nullptr) return;  // already gone
  // The job's last handle closed with its program, so the sleeping child ends without being asked.
  EXPECT_EQ(::WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  ::CloseHandle(process);
}

}  // namespace
}  // namespace qh::platform
