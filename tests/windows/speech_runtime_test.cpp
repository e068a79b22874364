#include <gtest/gtest.h>

#include <onnxruntime_c_api.h>

#include <filesystem>
#include <string>

#include "audio_toolkit/vad.hpp"
#include "engines/parakeet/model.hpp"
#include "platform/onnx_runtime.hpp"
#include "platform/shell.hpp"

// The speech runtime (onnxruntime.dll) is loaded from beside the program when a speech engine
// first needs it. The same program runs twice: on a system with the Visual C++ runtime, and with
// its MSVCP140_1.dll taken away (WINEDLLOVERRIDES), where the program still starts and the engines
// answer with the sentence that tells the user what to install.

namespace qh {
namespace {

namespace fs = std::filesystem;

bool without_visual_cpp_runtime() { return std::getenv("QH_EXPECT_NO_VISUAL_CPP_RUNTIME") != nullptr; }

fs::path silero_model() {
  const auto exe = platform::current_executable_path();
  EXPECT_TRUE(exe.has_value());
  return exe->parent_path() / "resources" / "models" / "silero_vad_v4.onnx";
}

void expect_names_the_redistributable(const std::string& text) {
  EXPECT_NE(text.find("Microsoft Visual C++ Redistributable (x64"), std::string::npos) << text;
  EXPECT_NE(text.find("(MSVCP140_1.dll missing)"), std::string::npos) << text;
  EXPECT_NE(text.find("vc_redist.x64.exe"), std::string::npos) << text;
}

TEST(SpeechRuntime, LoadsFromTheProgramsFolderOnFirstUse) {
  if (without_visual_cpp_runtime()) GTEST_SKIP() << "this run has no Visual C++ runtime";
  const auto api = platform::onnx_runtime_api();
  ASSERT_TRUE(api.has_value()) << api.error();
  ASSERT_NE(*api, nullptr);
  auto detector = audio_toolkit::vad::load_silero_model(silero_model(), 16000);
  EXPECT_TRUE(detector.has_value()) << detector.error();
}

TEST(SpeechRuntime, WithoutTheVisualCppRuntimeTheEnginesSayWhatToInstall) {
  if (!without_visual_cpp_runtime()) GTEST_SKIP() << "this run has the Visual C++ runtime";
  const auto api = platform::onnx_runtime_api();
  ASSERT_FALSE(api.has_value());
  expect_names_the_redistributable(api.error());

  auto detector = audio_toolkit::vad::load_silero_model(silero_model(), 16000);
  ASSERT_FALSE(detector.has_value());
  expect_names_the_redistributable(detector.error());

  auto recognizer = parakeet::ParakeetModel::create(silero_model().parent_path(), false);
  ASSERT_FALSE(recognizer.has_value());
  expect_names_the_redistributable(recognizer.error());
}

}  // namespace
}  // namespace qh
