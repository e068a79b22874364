// Proves that both inference libraries are linked and usable: ONNX Runtime opens the bundled
// Silero voice-activity model, and whisper.cpp hands out its default decoding parameters.
#include <onnxruntime_c_api.h>
#include <whisper.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The function table is fetched once, on first use. GetApi returns null when the loaded library
// does not support the header's API version, which RuntimeIsTheExpectedRelease asserts against.
const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// Fails the current test with ONNX Runtime's message when `status` is an error.
void check(OrtStatus* status) {
  if (status != nullptr) {
    // The message belongs to the status, so it is copied before the status is released.
    std::string message = ort().GetErrorMessage(status);
    ort().ReleaseStatus(status);
    // FAIL returns from `check` only. Callers that must stop as well wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    FAIL() << "ONNX Runtime: " << message;
  }
}

// `Release` points to a member of OrtApi that is itself a function pointer, so the release
// function is looked up in the table when the deleter runs. The deleter holds no state.
template <typename T, void (*OrtApi::*Release)(T*)>
struct OrtDeleter {
  void operator()(T* p) const { (ort().*Release)(p); }
};
using EnvPtr = std::unique_ptr<OrtEnv, OrtDeleter<OrtEnv, &OrtApi::ReleaseEnv>>;
using OptionsPtr = std::unique_ptr<OrtSessionOptions, OrtDeleter<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using SessionPtr = std::unique_ptr<OrtSession, OrtDeleter<OrtSession, &OrtApi::ReleaseSession>>;

enum class Side { Inputs, Outputs };

// Appends the names in index order, which the model test compares as a whole.
void io_names(OrtSession* session, Side side, std::vector<std::string>& names) {
  OrtAllocator* allocator = nullptr;
  check(ort().GetAllocatorWithDefaultOptions(&allocator));
  size_t count = 0;
  check(side == Side::Inputs ? ort().SessionGetInputCount(session, &count)
                             : ort().SessionGetOutputCount(session, &count));
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(side == Side::Inputs ? ort().SessionGetInputName(session, i, allocator, &name)
                               : ort().SessionGetOutputName(session, i, allocator, &name));
    names.emplace_back(name);
    // The runtime allocated the name with this allocator, so it must go back to the same one,
    // after the copy above.
    check(ort().AllocatorFree(allocator, name));
  }
}

TEST(OnnxRuntime, RuntimeIsTheExpectedRelease) {
  ASSERT_NE(OrtGetApiBase()->GetApi(ORT_API_VERSION), nullptr);
  // The dot after 22 accepts any patch release of 1.22 but not a version such as 1.220.
  EXPECT_TRUE(std::string_view(OrtGetApiBase()->GetVersionString()).starts_with("1.22."))
      << OrtGetApiBase()->GetVersionString();
}

TEST(OnnxRuntime, OpensSileroModelBesideTheProgram) {
  const std::filesystem::path model =
      std::filesystem::path(QH_BINARY_DIR) / "resources" / "models" / "silero_vad_v4.onnx";
  // Separates a model file that was not put in place from one the runtime cannot load.
  ASSERT_TRUE(std::filesystem::is_regular_file(model)) << model;

  OrtEnv* raw_env = nullptr;
  ASSERT_NO_FATAL_FAILURE(check(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "smoke", &raw_env)));
  // Each raw handle gets its owner at once, so a later failed assertion still releases it. Owners
  // are destroyed in reverse order: the session goes before the options and the environment it was
  // created from.
  EnvPtr env(raw_env);
  OrtSessionOptions* raw_options = nullptr;
  ASSERT_NO_FATAL_FAILURE(check(ort().CreateSessionOptions(&raw_options)));
  OptionsPtr options(raw_options);
  ASSERT_NO_FATAL_FAILURE(check(ort().SetIntraOpNumThreads(options.get(), 1)));
  OrtSession* raw_session = nullptr;
  // path::c_str() yields wide characters on Windows and char elsewhere, matching the path type
  // CreateSession takes.
  ASSERT_NO_FATAL_FAILURE(check(ort().CreateSession(env.get(), model.c_str(), options.get(), &raw_session)));
  SessionPtr session(raw_session);

  std::vector<std::string> inputs, outputs;
  ASSERT_NO_FATAL_FAILURE(io_names(session.get(), Side::Inputs, inputs));
  ASSERT_NO_FATAL_FAILURE(io_names(session.get(), Side::Outputs, outputs));
  EXPECT_EQ(inputs, (std::vector<std::string>{"input", "sr", "h", "c"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"output", "hn", "cn"}));
}

TEST(OnnxRuntime, ReportsAMissingModelAsAnError) {
  OrtEnv* raw_env = nullptr;
  ASSERT_NO_FATAL_FAILURE(check(ort().CreateEnv(ORT_LOGGING_LEVEL_FATAL, "smoke", &raw_env)));
  EnvPtr env(raw_env);
  OrtSessionOptions* raw_options = nullptr;
  ASSERT_NO_FATAL_FAILURE(check(ort().CreateSessionOptions(&raw_options)));
  OptionsPtr options(raw_options);
  OrtSession* raw_session = nullptr;
  // The status is kept rather than passed to `check`, which would fail the test on the very error
  // expected here. It must then be released by hand.
  OrtStatus* status = ort().CreateSession(env.get(), ORT_TSTR("/nonexistent/model.onnx"), options.get(), &raw_session);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(raw_session, nullptr);
  ort().ReleaseStatus(status);
}

TEST(Whisper, BeamSearchDefaults) {
  // Needs no model file: the defaults come from the library alone.
  const whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(params.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(params.beam_search.beam_size, 5);
  EXPECT_GE(params.n_threads, 1);
  ASSERT_NE(params.language, nullptr);
  EXPECT_STREQ(params.language, "en");
  EXPECT_FALSE(params.translate);
  EXPECT_FLOAT_EQ(params.temperature_inc, 0.2f);
}

TEST(Whisper, KnowsItsLanguagesAndRefusesAMissingModel) {
  EXPECT_EQ(whisper_lang_id("en"), 0);
  EXPECT_EQ(whisper_lang_id("not-a-language"), -1);
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  // A file that cannot be opened gives null, so there is no context to free.
  EXPECT_EQ(whisper_init_from_file_with_params("/nonexistent/ggml-model.bin", cparams), nullptr);
}

}  // namespace
