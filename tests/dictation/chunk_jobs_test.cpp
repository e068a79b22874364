/*
 * Checks how a chunk job is kept on disk and how its lifetime is counted. The paths, the timing
 * JSON and the sample bytes are tested as plain conversions. The job tests then use real files and
 * a shared tracker: a job is counted when made, and dropping it removes its files and its count
 * unless it was told to keep them. The last test drives the tracker alone, with a second thread
 * releasing what the first waits for.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "managers/chunked_transcription.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ct = qh::managers::chunked_transcription;
using namespace std::chrono_literals;

TEST(ChunkJobFiles, NamesDifferOnlyInTheirExtensions) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto p7 = ct::chunk_job_paths("/t", id, 7);
  const std::string dir = "/t/quillharbor_chunks_" + id + "/";
  EXPECT_EQ(p7.sample.string(), dir + "quillharbor_transcription_" + id + "_7.raw");
  EXPECT_EQ(p7.partial.string(), dir + "quillharbor_transcription_" + id + "_7.raw.partial");
  EXPECT_EQ(ct::timing_path(p7.sample).string(), dir + "quillharbor_transcription_" + id + "_7.job.json");
  EXPECT_EQ(ct::chunk_job_paths("/t", id, 10).sample.filename().string(),
            "quillharbor_transcription_" + id + "_10.raw");
}

TEST(ChunkJobFiles, TimingIsWrittenCompactlyInFieldOrder) {
  // Durations split into whole seconds and the remaining nanoseconds: 3500ms gives 3 and
  // 500000000.
  EXPECT_EQ(ct::job_timing_to_json({3500ms, 12s}),
            R"({"start":{"secs":3,"nanos":500000000},"end":{"secs":12,"nanos":0}})");
}

struct TimingCase {
  const char* name;
  const char* text;
  bool ok;
  // Stays at its default in the refused cases, where it is not compared.
  ct::JobTiming expected{};
};

class TimingReader : public testing::TestWithParam<TimingCase> {};

TEST_P(TimingReader, AcceptsTheWrittenFormsAndRefusesTheRest) {
  auto parsed = ct::parse_job_timing(GetParam().text);
  // Must be an ASSERT: it ends the test on a mismatch, and the message reads the error only when
  // parsing failed.
  ASSERT_EQ(parsed.has_value(), GetParam().ok) << GetParam().text << " " << (parsed ? "" : parsed.error());
  if (parsed) {
    EXPECT_EQ(*parsed, GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimingReader,
    testing::Values(
        TimingCase{
            "objects", R"({"start":{"secs":2,"nanos":0},"end":{"secs":2,"nanos":500000000}})", true, {2s, 2500ms}},
        TimingCase{
            "keys_in_any_order", R"({"end":{"nanos":0,"secs":9},"start":{"secs":1,"nanos":5}})", true, {1s + 5ns, 9s}},
        TimingCase{
            "extra_key_ignored", R"({"start":{"secs":1,"nanos":0},"end":{"secs":2,"nanos":0},"x":1})", true, {1s, 2s}},
        TimingCase{"array_of_two", R"([{"secs":1,"nanos":0},{"secs":2,"nanos":0}])", true, {1s, 2s}},
        TimingCase{"missing_end", R"({"start":{"secs":1,"nanos":0}})", false},
        TimingCase{"duplicate_key",
                   R"({"start":{"secs":1,"nanos":0},"start":{"secs":1,"nanos":0},"end":{"secs":2,"nanos":0}})", false},
        TimingCase{"start_not_object", R"({"start":1,"end":{"secs":2,"nanos":0}})", false},
        TimingCase{"missing_nanos", R"({"start":{"secs":1},"end":{"secs":2,"nanos":0}})", false},
        TimingCase{"not_json", "not json", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkJobFiles, BytesBecomeLittleEndianFloats) {
  // The explicit length 8 is needed because the literal contains zero bytes, at which a plain C
  // string would end. Read low byte first, the two groups are 0x3f800000 and 0xbf000000, which are
  // 1.0 and -0.5.
  const std::string bytes("\x00\x00\x80\x3f\x00\x00\x00\xbf", 8);
  EXPECT_EQ(ct::bytes_to_samples(bytes), (std::vector<float>{1.0f, -0.5f}));
}

TEST(ChunkJobFiles, DroppingAJobRemovesItsFilesUnlessKept) {
  qh::test::TempDir dir;
  auto tracker = std::make_shared<ct::PendingJobTracker>();
  auto make = [&](std::uint32_t index) {
    auto paths = ct::chunk_job_paths(dir.path(), "s", index);
    std::filesystem::create_directories(paths.sample.parent_path());
    std::ofstream(paths.sample) << "abcd";
    std::ofstream(ct::timing_path(paths.sample)) << "{}";
    // Counted here by hand; the guard passed to the job gives the count back when the job is
    // dropped.
    tracker->add("s");
    return ct::ChunkJob("s", {}, {}, ct::PersistedAudio{paths.sample, {}}, ct::PendingJobGuard("s", tracker),
                        std::make_shared<std::atomic<bool>>(false), index);
  };
  {
    auto job = make(0);
    auto moved = std::move(job);  // the moved-from job owns nothing
  }
  EXPECT_FALSE(std::filesystem::exists(ct::chunk_job_paths(dir.path(), "s", 0).sample));
  EXPECT_FALSE(std::filesystem::exists(ct::timing_path(ct::chunk_job_paths(dir.path(), "s", 0).sample)));
  EXPECT_EQ(tracker->count("s"), 0u);
  {
    auto job = make(1);
    job.keep_on_disk();
  }
  EXPECT_TRUE(std::filesystem::exists(ct::chunk_job_paths(dir.path(), "s", 1).sample));
  // A kept job stays counted as pending as well as on disk, so the count remains 1 from here on.
  EXPECT_EQ(tracker->count("s"), 1u);
  {
    auto job = make(2);
    job.remove_files();
    job.remove_files();  // files already gone: no failure
  }
  // Job 2 raised the count to 2 and its drop brought it back to 1; removing files twice did not
  // release twice.
  EXPECT_EQ(tracker->count("s"), 1u);
  // A preview job never touches the disk.
  {
    ct::ChunkJob preview("s", {}, {}, ct::InMemoryAudio{{0.1f}}, std::nullopt,
                         std::make_shared<std::atomic<bool>>(false), 3);
    EXPECT_TRUE(preview.is_preview());
    EXPECT_EQ(preview.queued_span(), 0ns);
  }
}

TEST(ChunkJobFiles, PendingTrackerNeverGoesBelowZeroAndWakesWaiters) {
  ct::PendingJobTracker tracker;
  tracker.add("a");
  tracker.release("a");
  // One release more than was added: the count stays at 0 instead of wrapping round.
  tracker.release("a");
  EXPECT_EQ(tracker.count("a"), 0u);
  tracker.add("b");
  std::thread t([&] { tracker.release("b"); });
  // The 10 seconds are only an upper bound. The wait succeeds whether the release comes before it
  // starts or during it.
  EXPECT_TRUE(tracker.wait_until_idle("b", std::chrono::steady_clock::now() + 10s));
  t.join();
  tracker.add("c");
  // Nothing releases "c", so the wait runs to its deadline and reports false.
  EXPECT_FALSE(tracker.wait_until_idle("c", std::chrono::steady_clock::now() + 10ms));
}

}  // namespace
