/*
 * Runs the Parakeet model code from loading to text on tiny networks built in a temporary folder.
 * The test networks pass the samples through, so each group of 11 samples becomes the scores the
 * decoder answers for one frame, and a test scripts a transcript by writing its audio. Loading
 * reads the vocabulary and three networks, and transcribing then decodes greedily and, if asked,
 * runs the biased search and a reconcile callback. The later tests change or damage the model
 * files and pin whether the error comes at load or only at recognition.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>

#include "core/log.hpp"
#include "engines/parakeet/model.hpp"
#include "managers/medical_parakeet.hpp"
#include "recognition_assets.hpp"
#include "support/temp_dir.hpp"

using namespace qh;
using medical_parakeet::MedicalParakeetModel;

namespace {

constexpr std::size_t kVocab = 6;  // <blk>, " the", " patient", " hydrochlorothiazid", "e", "."
// Token scores first, then five duration scores. The vocabulary file and the networks must agree
// on this width.
constexpr std::size_t kWidth = kVocab + 5;

// One encoder frame: the decoder answers these scores for it.
std::vector<float> frame(std::vector<std::pair<std::size_t, float>> tokens, std::size_t duration) {
  // The low filler lets only the listed tokens and the chosen duration win.
  std::vector<float> v(kWidth, -20.0f);
  for (auto [id, score] : tokens) v[id] = score;
  v[kVocab + duration] = 5.0f;
  return v;
}

// "the patient hydrochlorothiazid." with a missing final letter the biased search can restore.
std::vector<float> utterance() {
  // Six frames of 11 samples. In the fourth the blank leads the "e" by 2, so greedy decoding skips
  // the letter.
  std::vector<float> samples;
  for (const auto& f : {frame({{1, 5.0f}}, 1), frame({{2, 5.0f}}, 1), frame({{3, 5.0f}}, 1),
                        frame({{0, 2.0f}, {4, 0.0f}}, 1), frame({{5, 3.0f}}, 1), frame({{0, 5.0f}}, 1)}) {
    samples.insert(samples.end(), f.begin(), f.end());
  }
  return samples;
}

// Owns copies, because the callback is handed string views and the tests read the texts after
// transcribe has returned.
struct ReconcileCall {
  std::string baseline, biased;
  std::vector<std::string> terms;
};

class ParakeetModelTest : public ::testing::Test {
 protected:
  // Only the decoder network gets a quantized file, so loading has to choose for each network. A
  // failed build here is fatal and the test body does not run.
  void SetUp() override { ASSERT_TRUE(test::make_parakeet_model(dir_.path(), {"--int8", "decoder_joint-model"})); }

  // The callback records its call and returns the biased text, so that text becomes the
  // transcript. It captures the fixture, which outlives the model each test holds as a local.
  Result<std::unique_ptr<MedicalParakeetModel>> load() {
    return MedicalParakeetModel::load(
        dir_.path(), [this](std::string_view b, std::string_view m, const std::vector<std::string>& t) {
          calls_.push_back({std::string(b), std::string(m), t});
          return std::string(m);
        });
  }

  test::TempDir dir_;
  std::vector<ReconcileCall> calls_;
};

}  // namespace

// With the last argument false the terms are ignored: the near miss stays in the text and no
// reconcile call is made.
TEST_F(ParakeetModelTest, GreedyDecodeYieldsTheKnownTokens) {
  auto model = load();
  ASSERT_TRUE(model.has_value()) << model.error();
  const auto text = (*model)->transcribe(utterance(), {"hydrochlorothiazide"}, false);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "the patient hydrochlorothiazid.");
  EXPECT_TRUE(calls_.empty());
}

// Of the two terms only the near miss is selected, so the callback sees one term, along with the
// greedy text as baseline.
TEST_F(ParakeetModelTest, BiasedPassRecoversTheNearMissAndIsReconciled) {
  auto model = load();
  ASSERT_TRUE(model.has_value()) << model.error();
  const auto text = (*model)->transcribe(utterance(), {"metoprolol", "hydrochlorothiazide"}, true);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "the patient hydrochlorothiazide.");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].baseline, "the patient hydrochlorothiazid.");
  EXPECT_EQ(calls_[0].terms, std::vector<std::string>{"hydrochlorothiazide"});
}

// "metoprolol" resembles nothing in the greedy text. Without a selected term the biased pass is
// skipped and the callback is not called.
TEST_F(ParakeetModelTest, NoSelectedTermKeepsTheBaseline) {
  auto model = load();
  ASSERT_TRUE(model.has_value());
  const auto text = (*model)->transcribe(utterance(), {"metoprolol"}, true);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "the patient hydrochlorothiazid.");
  EXPECT_TRUE(calls_.empty());
}

// No samples is a valid input, even with biasing on, and gives a result, not an error.
TEST_F(ParakeetModelTest, EmptyAudioGivesEmptyText) {
  auto model = load();
  ASSERT_TRUE(model.has_value());
  const auto text = (*model)->transcribe({}, {"hydrochlorothiazide"}, true);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "");
}

TEST_F(ParakeetModelTest, QuantizedFileIsPreferredPerNetwork) {
  // The capture has to exist before load, since the messages are written while the model is
  // loading.
  log::ScopedCapture capture;
  auto model = load();
  ASSERT_TRUE(model.has_value());
  EXPECT_TRUE(capture.sink().contains("Quantized model not found, loading regular model from encoder-model.onnx..."));
  EXPECT_TRUE(capture.sink().contains("Loading quantized model from decoder_joint-model.int8.onnx..."));
  EXPECT_TRUE(capture.sink().contains("Loading model from nemo128.onnx..."));
  EXPECT_TRUE(capture.sink().contains("Loaded vocabulary with 6 tokens, blank_idx=0"));
}

TEST_F(ParakeetModelTest, ZeroStateTakesTheDeclaredOuterDimensions) {
  auto model = parakeet::ParakeetModel::create(dir_.path(), true);
  ASSERT_TRUE(model.has_value()) << model.error();
  const auto state = (*model)->initial_decoder_state();
  ASSERT_TRUE(state.has_value());
  // Two layers and a width of 4 come from the network; the open middle dimension becomes 1. That
  // makes 2 * 1 * 4 = 8 values.
  EXPECT_EQ(state->first.shape, (std::array<std::int64_t, 3>{2, 1, 4}));
  EXPECT_EQ(state->first.values, std::vector<float>(8, 0.0f));
  // The step returns a new state and leaves the given one alone.
  const std::vector<float> f = frame({{1, 5.0f}}, 1);
  // The empty list means that no token has been emitted yet.
  const auto step = (*model)->run_decoder_joint(f, {}, *state);
  ASSERT_TRUE(step.has_value()) << step.error();
  // The test network adds 1 to its state at each step and returns the frame as its scores, so both
  // outputs are known exactly.
  EXPECT_EQ(step->state.first.values, std::vector<float>(8, 1.0f));
  EXPECT_EQ(step->logits.values, f);
}

// Samples 0 to 21 form two frames of 11. The features come out as 11 channels by 2 frames, and the
// encoder result must be 2 frames by 11 again. Since every sample differs, a missing or doubled
// transpose would show in the values.
TEST(ParakeetModelShapes, EncoderOutputIsReorderedToFramesFirst) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_parakeet_model(dir.path()));
  auto model = parakeet::ParakeetModel::create(dir.path(), false);
  ASSERT_TRUE(model.has_value()) << model.error();
  std::vector<float> samples(2 * kWidth);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  auto pre = (*model)->run_preprocessor(samples);
  ASSERT_TRUE(pre.has_value()) << pre.error();
  EXPECT_EQ(pre->features.shape, (std::vector<std::int64_t>{1, static_cast<std::int64_t>(kWidth), 2}));
  auto enc = (*model)->run_encoder(pre->features, pre->lengths);
  ASSERT_TRUE(enc.has_value()) << enc.error();
  EXPECT_EQ(enc->outputs.shape, (std::vector<std::int64_t>{1, 2, static_cast<std::int64_t>(kWidth)}));
  EXPECT_EQ(enc->outputs.values, samples);  // row t is frame t
  EXPECT_EQ(enc->lengths.values, std::vector<std::int64_t>{2});
}

// Loading succeeds; the missing input is noticed only when a recognition needs it, and the error
// names it.
TEST(ParakeetModelShapes, MissingSecondStateInputIsReported) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_parakeet_model(dir.path(), {"--no-state2"}));
  auto recognizer = MedicalParakeetModel::load(dir.path(), nullptr);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
  const auto text = (*recognizer)->transcribe(utterance(), {}, false);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "Model input not found: input_states_2");
}

// A model in a folder whose name is not ASCII loads and decodes: on Windows the networks and the
// vocabulary are opened by their wide paths.
TEST(ParakeetModelPaths, LoadsFromAFolderWhoseNameIsNotAscii) {
  test::TempDir dir;
  // A u8 literal is taken as UTF-8 whatever the system code page is, so the same folder name
  // arises on each platform.
  const auto folder = dir.path() / std::filesystem::path(u8"Modèles für Ärzte 模型");
  ASSERT_TRUE(test::make_parakeet_model(folder));
  auto recognizer = MedicalParakeetModel::load(folder, nullptr);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
  const auto text = (*recognizer)->transcribe(utterance(), {}, false);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "the patient hydrochlorothiazid.");
}

// The declared state shape decides what every decode allocates: a network that declares more
// than any real one is refused at load, naming the shape, instead of exhausting the memory.
TEST(ParakeetModelShapes, DecoderStatesBeyondTheBoundsAreRefusedAtLoad) {
  // dims is what the network builder gets, shape is how the error prints it, with -1 for the open
  // middle dimension.
  struct Case {
    const char* dims;
    const char* shape;
  };
  // The first two exceed both limits by far. The last two are one over in a single dimension, 17
  // layers or 8193 values, so each limit has to be checked by itself.
  for (const Case& c : {Case{"100000,100000", "[100000, -1, 100000]"}, Case{"30000,30000", "[30000, -1, 30000]"},
                        Case{"17,4", "[17, -1, 4]"}, Case{"2,8193", "[2, -1, 8193]"}}) {
    // Adds the dimensions to a failure message, as otherwise the loop would not show which case
    // failed.
    SCOPED_TRACE(c.dims);
    test::TempDir dir;
    ASSERT_TRUE(test::make_parakeet_model(dir.path(), {"--state-dims", c.dims}));
    auto recognizer = MedicalParakeetModel::load(dir.path(), nullptr);
    ASSERT_FALSE(recognizer.has_value());
    EXPECT_EQ(recognizer.error(), "Unsupported decoder state shape for input_states_1: " + std::string(c.shape) +
                                      " (at most 16 layers of 8192 values)");
  }
}

// The limits are inclusive: 16 layers of 8192 values, 131072 in all for one state, still load and
// decode.
TEST(ParakeetModelShapes, DecoderStatesAtTheBoundsLoadAndDecode) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_parakeet_model(dir.path(), {"--state-dims", "16,8192"}));
  auto recognizer = MedicalParakeetModel::load(dir.path(), nullptr);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
  const auto text = (*recognizer)->transcribe(utterance(), {}, false);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "the patient hydrochlorothiazid.");
}

// Every model file comes from outside: each broken variant fails with a clear error.
struct BrokenCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> damage;
  // Looked for as a part of the message, so the rest of the wording may change.
  const char* error_part;
};

inline void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenParakeetModel : public ::testing::TestWithParam<BrokenCase> {};

// The model is complete before the damage, so a failed load comes from that one change. It is
// built without quantized files, so the damaged regular networks are the ones loaded.
TEST_P(BrokenParakeetModel, FailsToLoadWithAnError) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_parakeet_model(dir.path()));
  GetParam().damage(dir.path());
  auto recognizer = MedicalParakeetModel::load(dir.path(), nullptr);
  ASSERT_FALSE(recognizer.has_value());
  EXPECT_NE(recognizer.error().find(GetParam().error_part), std::string::npos) << recognizer.error();
}

namespace {
// Replaces the whole file. Binary mode keeps Windows from turning "\n" into "\r\n".
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// Keeps the first half, so the file still begins like a real network and breaks off in the middle.
void truncate_half(const std::filesystem::path& p) {
  std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
}
}  // namespace

// The two large ids fail on the limit: 18446744073709551615 is the highest 64-bit value, and
// 3000000000 is above the signed 32-bit range. In "x 1 2 three" the id is the last field, hence
// the digit error. A vocabulary without <blk> gets through parse_vocabulary alone, but loading
// refuses it.
INSTANTIATE_TEST_SUITE_P(
    Files, BrokenParakeetModel,
    ::testing::Values(
        BrokenCase{"no_vocab", [](auto d) { std::filesystem::remove(d / "vocab.txt"); }, "Could not read vocab.txt"},
        BrokenCase{"empty_vocab", [](auto d) { write(d / "vocab.txt", ""); }, "Empty Parakeet vocabulary"},
        BrokenCase{"huge_token_id", [](auto d) { write(d / "vocab.txt", "<blk> 0\nx 18446744073709551615\n"); },
                   "exceeds the limit"},
        BrokenCase{"big_token_id", [](auto d) { write(d / "vocab.txt", "<blk> 0\nx 3000000000\n"); },
                   "exceeds the limit"},
        BrokenCase{"bad_id", [](auto d) { write(d / "vocab.txt", "<blk> 0\nx 1 2 three\n"); }, "invalid digit"},
        BrokenCase{"no_blank", [](auto d) { write(d / "vocab.txt", "a 0\nb 1\n"); },
                   "Missing <blk> token in vocabulary"},
        BrokenCase{"no_encoder", [](auto d) { std::filesystem::remove(d / "encoder-model.onnx"); },
                   "encoder-model.onnx"},
        BrokenCase{"truncated_decoder", [](auto d) { truncate_half(d / "decoder_joint-model.onnx"); }, ""},
        BrokenCase{"garbage_preprocessor", [](auto d) { write(d / "nemo128.onnx", "not a network"); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Seven pieces make the decoder check expect 7 + 5 = 12 scores, while the network answers 11.
// Loading does not compare the two, so the error comes with the first decoder step.
TEST(BrokenParakeetModel, VocabularyOfTheWrongSizeFailsRecognitionCleanly) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_parakeet_model(dir.path()));
  write(dir.path() / "vocab.txt", "<blk> 0\n\xE2\x96\x81the 1\n\xE2\x96\x81patient 2\nx 3\ne 4\n. 5\ny 6\n");
  auto recognizer = MedicalParakeetModel::load(dir.path(), nullptr);
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error();
  const auto text = (*recognizer)->transcribe(utterance(), {}, false);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "Unsupported Parakeet TDT duration head");
}

TEST(BrokenParakeetModel, TooLargeVocabularyFileIsRefusedUnread) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_parakeet_model(dir.path()));
  // One byte above the limit. resize_file extends the file without the test having to write that
  // much text.
  std::filesystem::resize_file(dir.path() / "vocab.txt", medical_parakeet::kMaxVocabularyFileBytes + 1);
  auto recognizer = MedicalParakeetModel::load(dir.path(), nullptr);
  ASSERT_FALSE(recognizer.has_value());
  EXPECT_NE(recognizer.error().find("too large"), std::string::npos);
}
