// The real program, headless, with the stand-in sidecar program beside its executable: the pages'
// calls of the sidecar commands through the page bridge, and the sidecar ending with the program.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>

#include "app/running_app.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

TEST(LocalAiInTheProgram, ThePagesDriveTheSidecarAndItEndsWithTheProgram) {
  test::TempDir scratch("qh-ainotes-app-");
  const auto pid_file = scratch.path() / "sidecar.pid";
  ::setenv("FAKE_SIDECAR_PID", pid_file.c_str(), 1);
  // Declared outside the block because the process is looked for again after the program object is
  // gone.
  int sidecar_pid = 0;
  {
    // Created after the variable is set, so that the program's environment already holds it and
    // can be passed on to the sidecar.
    test::RunningApp app;
    ASSERT_TRUE(app.running());
    auto page = app.page();
    ASSERT_TRUE(page->connected()) << page->connect_error();

    // The two refusals differ on purpose: starting asks for a signed-in user first, while the
    // status call gets as far as finding no sidecar set up.
    EXPECT_EQ(page->invoke("start_llm_sidecar").error(), "Authentication required: No user logged in");
    EXPECT_EQ(page->invoke("is_sidecar_model_loaded").error(), "Sidecar not initialized");
    auto info = page->invoke("get_sidecar_info");
    ASSERT_TRUE(info.ok);
    EXPECT_TRUE(info.value.get<std::string>().starts_with("LLM Sidecar v3.0\n"));

    ASSERT_TRUE(page->invoke("set_current_user", {{"userId", "dr-a"}, {"authToken", app.token_for("dr-a")}}).ok);
    ASSERT_TRUE(page->invoke("initialize_llm_sidecar").ok);
    EXPECT_EQ(page->invoke("initialize_llm_sidecar").error(), "Sidecar already initialized");
    // Initializing alone launches nothing, so generating fails on the connection and not on a
    // missing set-up.
    EXPECT_EQ(page->invoke("generate_with_sidecar", {{"prompt", "hi"}, {"maxTokens", 8}}).error(),
              "Generation failed: Failed to connect to sidecar");

    std::filesystem::create_directories(app.data_dir() / "models");
    std::ofstream(app.data_dir() / "models" / "tiny.gguf") << "weights";
    // No start call comes before this one: loading a model brings the sidecar up by itself, hence
    // the longer time limit.
    auto loaded = page->invoke("load_sidecar_model", {{"modelFilename", "tiny.gguf"}}, 30s);
    ASSERT_TRUE(loaded.ok) << loaded.value;
    EXPECT_EQ(page->invoke("is_sidecar_model_loaded").value, true);
    auto note =
        page->invoke("generate_sidecar_medical_note",
                     {{"transcript", "cough for 3 days"}, {"templateName", "SOAP"}, {"templateContent", "S:\nO:"}});
    ASSERT_TRUE(note.ok) << note.value;
    EXPECT_EQ(note.value, "Note (SOAP): cough for 3 days");
    // From `models` this path would climb into the data directory; the message shows that the name
    // itself is refused, not that the file was not found.
    EXPECT_EQ(page->invoke("load_sidecar_model", {{"modelFilename", "../notes.db"}}).error(),
              "Failed to load model: Invalid model file name: it must be a plain file name");

    std::ifstream(pid_file) >> sidecar_pid;
    // An unreadable file leaves zero here, and `kill` with pid 0 addresses the caller's own
    // process group, so the next check would pass without any sidecar.
    ASSERT_GT(sidecar_pid, 0);
    // Signal 0 delivers nothing and just tests that the process exists. Without this the check
    // after the program's end could pass for a sidecar that had died earlier.
    EXPECT_EQ(::kill(sidecar_pid, 0), 0);
    // The program ends with the sidecar still running.
    app.stop();
  }
  ::unsetenv("FAKE_SIDECAR_PID");
  errno = 0;
  EXPECT_EQ(::kill(sidecar_pid, 0), -1);
  // ESRCH means there is no such process, whereas EPERM would mean one that exists but may not be
  // signalled.
  EXPECT_EQ(errno, ESRCH);
}

TEST(LocalAiInTheProgram, ShutdownThroughThePageStopsTheSidecarAndAStartBringsItBack) {
  test::RunningApp app;
  ASSERT_TRUE(app.running());
  auto page = app.page();
  ASSERT_TRUE(page->connected()) << page->connect_error();
  ASSERT_TRUE(page->invoke("set_current_user", {{"userId", "dr-b"}, {"authToken", app.token_for("dr-b")}}).ok);
  ASSERT_TRUE(page->invoke("initialize_llm_sidecar").ok);
  ASSERT_TRUE(page->invoke("start_llm_sidecar", json::object(), 30s).ok);
  auto generated = page->invoke("generate_with_sidecar", {{"prompt", "hi"}, {"maxTokens", 8}});
  ASSERT_TRUE(generated.ok) << generated.value;
  EXPECT_EQ(generated.value, "echo hi / 8");
  EXPECT_TRUE(page->invoke("shutdown_llm_sidecar").value.is_null());
  // A failed connection, not "Sidecar not initialized": shutting down ends the process but keeps
  // the set-up, so the start below works without initializing again.
  EXPECT_EQ(page->invoke("is_sidecar_model_loaded").error(), "Failed to check status: Failed to connect to sidecar");
  ASSERT_TRUE(page->invoke("start_llm_sidecar", json::object(), 30s).ok);
  // An answer of false, where the same call failed before the restart, shows a running sidecar
  // with no model loaded.
  EXPECT_EQ(page->invoke("is_sidecar_model_loaded").value, false);
}

TEST(LocalAiInTheProgram, TheChatServerIsUnavailableOnThisPlatformAndSaysSo) {
  test::RunningApp app;
  ASSERT_TRUE(app.running());
  auto page = app.page();
  ASSERT_TRUE(page->connected()) << page->connect_error();
  const json start = {{"request", {{"model_path", "/models/llm.gguf"}, {"port", nullptr}}}};
  EXPECT_EQ(page->invoke("is_privacy_mode_available").value, false);
  EXPECT_EQ(page->invoke("start_uzu_sidecar", start).error(), "Authentication required: No user logged in");
  EXPECT_EQ(page->invoke("get_uzu_auth_token").error(), "Authentication required: No user logged in");

  ASSERT_TRUE(page->invoke("set_current_user", {{"userId", "dr-c"}, {"authToken", app.token_for("dr-c")}}).ok);
  // Initializing succeeds even where the server cannot run; the refusal comes with the start.
  EXPECT_EQ(page->invoke("initialize_uzu_sidecar").value["message"], "Uzu sidecar manager initialized. Running: false");
#ifdef _WIN32
  const std::string unavailable = "Local AI is not available on Windows yet.";
#else
  const std::string unavailable = "Local AI is not available on Linux yet.";
#endif
  EXPECT_EQ(page->invoke("start_uzu_sidecar", start).error(), unavailable);
  // Asked after the refused start: the status call itself succeeds and carries the refusal in its
  // `error` field.
  EXPECT_EQ(page->invoke("get_uzu_status").value,
            json::parse(R"({"success":true,"status":{"is_running":false,"model_loaded":false,"model_name":null,)"
                        R"("port":null,"error":")" +
                        unavailable + R"("}})"));
  EXPECT_TRUE(page->invoke("get_uzu_base_url").value.is_null());
  // Signed in, a missing server gives null, while the same call without a user was an error above.
  EXPECT_TRUE(page->invoke("get_uzu_auth_token").value.is_null());
  EXPECT_EQ(page->invoke("check_uzu_health").value, false);
  EXPECT_EQ(page->invoke("generate_uzu_medical_note", {{"transcript", "t"}, {"templateContent", "S:"}}).error(),
            "Uzu sidecar is not running");
  // Stopping succeeds although nothing was running.
  EXPECT_EQ(page->invoke("stop_uzu_sidecar").value["message"], "Uzu sidecar stopped");
}

}  // namespace
}  // namespace qh
