/*
 * Checks what reaches the stored settings, and in what state, through the paths that write them:
 * the direct write, the start-up migration, a page command and `update_settings`. Tests plant a
 * record with `store_value`, run one of these paths and then look at the store or at the file
 * itself. Reading never writes here, an undecodable record is copied to a file of its own before
 * it is replaced, and a change that is refused or cannot be written leaves the earlier record on
 * disk.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "settings_fixture.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using settings::AppSettings;

using test::read_file;

// Matches by prefix because the rest of a kept file's name varies. Only the directory itself is
// searched, and the order of the results is unspecified, so callers check the count before they
// use an element.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// ---- Reading, writing and the start-up migration -------------------------------------------------

using SettingsStore = SettingsAppTest;

TEST_F(SettingsStore, ReadWithoutRecordGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(settings::read_settings(sim.app()), AppSettings::defaults());
  // The defaults above exist in memory only; it is the start-up call below that stores them and
  // registers their shortcut.
  EXPECT_TRUE(stored().is_null());
  shortcut::init_shortcuts(sim.app());
  auto s = AppSettings::deserialize(stored());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, AppSettings::defaults());
  EXPECT_TRUE(shortcuts->is_registered(*platform::parse_shortcut("ctrl+space")));
}

TEST_F(SettingsStore, WriteAlwaysStoresMicrophoneModeOff) {
  AppSettings s = AppSettings::defaults();
  s.always_on_microphone = true;
  // A second changed field shows that the record really was written, and that only the microphone
  // mode was overridden.
  s.debug_mode = true;
  settings::write_settings(sim.app(), s);
  EXPECT_EQ(stored()["always_on_microphone"], false);
  EXPECT_EQ(stored()["debug_mode"], true);
  EXPECT_EQ(stored()["streaming_confidence_threshold"].dump(), "0.699999988079071");
}

struct MigrationCase {
  const char* name;
  const char* key;
  json value;
  // Whether start-up is expected to write the record again for this value.
  bool rewritten;
};

class SettingsMigration : public SettingsAppTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(SettingsMigration, StreamingValuesComeBackToDefaults) {
  json record = settings::to_store_json(AppSettings::defaults());
  record[GetParam().key] = GetParam().value;
  record["marker_of_the_stored_value"] = 1;  // dropped whenever the record is written again
  // The extra key does not stop the record from decoding, but a record written from the decoded
  // fields no longer has it. Its presence afterwards therefore tells an untouched record from one
  // rewritten with equal values.
  store_value(record);

  shortcut::init_shortcuts(sim.app());

  json after = stored();
  EXPECT_EQ(after.contains("marker_of_the_stored_value"), !GetParam().rewritten);
  auto s = AppSettings::deserialize(after);
  ASSERT_TRUE(s) << s.error();
  // These hold for every row, rewritten or not: the row's own field must have returned to its
  // default, and the others never left it.
  EXPECT_EQ(s->streaming_chunk_size_ms, 2000U);
  EXPECT_EQ(s->streaming_overlap_ms, 200U);
  EXPECT_EQ(s->streaming_confidence_threshold, 0.7F);
  EXPECT_EQ(s->streaming_paste_delay_ms, 100U);
  EXPECT_EQ(s->streaming_quality_preset, "balanced");
  EXPECT_FALSE(s->always_on_microphone);
}

// 0.699999988079071 and 0.7 both narrow to the same 32-bit value, so they count as the default and
// cause no write, while 0.9 does. The preset is compared exactly, so "Balanced" is replaced. The
// last row shows that a valid change to some other setting is no reason to rewrite.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, SettingsMigration,
    ::testing::Values(MigrationCase{"chunk_5000", "streaming_chunk_size_ms", 5000, true},
                      MigrationCase{"overlap_0", "streaming_overlap_ms", 0, true},
                      MigrationCase{"confidence_stored_wide", "streaming_confidence_threshold", 0.699999988079071,
                                    false},
                      MigrationCase{"confidence_short_text", "streaming_confidence_threshold", 0.7, false},
                      MigrationCase{"confidence_0_9", "streaming_confidence_threshold", 0.9, true},
                      MigrationCase{"paste_delay_0", "streaming_paste_delay_ms", 0, true},
                      MigrationCase{"preset_fast", "streaming_quality_preset", "fast", true},
                      MigrationCase{"preset_capitalised", "streaming_quality_preset", "Balanced", true},
                      MigrationCase{"always_on", "always_on_microphone", true, true},
                      MigrationCase{"unrelated_field", "debug_mode", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStore, UndecodableRecordIsKeptAsideBeforeDefaultsReplaceIt) {
  json record = settings::to_store_json(AppSettings::defaults());
  // Removing one required field is enough to make the whole record undecodable, although the
  // custom words in it are still good.
  record.erase("push_to_talk");
  record["custom_words"] = {"Metoprolol", "Dr. Quill"};
  store_value(record);
  EXPECT_EQ(settings::read_settings(sim.app()), AppSettings::defaults());
  EXPECT_EQ(stored(), record);  // reading writes nothing

  // Started after the read above, so the message checked at the end must come from start-up.
  qh::log::ScopedCapture capture;
  shortcut::init_shortcuts(sim.app());

  EXPECT_EQ(AppSettings::deserialize(stored()), AppSettings::defaults());
  auto kept = files_starting(sim.app().app_data_dir(), "settings.undecodable-");
  ASSERT_EQ(kept.size(), 1U);
  // The copy is the entire original value, including the words that the defaults no longer
  // contain.
  EXPECT_EQ(json::parse(read_file(kept[0])), record);
  EXPECT_TRUE(test::only_the_owner_may_open(kept[0]));
  EXPECT_TRUE(capture.sink().contains("missing field `push_to_talk`"));
}

TEST_F(SettingsStore, UndecodableRecordIsKeptAsideBeforeAChangeReplacesIt) {
  // A bare string is not even an object. Here no start-up runs first, so the command itself has to
  // keep the old value aside; it then applies its change on top of the defaults.
  store_value("not a record");
  auto answer = page.invoke("change_debug_mode_setting", {{"enabled", true}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(stored()["debug_mode"], true);
  auto kept = files_starting(sim.app().app_data_dir(), "settings.undecodable-");
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(json::parse(read_file(kept[0])), json("not a record"));
}

TEST_F(SettingsStore, AutostartCleanupFlag) {
  auto store = *stores->open(settings::kStoreFile);
  EXPECT_FALSE(settings::autostart_cleanup_done(sim.app()));
  // Only the JSON value true counts as done. The text "true" and the number 1 both read as not
  // done, so a value of the wrong type makes the clean-up run again instead of being skipped.
  store->set(settings::kAutostartCleanupKey, "true");
  EXPECT_FALSE(settings::autostart_cleanup_done(sim.app()));
  store->set(settings::kAutostartCleanupKey, 1);
  EXPECT_FALSE(settings::autostart_cleanup_done(sim.app()));
  ASSERT_TRUE(settings::mark_autostart_cleanup_done(sim.app()));
  EXPECT_EQ(store->get(settings::kAutostartCleanupKey), json(true));
  EXPECT_TRUE(settings::autostart_cleanup_done(sim.app()));
}

TEST_F(SettingsStore, ChangesFromManyThreadsAllPersist) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  {
    // A `jthread` joins when it is destroyed, so the end of this block waits for all the writers
    // before the result is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Reading, changing and writing have to be one step. If two threads could start from the
          // same list, the later write would drop the other's word and the total would fall short
          // of 8 * 25 = 200.
          auto done = settings::update_settings(sim.app(), [&](AppSettings& s) -> Result<void> {
            s.custom_words.push_back(fmt::format("w{}-{}", t, i));
            return {};
          });
          ASSERT_TRUE(done);
        }
      });
    }
  }
  EXPECT_EQ(settings::read_settings(sim.app()).custom_words.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(SettingsStore, RefusedChangeLeavesTheRecord) {
  settings::write_settings(sim.app(), AppSettings::defaults());
  const json before = stored();
  auto done = settings::update_settings(sim.app(), [](AppSettings& s) -> Result<void> {
    // The record is altered before the refusal, so the test fails if the callback's changes are
    // stored without looking at its result.
    s.debug_mode = true;
    return Err("refused");
  });
  EXPECT_EQ(done.error(), "refused");
  EXPECT_EQ(stored(), before);
}

// A change is on disk when it is acknowledged; one that cannot be written (the temporary file's
// place taken, as a full disk would refuse it) is answered with the failure, not as a success.
TEST_F(SettingsStore, ChangeIsOnDiskWhenAcknowledgedAndAFailedWriteIsAnError) {
  const fs::path file = stores->directory() / settings::kStoreFile;
  auto done = settings::update_settings(sim.app(), [](AppSettings& s) -> Result<void> {
    s.debug_mode = true;
    return {};
  });
  ASSERT_TRUE(done) << done.error();
  // Read from the file with no flush in between, because the acknowledgement alone must mean that
  // the data is there.
  EXPECT_EQ(json::parse(read_file(file))["settings"]["debug_mode"], true);

  const fs::path blocker = fs::path(file.string() + ".tmp");
  // A directory now sits where the temporary file should go. It has an entry inside, so neither
  // opening it as a file nor a plain delete gets it out of the way.
  fs::create_directories(blocker / "in-the-way");
  auto failed = settings::update_settings(sim.app(), [](AppSettings& s) -> Result<void> {
    s.debug_mode = false;
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to save settings: ")) << failed.error();
  // Still the value from the first change: the failed write must not have touched the real file.
  EXPECT_EQ(json::parse(read_file(file))["settings"]["debug_mode"], true);
  // Cleared before TearDown, which flushes the stores and would otherwise meet the same obstacle.
  fs::remove_all(blocker);
}

}  // namespace
}  // namespace qh::test
