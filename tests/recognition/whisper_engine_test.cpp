/*
 * Tests the Whisper backend from opening a model file to the text it returns, with tiny models
 * generated on the spot. One group shares a model and a spoken sentence, made once per suite, and
 * derives damaged copies from that model; others generate a model of their own with unusual
 * dimensions. A bad file must be refused by load_model() with a telling message, because the
 * engine would otherwise fail or abort the process later. The rest covers how words and texts are
 * divided among several windows in one pass, and which CPU module gets loaded for the processor at
 * hand.
 */
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <ostream>

#include <cstring>
#include <fstream>

#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "engines/whisper/backend.hpp"
#include "engines/whisper/cpu_backend.hpp"
#include "engines/whisper/model_file.hpp"
#include "recognition_assets.hpp"
#include "support/temp_dir.hpp"
#include "whisper_backends_config.hpp"

using namespace qh;

namespace {

// One tiny model and one spoken sentence for the whole suite.
class WhisperEngineTest : public ::testing::Test {
 protected:
  // Runs once per suite, as making the model and the speech is slow. DamagedWhisperModel inherits
  // it and is a suite of its own, so it builds both again and sets the static members anew. Tests
  // share these objects and must not change them; an edit belongs in a copy, as copy_with makes.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    model_ = dir_->path() / "ggml-tiny-test.bin";
    ASSERT_TRUE(test::make_whisper_model(model_));
    const auto wav = dir_->path() / "speech.wav";
    ASSERT_TRUE(test::speak_to_wav("The patient takes hydrochlorothiazide daily for hypertension.", wav));
    auto samples = test::read_wav_16k_mono(wav);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    speech_ = new std::vector<float>(std::move(*samples));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete dir_;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::filesystem::path model_;
  static inline std::vector<float>* speech_ = nullptr;
};

// Reads the whole file into memory, lets edit change the bytes and writes them to a new file,
// leaving the source as it was. Binary mode keeps Windows from translating line ends. The
// temporary output stream closes at the end of its statement, so the copy is complete when the
// path is returned.
std::filesystem::path copy_with(const std::filesystem::path& from, const std::filesystem::path& to,
                                const std::function<void(std::string&)>& edit) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  edit(bytes);
  std::ofstream(to, std::ios::binary) << bytes;
  return to;
}

}  // namespace

TEST_F(WhisperEngineTest, TranscribesSpeechWithSegments) {
  // More than one second at 16 kHz, which guards against speech synthesis that yields next to
  // nothing and would make the checks below pointless.
  ASSERT_GT(speech_->size(), 16000u);
  whisper::WhisperBackend backend;
  ASSERT_TRUE(backend.load_model(model_));
  auto result = backend.transcribe(
      *speech_, whisper::WhisperDecodeOptions{.language = "en", .initial_prompt = "hydrochlorothiazide"});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->segments.has_value());
  ASSERT_FALSE(result->segments->empty());
  // The full text has to be the segments joined in order and trimmed at the ends only, so white
  // space between segments must already be part of their own texts.
  std::string joined;
  for (const auto& s : *result->segments) {
    EXPECT_LE(s.start, s.end);
    EXPECT_GE(s.start, 0.0f);
    joined += s.text;
  }
  EXPECT_EQ(result->text, std::string(audio_toolkit::unicode::trim_white_space(joined)));
}

// A pass runs with the threads the machine has free now, within the engine's count.
TEST_F(WhisperEngineTest, EachPassTakesItsThreadsFromTheMachinesFreeProcessors) {
  whisper::WhisperBackend backend;
  ASSERT_TRUE(backend.load_model(model_));
  // Capturing starts after the load, so the log holds only what the transcription writes.
  log::ScopedCapture capture;
  ASSERT_TRUE(backend.transcribe(*speech_, whisper::WhisperDecodeOptions{.language = "en"}));
  // How many threads a pass gets depends on how busy the machine is, so only the end of the
  // message, with the engine's own count as the ceiling, can be checked. A message reads like
  // "engine pass with 3 of 8 threads" when that count is 8.
  const std::string ceiling = " of " + std::to_string(engine_thread_count()) + " threads";
  int passes = 0;
  for (const auto& record : capture.sink().records()) {
    if (!record.message.starts_with("engine pass with ")) continue;
    ++passes;
    EXPECT_TRUE(record.message.ends_with(ceiling)) << record.message;
  }
  // Without this count the test would pass even if no message matched the prefix.
  EXPECT_EQ(passes, 1);
}

TEST_F(WhisperEngineTest, DetectsTheLanguageWhenNoneIsGiven) {
  whisper::WhisperBackend backend;
  ASSERT_TRUE(backend.load_model(model_));
  // One second of silence with default options, so the language has to be detected. Segments must
  // be present but may be empty, since there is nothing to hear.
  auto result = backend.transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->segments.has_value());
}

// unload() is called before any load and then twice after one; neither may fail, and both leave
// the backend in the state where transcribe() returns an error instead of using a model that is
// gone.
TEST_F(WhisperEngineTest, UnloadedBackendRefusesAndUnloadIsIdempotent) {
  whisper::WhisperBackend backend;
  backend.unload();
  auto before = backend.transcribe(*speech_);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "Model not loaded. Call load_model() first.");
  ASSERT_TRUE(backend.load_model(model_));
  backend.unload();
  backend.unload();
  EXPECT_FALSE(backend.transcribe(*speech_).has_value());
}

// A model in a folder whose name is not ASCII (a user's profile folder may be such) loads and
// transcribes: on Windows the file is opened by its wide path, never in the narrow code page.
TEST_F(WhisperEngineTest, LoadsAModelFromAFolderWhoseNameIsNotAscii) {
  // The u8 literal makes std::filesystem read the name as UTF-8 on every platform; a plain literal
  // would go through the narrow encoding on Windows. Accented letters and Chinese characters
  // together fit in few code pages.
  const auto folder = dir_->path() / std::filesystem::path(u8"Modèles für Ärzte 模型");
  std::filesystem::create_directories(folder);
  const auto model = folder / "ggml-tiny-test.bin";
  std::filesystem::copy_file(model_, model, std::filesystem::copy_options::overwrite_existing);
  whisper::WhisperBackend backend;
  const auto loaded = backend.load_model(model);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(backend.model_path(), model);
  auto result = backend.transcribe(std::vector<float>(16000, 0.0f), whisper::WhisperDecodeOptions{.language = "en"});
  ASSERT_TRUE(result.has_value()) << result.error();
}

TEST_F(WhisperEngineTest, NulInPromptIsRefused) {
  whisper::WhisperBackend backend;
  ASSERT_TRUE(backend.load_model(model_));
  // The length 3 is needed, because a string built from the literal alone would stop at the NUL
  // and hold just "a". The engine takes the prompt as a C string and would cut it at the same
  // place, so the backend refuses it instead.
  auto result = backend.transcribe(*speech_, whisper::WhisperDecodeOptions{.initial_prompt = std::string("a\0b", 3)});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("NUL"), std::string::npos);
}

// One way to spoil a good model file: edit changes the bytes of a copy, and error_part must occur
// somewhere in the message. The name also serves as the file name of the copy, so it has to be
// unique among the cases.
struct DamagedCase {
  const char* name;
  std::function<void(std::string&)> edit;
  const char* error_part;
};

inline void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class DamagedWhisperModel : public WhisperEngineTest, public ::testing::WithParamInterface<DamagedCase> {};

// A good model is loaded first, because a failed load must not cost the user the working one:
// afterwards the backend still reports the old path and counts as loaded.
TEST_P(DamagedWhisperModel, IsRefusedAndTheLoadedModelStays) {
  whisper::WhisperBackend backend;
  ASSERT_TRUE(backend.load_model(model_));
  const auto broken = copy_with(model_, dir_->path() / (std::string(GetParam().name) + ".bin"), GetParam().edit);
  const auto loaded = backend.load_model(broken);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find(GetParam().error_part), std::string::npos) << loaded.error();
  EXPECT_EQ(backend.model_path(), model_);
  EXPECT_TRUE(backend.is_loaded());
}

namespace {
// Overwrites four bytes in the byte order of the machine. The string is not extended, so at + 4
// must lie within it; memcpy also allows offsets that are not aligned.
void set_i32(std::string& b, std::size_t at, std::int32_t v) { std::memcpy(b.data() + at, &v, 4); }
}  // namespace

// The header is a 4-byte magic followed by 32-bit fields, so field k, counted from 0, starts at 4
// + 4k: the vocabulary size at 4 and the weight type at 4 + 4 * 10 = 44. The mel filter size
// follows at 48. Cutting the file to 20 bytes therefore ends it inside the header, while cutting
// 1000 bytes off the end hits the tensors. Raising the layer count at 20 promises tensors that the
// file does not hold.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedWhisperModel,
    ::testing::Values(
        DamagedCase{"truncated_tensors", [](std::string& b) { b.resize(b.size() - 1000); }, "truncated"},
        DamagedCase{"truncated_header", [](std::string& b) { b.resize(20); }, "truncated"},
        DamagedCase{"empty", [](std::string& b) { b.clear(); }, "truncated"},
        DamagedCase{"bad_magic", [](std::string& b) { b[0] = 'x'; }, "bad magic"},
        DamagedCase{"tiny_vocabulary", [](std::string& b) { set_i32(b, 4, 100); }, "vocabulary size"},
        DamagedCase{"float32_weights", [](std::string& b) { set_i32(b, 44, 0); }, "32-bit"},
        DamagedCase{"mel_mismatch", [](std::string& b) { set_i32(b, 48, 40); }, "mel filter"},
        DamagedCase{"huge_dimension", [](std::string& b) { set_i32(b, 12, 1 << 30); }, "dimensions"},
        DamagedCase{"wrong_shape",
                    [](std::string& b) {
                      // Both widths, text at 28 and audio at 12, change together, so the header
                      // still agrees with itself and the mismatch shows only against the shapes of
                      // the stored tensors.
                      set_i32(b, 28, 32);
                      set_i32(b, 12, 32);
                    },
                    "wrong shape"},
        DamagedCase{"missing_tensor", [](std::string& b) { set_i32(b, 20, 2); }, "missing tensors"},
        // Weight types the library's own conversion aborts the process on.
        DamagedCase{"weight_type_4", [](std::string& b) { set_i32(b, 44, 4); }, "unsupported weight type 4"},
        DamagedCase{"weight_type_5", [](std::string& b) { set_i32(b, 44, 5); }, "unsupported weight type 5"},
        DamagedCase{"weight_type_6", [](std::string& b) { set_i32(b, 44, 6); }, "unsupported weight type 6"},
        DamagedCase{"weight_type_25", [](std::string& b) { set_i32(b, 44, 25); }, "unsupported weight type 25"},
        DamagedCase{"weight_type_1004", [](std::string& b) { set_i32(b, 44, 1004); }, "unsupported weight type 1004"},
        DamagedCase{"weight_type_negative", [](std::string& b) { set_i32(b, 44, -1); }, "unsupported weight type -1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WhisperModelFile, MissingFileIsAnError) {
  whisper::WhisperBackend backend;
  const auto loaded = backend.load_model("/nonexistent/ggml-small.bin");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find("cannot read Whisper model file"), std::string::npos);
}

// Opening a folder as a file behaves differently from one platform to the next, so the exact
// message matters here: the check has to come before any read.
TEST(WhisperModelFile, AFolderIsNotAModelFile) {
  test::TempDir dir;
  whisper::WhisperBackend backend;
  const auto loaded = backend.load_model(dir.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "cannot read Whisper model file: not a regular file");
}

// The file is complete and well formed apart from its vocabulary, so only a look at the tokens
// themselves can refuse it at load.
TEST(WhisperModelFile, VocabularyWithoutASpaceTokenIsRefused) {
  test::TempDir dir;
  const auto model = dir.path() / "no-space.bin";
  ASSERT_TRUE(test::run_tool_script("make_whisper_model.py", {model.string(), "--no-space-token"}));
  whisper::WhisperBackend backend;
  const auto loaded = backend.load_model(model);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find("no space token"), std::string::npos) << loaded.error();
}

// Files that are consistent in themselves but whose dimensions the engine cannot run: refused at
// load with the dimension named, before the first transcription would crash.
struct DimensionCase {
  const char* name;
  std::vector<std::string> options;
  const char* error_part;
};

class WhisperDimensionBounds : public ::testing::TestWithParam<DimensionCase> {};

// Each case generates its own model, with the output path first and the options after it. Editing
// the header of a finished file would not do, because the tensors would no longer match and a
// different check would refuse it.
TEST_P(WhisperDimensionBounds, AreCheckedAtLoad) {
  test::TempDir dir;
  const auto model = dir.path() / "model.bin";
  std::vector<std::string> args{model.string()};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  ASSERT_TRUE(test::run_tool_script("make_whisper_model.py", args));
  whisper::WhisperBackend backend;
  const auto loaded = backend.load_model(model);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find(GetParam().error_part), std::string::npos) << loaded.error();
}

// Several values sit right next to a limit: 9 below 10 for the text context, 49 above 48 text
// layers, 65 above 64 audio layers and 51867 above 51866 tokens. Where one layer count is under
// test the other is 1, which is in range, so the message can only be about the count meant. With
// 64 for both, the audio part is still allowed and the text part is the one named.
INSTANTIATE_TEST_SUITE_P(
    Files, WhisperDimensionBounds,
    ::testing::Values(
        DimensionCase{"text_context_1", {"--text-ctx", "1"}, "the text context is 1, it must be 10 to"},
        DimensionCase{"text_context_2", {"--text-ctx", "2"}, "the text context is 2, it must be 10 to"},
        DimensionCase{"text_context_9", {"--text-ctx", "9"}, "the text context is 9, it must be 10 to"},
        DimensionCase{
            "text_context_100000", {"--text-ctx", "100000"}, "the text context is 100000, it must be 10 to 448"},
        DimensionCase{
            "audio_context_100000", {"--audio-ctx", "100000"}, "the audio context is 100000, it must be 1 to 1500"},
        // More language tokens than the library has languages.
        DimensionCase{"vocabulary_51867",
                      {"--vocab", "51867"},
                      "unsupported vocabulary size: it is 51867, it must be 51864 to 51866"},
        // Layer counts whose graphs the engine cannot build (it aborts the process).
        DimensionCase{"layers_64", {"--layers", "64"}, "the number of text layers is 64, it must be 1 to 48"},
        DimensionCase{"text_layers_49",
                      {"--audio-layers", "1", "--text-layers", "49"},
                      "the number of text layers is 49, it must be 1 to 48"},
        DimensionCase{"text_layers_56",
                      {"--audio-layers", "1", "--text-layers", "56"},
                      "the number of text layers is 56, it must be 1 to 48"},
        DimensionCase{"audio_layers_65",
                      {"--audio-layers", "65", "--text-layers", "1"},
                      "the number of audio layers is 65, it must be 1 to 64"},
        DimensionCase{"audio_layers_128",
                      {"--audio-layers", "128", "--text-layers", "1"},
                      "the number of audio layers is 128, it must be 1 to 64"}),
    [](const auto& info) { return std::string(info.param.name); });

// Loading builds every graph of the engine at its largest size, which is where too many layers
// abort the process: the most layers the check lets through load.
TEST(WhisperModelFile, MostLayersTheCheckAllowsLoad) {
  test::TempDir dir;
  const auto model = dir.path() / "deep.bin";
  ASSERT_TRUE(
      test::run_tool_script("make_whisper_model.py", {model.string(), "--audio-layers", "64", "--text-layers", "48"}));
  whisper::WhisperBackend backend;
  const auto loaded = backend.load_model(model);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(backend.is_loaded());
}

// Words of a pass over three windows of 1 s with 0.5 s between them (samples 0-16000,
// 24000-40000, 48000-64000), each to the window of its middle, in a gap to the nearer window.
struct WordsCase {
  const char* name;
  std::vector<whisper::RecognitionSegment> words;
  std::vector<std::string> texts;
};

class WordsByWindow : public ::testing::TestWithParam<WordsCase> {};

// Words carry seconds and spans carry samples, so the function has to convert at 16,000 samples a
// second: the second window, 24,000 to 40,000, is 1.5 s to 2.5 s. The result has one text per
// span, in the order of the spans.
TEST_P(WordsByWindow, EachWordGoesToTheWindowItWasSaidIn) {
  const std::vector<std::pair<std::size_t, std::size_t>> spans{{0, 16'000}, {24'000, 40'000}, {48'000, 64'000}};
  EXPECT_EQ(whisper::words_by_window(GetParam().words, spans), GetParam().texts);
}

// " left" runs from 0.8 s to 1.6 s, so its middle is 1.2 s: in the gap, 0.2 s after the first
// window and 0.3 s before the second, and it goes to the first. " knee" starts in the gap, but its
// middle of 1.575 s is inside the second window. " so" has its middle at 2.925 s, nearer to 3.0 s
// than to 2.5 s. Windows without words get an empty text, and the leading spaces are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordsByWindow,
    ::testing::Values(WordsCase{"OneWordPerWindow",
                                {{0.1f, 0.5f, " Take"}, {1.6f, 2.0f, " two"}, {3.1f, 3.6f, " daily."}},
                                {" Take", " two", " daily."}},
                      WordsCase{"SeveralWordsKeepTheirOrder",
                                {{0.1f, 0.3f, " Blood"}, {0.3f, 0.6f, " pressure"}, {0.6f, 0.9f, " stable."}},
                                {" Blood pressure stable.", "", ""}},
                      WordsCase{"AWordAcrossABoundaryGoesByItsMiddle",
                                {{0.8f, 1.6f, " left"}, {1.45f, 1.7f, " knee"}},
                                {" left", " knee", ""}},
                      WordsCase{
                          "InAGapTheNearerWindow", {{1.05f, 1.1f, " um"}, {2.9f, 2.95f, " so"}}, {" um", "", " so"}},
                      WordsCase{"AfterTheLastWindow", {{4.5f, 4.8f, " end"}}, {"", "", " end"}},
                      WordsCase{"NoWords", {}, {"", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows recognised in one pass: one trimmed text per window; more than one pass holds is refused.
TEST(WhisperWindowsTogether, EachWindowGetsATextOfItsOwnWithinOnePass) {
  test::TempDir dir;
  const auto model = dir.path() / "tiny.bin";
  ASSERT_TRUE(test::make_whisper_model(model));
  whisper::WhisperBackend backend;
  ASSERT_TRUE(backend.load_model(model));
  const whisper::WhisperDecodeOptions options{.language = "en"};
  // Three windows of 3 s each make 9 s of sound, well within one pass. They are silent, so the
  // test can check the number of texts and their trimming but not their wording.
  const std::vector<std::vector<float>> windows(3, std::vector<float>(48'000, 0.0f));
  auto texts = backend.transcribe_windows(windows, options);
  ASSERT_TRUE(texts.has_value()) << texts.error();
  ASSERT_EQ(texts->size(), windows.size());
  // A text equal to its own trimmed form has no white space at either end.
  for (const auto& text : *texts) EXPECT_EQ(text, std::string(audio_toolkit::unicode::trim_white_space(text)));

  // Two windows of 15 s already come to 30 s, the whole of Whisper's window, before any gap
  // between them is counted. The call has to refuse them with an error instead of cutting sound
  // off the end.
  const std::vector<std::vector<float>> too_long(2, std::vector<float>(15 * 16'000, 0.0f));
  auto refused = backend.transcribe_windows(too_long, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The windows do not fit in one recognition pass");
}

// Takes the lowest text context that the load check lets through, 10 tokens, and shows that it can
// really be run. The prompt shares that context with the tokens being decoded, so it is tried both
// without one and with one that would crowd so small a space.
TEST(WhisperModelFile, SmallestTextContextTranscribes) {
  test::TempDir dir;
  const auto model = dir.path() / "short-context.bin";
  ASSERT_TRUE(test::run_tool_script("make_whisper_model.py", {model.string(), "--text-ctx", "10"}));
  whisper::WhisperBackend backend;
  ASSERT_TRUE(backend.load_model(model));
  for (const auto& prompt :
       {std::optional<std::string>(), std::optional<std::string>("atrial fibrillation, metoprolol")}) {
    auto result = backend.transcribe(std::vector<float>(8000, 0.0f),
                                     whisper::WhisperDecodeOptions{.language = "en", .initial_prompt = prompt});
    ASSERT_TRUE(result.has_value()) << result.error();
  }
}

namespace {

// The CPU features the loaded backend module was built for ("AVX2", "FMA", ...), as it reports them.
std::vector<std::string> loaded_cpu_features() {
  std::vector<std::string> out;
  // Null when no CPU backend is registered; the list then stays empty, so each feature looked up
  // in it counts as absent.
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu == nullptr) return out;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
  // Loaded modules offer their extra functions by name through an untyped pointer, hence the cast
  // to the matching function type. A backend that does not offer this one gives null.
  auto get_features = reinterpret_cast<ggml_backend_get_features_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
  if (get_features == nullptr) return out;
  // The list has no length; an entry with a null name ends it. A feature counts as present only
  // with the value "1", which leaves out entries that report something else.
  for (const ggml_backend_feature* f = get_features(reg); f->name != nullptr; ++f) {
    if (std::strcmp(f->value, "1") == 0) out.emplace_back(f->name);
  }
  return out;
}

// One program runs on any x86-64 processor, and uses the vector instructions this one has: a
// backend for plain x86-64 alone recognises several times slower.
TEST(WhisperCpuBackend, TheBestModuleForThisProcessorIsLoaded) {
  // Must come first: the features are asked of the registered CPU device, and the module that
  // provides it is loaded here.
  ASSERT_TRUE(whisper::load_cpu_backend());
  ASSERT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
  const auto features = loaded_cpu_features();
  auto has = [&](const char* name) { return std::find(features.begin(), features.end(), name) != features.end(); };
#if defined(__x86_64__)
  // The levels the modules are built for: a processor with all of a level's instructions gets a
  // module that uses them.
  struct Level {
    std::vector<const char*> processor;  // as __builtin_cpu_supports names them
    std::vector<const char*> module;     // as the module reports them
  };
  // Levels build on each other and are checked one by one. A processor with AVX2, FMA and AVX-512F
  // but without VBMI must pass the first two and skip the third; one that has everything must pass
  // all three.
  const Level levels[] = {
      {{"avx2", "fma"}, {"AVX2", "FMA"}},
      {{"avx512f"}, {"AVX512"}},
      {{"avx512f", "avx512vbmi", "avx512vnni"}, {"AVX512_VBMI", "AVX512_VNNI"}},
  };
  // Fills in the processor data that __builtin_cpu_supports reads below.
  __builtin_cpu_init();
  auto supports = [](const char* name) {
    // __builtin_cpu_supports takes only a literal: the names of the table above.
    const std::string_view n = name;
    if (n == "avx2") return __builtin_cpu_supports("avx2") != 0;
    if (n == "fma") return __builtin_cpu_supports("fma") != 0;
    if (n == "avx512f") return __builtin_cpu_supports("avx512f") != 0;
    if (n == "avx512vbmi") return __builtin_cpu_supports("avx512vbmi") != 0;
    if (n == "avx512vnni") return __builtin_cpu_supports("avx512vnni") != 0;
    // A name added to the table but not here fails the test; returning false alone would quietly
    // skip its level.
    ADD_FAILURE() << "no check for " << name;
    return false;
  };
  for (const auto& level : levels) {
    // A build of the one plain module (the sanitizer presets) has no other level to choose.
    if (!qh::build_config::GGML_CPU_VARIANTS) break;
    // A level counts only if the processor has all of its instructions, since a module built for
    // it could not run otherwise.
    if (!std::all_of(level.processor.begin(), level.processor.end(), supports)) continue;
    for (const char* feature : level.module) {
      EXPECT_TRUE(has(feature)) << "loaded a module without " << feature << " on a processor that has it";
    }
  }
#endif
  // Asking again keeps the one backend.
  ASSERT_TRUE(whisper::load_cpu_backend());
  // Counted after the second load_cpu_backend() call, so a module registered twice would show up
  // as two CPU devices.
  std::size_t cpus = 0;
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) ++cpus;
  }
  EXPECT_EQ(cpus, 1u);
}

}  // namespace
