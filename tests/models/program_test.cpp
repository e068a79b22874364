// The shipped program, started headless with its own data directory: the model commands reach the
// model manager and the transcription manager that start-up registered.
#include <gtest/gtest.h>

#include "recognition_assets.hpp"
#include "support/headless_program.hpp"
#include "support/temp_dir.hpp"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

TEST(ModelsProgram, CommandsReachTheRegisteredManagers) {
  TempDir home("qh-models-home-");
  HeadlessProgram program(home.path());
  // A model already in the models directory is found at start-up, chosen and loaded.
  const auto models = program.data_dir() / "models";
  fs::create_directories(models);
  ASSERT_TRUE(make_whisper_model(models / "ggml-small.bin"));
  const auto started = program.start();
  ASSERT_EQ(started, "");

  const auto list = program.invoke("get_available_models");
  ASSERT_TRUE(list.ok) << list.value;
  ASSERT_EQ(list.value.size(), 5u);
  for (const auto& m : list.value) {
    EXPECT_EQ(m["is_downloaded"], m["id"] == "small") << m;
    // Nothing names an invented store: the build's address is reserved.
    EXPECT_TRUE(m["url"].get<std::string>().starts_with("https://")) << m;
  }
  EXPECT_EQ(program.invoke("get_current_model").value, "small");
  EXPECT_EQ(program.invoke("get_model_info", {{"modelId", "small"}}).value["engine_type"], "Whisper");
  EXPECT_EQ(program.invoke("get_model_path", {{"modelId", "small"}}).value, (models / "ggml-small.bin").string());
  EXPECT_EQ(program.invoke("get_model_path", {{"modelId", "large"}}).error(), "Model not available: large");
  EXPECT_EQ(program.invoke("has_any_models_available").value, true);
  EXPECT_EQ(program.invoke("has_any_models_or_downloads").value, true);
  EXPECT_EQ(program.invoke("get_recommended_first_model").value, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(program.invoke("cancel_download", {{"modelId", "medium"}}).value, nullptr);
  EXPECT_EQ(program.invoke("get_transcription_model_status").value, "small");
  EXPECT_EQ(program.invoke("is_model_loading").value, false);
  // Nobody is signed in to the fresh program.
  for (const char* command : {"download_model", "set_active_model", "delete_model"}) {
    EXPECT_EQ(program.invoke(command, {{"modelId", "small"}}).error(), "Authentication required: No user logged in")
        << command;
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qh::test
