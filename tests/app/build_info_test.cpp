#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "build_identity.hpp"
#include "core/json.hpp"

namespace qh {
namespace {

struct Outcome {
  int status;
  std::string out;
};

// Runs the program with `args`; programs that start the application are stopped after a moment.
Outcome run_program(const std::string& args) {
  const char* program = std::getenv("QH_PROGRAM");
  std::string cmd = "timeout -s INT 2 " + std::string(program) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = pclose(pipe);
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
    auto r = run_program(c.args);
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
  EXPECT_FALSE(wants_build_info({"prog", "--build-info "}));
  EXPECT_EQ(build_identity_for({"prog", "--resume-setup"})["resumeSetup"], true);
  EXPECT_EQ(build_identity_for({"prog", "--Resume-Setup"})["resumeSetup"], false);
  // Keys in ascending order.
  std::string text = build_identity_for({"prog"}).dump();
  EXPECT_LT(text.find("buildId"), text.find("executable"));
  EXPECT_LT(text.find("resumeSetup"), text.find("version"));
}

}  // namespace
}  // namespace qh
