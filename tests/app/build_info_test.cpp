/*
 * Checks the real program named by QH_PROGRAM from outside, by its output, its exit status and the
 * files it leaves; one test calls the identity functions directly instead. The --build-info tests
 * share a helper that runs a shell command without a display and under a time limit. The start-up
 * tests let the application itself run in a temporary home directory and then interrupt it,
 * because an orderly exit is part of what they check. QH_PROGRAM has to be set before the tests
 * run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_context.hpp"
#include "build_identity.hpp"
#include "core/json.hpp"
#include "support/headless_program.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

// `status` is the exit code, or -1 if the command did not exit normally; `out` holds standard
// output alone.
struct Outcome {
  int status;
  std::string out;
};

// Runs the program with `args`, interrupting it after `seconds` (a program that answers
// "--build-info" ends long before; one that starts the application is stopped then).
Outcome run_program(const std::string& args, int seconds = 30) {
  const char* program = std::getenv("QH_PROGRAM");
  // The shell splits `args` into words, so one string can carry several options. Error output is
  // dropped to keep log lines out of the compared text.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY timeout -s INT " + std::to_string(seconds) + " " +
                    std::string(program) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // pclose waits for the command, so it comes after the output was read to its end; closing
  // earlier could break the pipe under a program still writing.
  int status = pclose(pipe);
  // When the limit strikes, timeout exits with 124, so a status of 0 also shows that the program
  // ended by itself.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(BuildInfo, PrintsTheIdentityAsOneLineAndExits) {
  auto r = run_program("--build-info");
  EXPECT_EQ(r.status, 0);
  auto exe = std::filesystem::canonical(std::getenv("QH_PROGRAM")).string();
  EXPECT_EQ(r.out, R"({"buildId":"0.6.1-hardened-runtime-2","executable":")" + exe +
                       R"(","resumeSetup":false,"version":"0.6.1"})" + "\n");
}

TEST(BuildInfo, OptionMatchingRules) {
  // The option counts at any position and beside unknown arguments, but only as an exact,
  // case-sensitive match.
  struct Case {
    const char* args;
    bool prints;
    bool resume;
  } cases[] = {
      {"foo --build-info", true, false},
      {"--build-info --resume-setup", true, true},
      {"--resume-setup --build-info", true, true},
      {"--build-info --whatever", true, false},
      {"--BUILD-INFO", false, false},
      {"--build-info=1", false, false},
      {"--build-infos", false, false},
  };
  for (const auto& c : cases) {
    // The cases that start the application always use up their limit, so 3 seconds each keeps the
    // three of them near 9.
    auto r = run_program(c.args, c.prints ? 30 : 3);
    if (c.prints) {
      EXPECT_EQ(r.status, 0) << c.args;
      auto j = json::parse(r.out);
      EXPECT_EQ(j["resumeSetup"], c.resume) << c.args;
    } else {
      // The application started instead (and was stopped by the interrupt).
      EXPECT_EQ(r.out, "") << c.args;
    }
  }
}

TEST(BuildInfo, IdentityReadsTheWholeCommandLine) {
  EXPECT_TRUE(wants_build_info({"prog", "a", "--build-info"}));
  // The trailing space can only be tested here, since a shell would strip it from the command
  // line.
  EXPECT_FALSE(wants_build_info({"prog", "--build-info "}));
  EXPECT_EQ(build_identity_for({"prog", "--resume-setup"})["resumeSetup"], true);
  EXPECT_EQ(build_identity_for({"prog", "--Resume-Setup"})["resumeSetup"], false);
  // Keys in ascending order.
  std::string text = build_identity_for({"prog"}).dump();
  EXPECT_LT(text.find("buildId"), text.find("executable"));
  EXPECT_LT(text.find("resumeSetup"), text.find("version"));
}

TEST(StartUp, StoresTheDefaultSettingsRecordAndSavesItByExit) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir_template[] = "/tmp/qh-startup-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string home = dir_template;
  // The data directory is named by the one application identifier, the context's.
  const std::filesystem::path store =
      home + "/.local/share/" + app_context::generate_app_context().config.identifier + "/settings_store.json";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Without XDG_DATA_HOME the data directory falls back to .local/share under HOME, where
    // `store` expects it.
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", home.c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const char* program = std::getenv("QH_PROGRAM");
    execl(program, program, static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers copied from the test process, and
    // 127 fails the status check in the parent.
    _exit(127);
  }
  // The record is written during start-up; then the program is asked to quit.
  for (int i = 0; i < 600 && !std::filesystem::exists(store); ++i) {
    // 600 rounds of 50 ms allow up to 30 seconds; the interrupt is sent even if the file never
    // appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(store);
  ASSERT_TRUE(in.good());
  auto stored = json::parse(in);
  EXPECT_EQ(stored["settings"]["bindings"]["transcribe"]["current_binding"], "ctrl+space");
  EXPECT_EQ(stored["settings"]["streaming_chunk_size_ms"], 2000);
  std::filesystem::remove_all(home);
}

TEST(StartUp, ASecondHeadlessLaunchOnTheSameDataDirectoryEndsWithAMessage) {
  test::TempDir home("qh-second-");
  test::HeadlessProgram first(home.path());
  ASSERT_EQ(first.start(), "");

  // Error output is merged in here, so the message is found on either stream. A second instance
  // that kept running would be interrupted after 60 seconds and give 124 instead of 0.
  const std::string second =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u QUILLHARBOR_BRIDGE_PORT HOME=" + home.path().string() +
      " timeout -s INT 60 " + std::getenv("QH_PROGRAM") + " 2>&1";
  FILE* pipe = popen(second.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
  EXPECT_NE(out.find("another instance is already running with the data directory"), std::string::npos) << out;

  // The first instance goes on answering.
  EXPECT_TRUE(first.invoke("get_build_identity").ok);
  EXPECT_EQ(first.stop(), 0);
}

}  // namespace
}  // namespace qh
