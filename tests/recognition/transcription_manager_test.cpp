/*
 * Tests the transcription manager against a tiny generated Parakeet model, an in-memory catalog,
 * settings that can change midway and a clock moved by hand. start() writes the settings, passes
 * the fakes in as Services and creates the manager, which loads the selected model at once and
 * runs a watcher that sleeps on that clock. A test then loads, transcribes or unloads, and checks
 * the returned text or error, the current model id and the model-state-changed events collected by
 * the simulated app's shell. The last two groups need no manager: they check how the Whisper
 * prompt is built and how recognition options follow from the settings.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <atomic>
#include <map>
#include <thread>

#include "core/clock.hpp"
#include "managers/transcription.hpp"
#include "recognition_assets.hpp"
#include "support/fake_page.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

using namespace qh;
using namespace qh::transcription;
using namespace std::chrono_literals;

namespace {

// Entries and paths are kept apart so that an id can be known and still have no file, which is the
// case that yields the "currently downloading" error. Both lookups lock the mutex and return
// copies, because the manager may ask from several threads at once. SetUp fills the maps without
// the lock, which is fine only while no manager exists.
class FakeCatalog final : public ModelCatalog {
 public:
  std::optional<ModelEntry> get_model_info(const std::string& id) const override {
    std::lock_guard lock(mutex);
    const auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  Result<std::filesystem::path> get_model_path(const std::string& id) const override {
    std::lock_guard lock(mutex);
    const auto it = paths.find(id);
    if (it == paths.end()) return Err("Model is currently downloading: " + id);
    return it->second;
  }
  mutable std::mutex mutex;
  std::map<std::string, ModelEntry> entries;
  std::map<std::string, std::filesystem::path> paths;
};

// The manager reads these through read_settings, so a test can change them after start() and see
// the change take effect. The count of reads lets a test tell that the watcher has woken and
// looked at them.
struct SettingsStore {
  TranscriptionSettings read() {
    std::lock_guard lock(mutex);
    ++reads;
    return value;
  }
  int read_count() {
    std::lock_guard lock(mutex);
    return reads;
  }
  // Runs f with the lock held, so f must not call read() or read_count(): std::mutex is not
  // recursive.
  void set(const std::function<void(TranscriptionSettings&)>& f) {
    std::lock_guard lock(mutex);
    f(value);
  }
  std::mutex mutex;
  TranscriptionSettings value;
  int reads = 0;
};

// One frame of the tiny Parakeet model's scores: the token `id` wins, advance one frame.
std::vector<float> parakeet_audio() {
  // Every frame holds 11 scores: six for the tokens 0 to 5, then five for how far to advance, so
  // index 6 + 1 stands for one frame. Ids 1, 2 and 0 are " the", " patient" and a blank; these 33
  // samples therefore come out as "the patient".
  std::vector<float> samples;
  for (std::size_t id : {1u, 2u, 0u}) {
    std::vector<float> f(11, -20.0f);
    f[id] = 5.0f;
    f[6 + 1] = 5.0f;
    samples.insert(samples.end(), f.begin(), f.end());
  }
  return samples;
}

class TranscriptionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::make_parakeet_model(models_.path() / "parakeet"));
    // pk and pk2 share one folder, so a switch between them shows in the id and the events but not
    // in the text. cloud, absent and downloading get no path. broken points to a folder that is
    // not created and garbled to a file with the wrong content, while uzu has a path but an engine
    // type that is refused.
    catalog_->entries = {
        {"pk", {"pk", "Parakeet Test", true, EngineType::Parakeet}},
        {"pk2", {"pk2", "Parakeet Two", true, EngineType::Parakeet}},
        {"cloud", {"cloud", "Cloud", false, EngineType::Quillharbor}},
        {"uzu", {"uzu", "Local LLM", true, EngineType::Uzu}},
        {"absent", {"absent", "Not Here", false, EngineType::Whisper}},
        {"downloading", {"downloading", "Busy", true, EngineType::Whisper}},
        {"broken", {"broken", "Broken", true, EngineType::Parakeet}},
        {"garbled", {"garbled", "Garbled", true, EngineType::Whisper}},
    };
    std::ofstream(models_.path() / "garbled.bin") << "not a model";
    catalog_->paths = {{"pk", models_.path() / "parakeet"},
                       {"pk2", models_.path() / "parakeet"},
                       {"broken", models_.path() / "missing-dir"},
                       {"uzu", models_.path() / "llm.bin"},
                       {"garbled", models_.path() / "garbled.bin"}};
  }

  void TearDown() override {
    // When create() fails, start() leaves manager_ null and there is no watcher to end.
    if (manager_) {
      // The watcher may be about to fall asleep again: keep time moving until it has ended.
      manager_->begin_shutdown();
      test::end_while_time_moves(clock_, TranscriptionManager::kWatchInterval, [&] { manager_.reset(); });
    }
  }

  // With `own_text_functions` false the manager uses the text-formatting functions.
  void start(const std::string& selected = "", bool own_text_functions = true) {
    // Has to come before create(), which reads the selected model and loads it; with an empty id
    // nothing is loaded.
    settings_.set([&](auto& s) { s.selected_model = selected; });
    Services services;
    services.catalog = catalog_;
    services.read_settings = [this] { return settings_.read(); };
    if (own_text_functions) {
      // Pass-through versions: spacing stays as decoded and reconciling returns its first
      // argument, so tests see the decoder's own words.
      services.clean_transcript_spacing = [](std::string_view t) { return std::string(t); };
      services.reconcile_medical_transcript = [](std::string_view b, std::string_view, const auto&) {
        return std::string(b);
      };
    }
    services.clock = &clock_;
    auto created = TranscriptionManager::create(app_.app(), std::move(services));
    ASSERT_TRUE(created.has_value());
    manager_ = *created;
  }

  std::vector<std::string> event_types() {
    // Draining first brings in events that are still queued, so a missing type in the result means
    // that it was not emitted.
    app_.shell().drain();
    std::vector<std::string> out;
    for (const auto& e : app_.shell().events_named("model-state-changed")) out.push_back(e.payload["event_type"]);
    return out;
  }

  RecognitionOptions options(const std::string& id) {
    RecognitionOptions o;
    o.model_id = id;
    o.language = "en";
    return o;
  }

  test::TempDir models_;
  test::SimApp app_;
  FakeClock clock_;
  std::shared_ptr<FakeCatalog> catalog_ = std::make_shared<FakeCatalog>();
  SettingsStore settings_;
  // Declared last and therefore destroyed first, since it holds a pointer to clock_ and a callback
  // into settings_.
  std::shared_ptr<TranscriptionManager> manager_;
};

using Events = std::vector<std::string>;

}  // namespace

TEST_F(TranscriptionManagerTest, StartLoadsTheSelectedModel) {
  start("pk");
  EXPECT_TRUE(manager_->is_model_loaded());
  EXPECT_EQ(manager_->current_model_id(), "pk");
  EXPECT_EQ(event_types(), (Events{"loading_started", "loading_completed"}));
  const auto completed = app_.shell().events_named("model-state-changed").back().payload;
  // Comparing the dumped text also pins the order of the keys and the explicit null error.
  EXPECT_EQ(completed.dump(),
            R"({"event_type":"loading_completed","model_id":"pk","model_name":"Parakeet Test","error":null})");
}

// One id that must not load. The error is only the start of the expected message, because some
// messages go on with a cause from the engine. The events show whether the failure is announced:
// an unknown id or one still downloading stops after "loading_started".
struct LoadFailure {
  const char* id;
  const char* error;
  std::vector<std::string> events;
};

// GoogleTest finds this by argument-dependent lookup and prints the id instead of the raw bytes of
// the struct.
inline void PrintTo(const LoadFailure& c, std::ostream* os) { *os << c.id; }

class TranscriptionLoadFailures : public TranscriptionManagerTest, public ::testing::WithParamInterface<LoadFailure> {};

// pk is loaded first so that there is a model to lose: after each refusal its id and the loaded
// state must be unchanged. Its own loading events are cleared before the failing load.
TEST_P(TranscriptionLoadFailures, KeepThePreviousModelAndReport) {
  start("pk");
  app_.shell().clear_events();
  const auto loaded = manager_->load_model(GetParam().id);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().substr(0, std::string(GetParam().error).size()), GetParam().error);
  EXPECT_EQ(event_types(), GetParam().events);
  EXPECT_EQ(manager_->current_model_id(), "pk");
  EXPECT_TRUE(manager_->is_model_loaded());
}

// Test names may not be empty, so the case with the empty id is called "empty".
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptionLoadFailures,
    ::testing::Values(
        LoadFailure{"", "Model not found: ", {"loading_started"}},
        LoadFailure{"nope", "Model not found: nope", {"loading_started"}},
        LoadFailure{"absent", "Model not downloaded", {"loading_started", "loading_failed"}},
        LoadFailure{"downloading", "Model is currently downloading: downloading", {"loading_started"}},
        LoadFailure{"broken", "Failed to load parakeet model broken: ", {"loading_started", "loading_failed"}},
        LoadFailure{"garbled",
                    "Failed to load whisper model garbled: invalid Whisper model file: bad magic",
                    {"loading_started", "loading_failed"}},
        LoadFailure{"uzu",
                    "Local LLM is a Uzu LLM model, not a transcription model. Use it for Privacy Mode AI note "
                    "generation, not transcription.",
                    {"loading_started", "loading_failed"}}),
    [](const auto& info) { return std::string(*info.param.id ? info.param.id : "empty"); });

// Unlike absent, cloud loads although it is marked as not downloaded and has no path. The refusal
// comes only when it is asked for text; one sample is enough, as just empty audio returns early.
TEST_F(TranscriptionManagerTest, CloudEntryLoadsButCannotTranscribe) {
  start();
  ASSERT_TRUE(manager_->load_model("cloud"));
  EXPECT_TRUE(manager_->is_model_loaded());
  const auto result = manager_->transcribe({0.1f}, options("cloud"), true, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Select an installed local speech model for transcription");
}

TEST_F(TranscriptionManagerTest, TranscribesWithParakeetAndAutoLoadsAnotherModel) {
  start("pk");
  auto text = manager_->transcribe(parakeet_audio(), options("pk"), true, [] { return true; });
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->value(), "the patient");
  app_.shell().clear_events();
  // The options name another model than the loaded one, so transcribe() loads it first. Replacing
  // pk emits no unload event, and a null callback means that the result is wanted.
  text = manager_->transcribe(parakeet_audio(), options("pk2"), true, nullptr);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(manager_->current_model_id(), "pk2");
  EXPECT_EQ(event_types(), (Events{"loading_started", "loading_completed"}));
}

// Only a loaded Whisper model recognises several windows in one pass; the others are asked one
// window at a time.
TEST_F(TranscriptionManagerTest, OnlyALoadedWhisperModelRecognisesWindowsTogether) {
  start("pk");
  EXPECT_FALSE(manager_->recognises_together(options("pk")));
  ASSERT_TRUE(manager_->load_model("cloud"));
  EXPECT_FALSE(manager_->recognises_together(options("cloud")));
  // Neither the loaded cloud model nor the requested pk is a Whisper model, so the call is refused
  // as a whole instead of falling back to one window after another.
  auto texts = manager_->transcribe_together({parakeet_audio(), parakeet_audio()}, options("pk"), nullptr);
  ASSERT_FALSE(texts.has_value());
  EXPECT_EQ(texts.error(), "The loaded model recognises one window at a time");
}

// The same samples and terms go through twice, and only the final pass may complete the drug name.
// Passing false to start() leaves the manager's default text functions in place, so the result
// covers the whole path and not just the decoder.
TEST_F(TranscriptionManagerTest, FinalWindowIsBiasedTowardsTheTermsAndReconciled) {
  start("pk", false);
  // " the", " patient", " hydrochlorothiazid", then the missing "e" loses to a blank, then ".".
  std::vector<float> samples;
  auto frame = [&](std::vector<std::pair<std::size_t, float>> scores) {
    std::vector<float> f(11, -20.0f);
    for (auto [id, v] : scores) f[id] = v;
    f[6 + 1] = 5.0f;
    samples.insert(samples.end(), f.begin(), f.end());
  };
  frame({{1, 5.0f}});
  frame({{2, 5.0f}});
  frame({{3, 5.0f}});
  // Blank leads "e" by 2.0 here. A plain reading drops the letter, which is what the preview
  // shows, while the final pass has to make up that lead.
  frame({{0, 2.0f}, {4, 0.0f}});
  frame({{5, 3.0f}});
  frame({{0, 5.0f}});
  auto o = options("pk");
  o.biasing_terms.decoder_terms = {"hydrochlorothiazide"};
  const auto preview = manager_->transcribe(samples, o, false, nullptr);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->value(), "the patient hydrochlorothiazid.");
  const auto final_text = manager_->transcribe(samples, o, true, nullptr);
  ASSERT_TRUE(final_text.has_value()) << final_text.error();
  EXPECT_EQ(final_text->value(), "the patient hydrochlorothiazide.");
}

// Nothing is loaded at the start, so transcribe() has to load the model itself. Its message wraps
// the cause from load_model() between the model id and advice for the user.
TEST_F(TranscriptionManagerTest, AutoLoadFailureIsWrapped) {
  start();
  const auto result = manager_->transcribe({0.1f}, options("absent"), true, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Failed to auto-load model 'absent': Model not downloaded. Please check that the model is downloaded and "
            "try again.");
}

// Empty audio returns before the automatic load: the result is an empty text, not an error and not
// the empty optional that marks a dropped result.
TEST_F(TranscriptionManagerTest, EmptyAudioTouchesNothing) {
  start();
  app_.shell().clear_events();
  const auto result = manager_->transcribe({}, options("pk"), true, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value(), "");
  EXPECT_FALSE(manager_->is_model_loaded());
  EXPECT_TRUE(event_types().empty());
}

TEST_F(TranscriptionManagerTest, UnwantedResultIsDroppedAndKeepsTheModel) {
  start("pk");
  settings_.set([](auto& s) { s.unload_immediately = true; });
  int asked = 0;
  // Answers true to the first question and false to the second, so recognition begins and its
  // result is then dropped. The final flag and unload_immediately would otherwise unload the model
  // here.
  const auto result = manager_->transcribe(parakeet_audio(), options("pk"), true, [&] { return ++asked < 2; });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(manager_->is_model_loaded());
}

TEST_F(TranscriptionManagerTest, ImmediateUnloadOnlyAfterAFinalWindow) {
  start("pk");
  settings_.set([](auto& s) { s.unload_immediately = true; });
  app_.shell().clear_events();
  // With the same audio and settings, only the flag for the final window differs between the two
  // calls: a preview must keep the model for the windows still to come.
  ASSERT_TRUE(manager_->transcribe(parakeet_audio(), options("pk"), false, nullptr));
  EXPECT_TRUE(manager_->is_model_loaded());
  ASSERT_TRUE(manager_->transcribe(parakeet_audio(), options("pk"), true, nullptr));
  EXPECT_FALSE(manager_->is_model_loaded());
  EXPECT_EQ(manager_->current_model_id(), std::nullopt);
  EXPECT_EQ(event_types(), (Events{"unloaded_manually"}));
}

// The second call finds no model and still emits its event, so listeners may get
// "unloaded_manually" twice in a row.
TEST_F(TranscriptionManagerTest, ManualUnloadEmitsNullPayload) {
  start("pk");
  app_.shell().clear_events();
  manager_->unload_model();
  manager_->unload_model();
  EXPECT_EQ(event_types(), (Events{"unloaded_manually", "unloaded_manually"}));
  EXPECT_EQ(app_.shell().events_named("model-state-changed")[0].payload.dump(),
            R"({"event_type":"unloaded_manually","model_id":null,"model_name":null,"error":null})");
}

// The watcher must be asleep before time moves, or its first interval would start late and the
// tick would miss +10 s. The transcription at +5 s fails, as cloud gives no text, but still counts
// as a use.
TEST_F(TranscriptionManagerTest, IdleWatcherUnloadsAfterTheLimitNotAtIt) {
  settings_.set([](auto& s) { s.idle_limit = 5000ms; });
  start("cloud");
  app_.shell().clear_events();
  // Last use at +5 s; the first tick at +10 s sees exactly 5000 ms and keeps the model.
  while (clock_.sleepers() == 0) std::this_thread::yield();
  clock_.advance(5s);
  (void)manager_->transcribe({0.1f}, options("cloud"), false, nullptr);
  // Taken after the transcription and before the clock moves, so the next increase comes from the
  // watcher's tick.
  const int reads = settings_.read_count();
  clock_.advance(5s);
  // Wait for the tick to finish: it read the settings and went back to sleep.
  while (settings_.read_count() == reads || clock_.sleepers() == 0) std::this_thread::yield();
  EXPECT_TRUE(manager_->is_model_loaded());
  // The tick at +20 s finds 15 s without use, which is over the limit of 5 s. An idle unload emits
  // two events, hence the wait for the second.
  clock_.advance(10s);
  ASSERT_TRUE(app_.shell().wait_for_event("model-state-changed", 10s, 2));
  EXPECT_FALSE(manager_->is_model_loaded());
  EXPECT_EQ(event_types(), (Events{"unloaded_manually", "unloaded_due_to_idle"}));
}

// The model is loaded at +9 s and the tick comes at +10 s. Counted from the start, 10 s have
// passed and the model goes; had loading counted as a use, it would be 1 s and the model would
// stay.
TEST_F(TranscriptionManagerTest, LoadingDoesNotRefreshLastUse) {
  settings_.set([](auto& s) { s.idle_limit = 5000ms; });
  start();
  while (clock_.sleepers() == 0) std::this_thread::yield();
  clock_.advance(9s);
  ASSERT_TRUE(manager_->load_model("cloud"));
  app_.shell().clear_events();
  clock_.advance(1s);
  ASSERT_TRUE(app_.shell().wait_for_event("model-state-changed", 10s, 2));
  EXPECT_EQ(event_types(), (Events{"unloaded_manually", "unloaded_due_to_idle"}));
}

TEST_F(TranscriptionManagerTest, ConcurrentLoadsKeepModelAndIdTogether) {
  start();
  // A command load of one model races automatic loads of another; afterwards the id always
  // names the model in the slot.
  for (int round = 0; round < 20; ++round) {
    // Either thread may win, and the transcription may find the other model in place, so both
    // results are ignored.
    std::thread command([&] { (void)manager_->load_model("cloud"); });
    std::thread automatic([&] { (void)manager_->transcribe(parakeet_audio(), options("pk"), false, nullptr); });
    command.join();
    automatic.join();
    const auto id = manager_->current_model_id();
    ASSERT_TRUE(id.has_value());
    // Asking for the id just reported needs no further load, so the answer reveals what is really
    // in the slot: text from Parakeet, or the refusal from cloud.
    const auto result = manager_->transcribe(parakeet_audio(), options(*id), false, nullptr);
    if (*id == "cloud") {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Select an installed local speech model for transcription");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->value(), "the patient");
    }
  }
}

// A term enters the prompt only if it is also among the decoder terms. An expected nullopt means
// no prompt at all, not an empty one.
struct PromptCase {
  const char* name;
  std::vector<std::string> decoder;
  std::vector<std::string> prompt;
  std::optional<std::string> expected;
};

inline void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class WhisperPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(WhisperPrompt, SelectsKnownTermsUpTo220Bytes) {
  const auto& c = GetParam();
  EXPECT_EQ(build_whisper_prompt({c.decoder, c.prompt}), c.expected);
}

// Each term is counted with two bytes for ", ", even the first: 218 + 2 = 220 fits, 219 + 2 = 221
// does not. The first term that does not fit ends the list: after 200 + 2 bytes the 30-byte term
// fails, and "c" is left out although it would fit. Of spellings that differ in case, the first is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhisperPrompt,
    ::testing::Values(
        PromptCase{"no_decoder_terms", {}, {"aspirin"}, std::nullopt},
        PromptCase{"case_duplicates_once", {"AFib", "afib", "MI"}, {"AFib", "afib", "MI"}, "AFib, MI"},
        PromptCase{"unknown_term_skipped", {"MI"}, {"Kt/V", "MI"}, "MI"},
        PromptCase{"first_too_long_ends_it",
                   {std::string(200, 'a'), std::string(30, 'b'), "c"},
                   {std::string(200, 'a'), std::string(30, 'b'), "c"},
                   std::string(200, 'a')},
        PromptCase{"two_counted_for_first", {std::string(219, 'a')}, {std::string(219, 'a')}, std::nullopt},
        PromptCase{"exactly_220", {std::string(218, 'a')}, {std::string(218, 'a')}, std::string(218, 'a')}),
    [](const auto& info) { return std::string(info.param.name); });

// The custom word comes ahead of the other terms, so it is not the one lost when the list is held
// to 200.
TEST(RecognitionOptions, FromSettings) {
  TranscriptionSettings s;
  s.selected_model = "m";
  s.selected_language = "en";
  s.medical_specialty = "cardiology";
  s.custom_words = {"Zyx"};
  s.translate_to_english = true;
  const auto o = recognition_options(s);
  EXPECT_EQ(o.model_id, "m");
  EXPECT_EQ(o.language, "en");
  EXPECT_TRUE(o.translate);
  EXPECT_EQ(o.biasing_terms.decoder_terms.front(), "Zyx");
  EXPECT_EQ(o.biasing_terms.decoder_terms.size(), 200u);
}
