// The real program, headless with its own data directory: the EMR and paste commands reach their
// shared objects (paste-target worker, EMR bridge, user session) through the page bridge.
#include <gtest/gtest.h>

#include "support/headless_program.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

// Nobody is signed in, so each command is expected to fail, and the exact error shows which object
// answered.
TEST(Program, EmrAndPasteCommandsReachTheirSharedObjects) {
  test::TempDir home{"qh-insertion-program-"};
  // Declared after the directory, so it is destroyed first and the directory outlives it.
  test::HeadlessProgram program(home.path());
  // An empty string means that the program started.
  ASSERT_EQ(program.start(), "");
  // Well formed, but no such operation was begun, hence the stale context.
  const json context = {{"userId", "user-1"},
                        {"userGeneration", 1},
                        {"recordingGeneration", 1},
                        {"operationId", "0f8e2a8c-4a3b-4c1d-9e2f-1a2b3c4d5e6f"}};
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Here a fill is a pair of field id and value.
  const Case cases[] = {
      {"capture_emr_snapshot", json::object(), "Sign in to use Smart Pull and Smart Push."},
      {"push_emr_fields",
       {{"snapshotId", "x"},
        {"expectedWindowTitle", "Chart"},
        {"fills", json::array({json::array({"qh_field_0", "Plan"})})}},
       "Sign in to use Smart Push."},
      {"request_overlay_smart_pull", json::object(), "Sign in to use Smart Pull."},
      {"request_overlay_smart_push", json::object(), "Sign in to use Smart Push."},
      {"paste_transcript_chunk", {{"content", "Chunk."}, {"context", context}}, "Operation context is stale"},
  };
  for (const auto& c : cases) EXPECT_EQ(program.invoke(c.command, c.args).error(), c.error) << c.command;
  // The fill is now an object without its id. The complaint about the field replaces the sign-in
  // error, so arguments are parsed first.
  auto missing = program.invoke(
      "push_emr_fields",
      {{"snapshotId", "x"}, {"expectedWindowTitle", "Chart"}, {"fills", json::array({{{"value", "Plan"}}})}});
  EXPECT_NE(missing.error().find("missing field `fieldId`"), std::string::npos) << missing.value.dump();
  // Also checks a clean exit.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qh
