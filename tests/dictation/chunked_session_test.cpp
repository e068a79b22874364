/*
 * Drives a chunked dictation session from fed samples to the finished transcript. Each test makes
 * a manager, starts a session for an operation context, feeds speech followed by a pause so that a
 * window closes, and then reads the transcript, the shell events, the session view and the files
 * left behind. The scripted recognizer answers by loudness: 0.5 gives "alpha", 0.6 "beta", 0.7
 * "gamma", 0.8 only white space and 0.9 an error, so the text shows which window ended up where.
 * Closing the recognizer holds the worker on a window, which makes queue, disk and termination
 * states repeatable; it has to be opened again before waiting for held work to drain.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <future>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "dictation_fixture.hpp"
#include "support/wait_until.hpp"

namespace qh::test {
namespace {

using namespace std::chrono_literals;

// Frames here are 480 samples, so 14,400 samples are 30 frames. The timing test equates 8,160
// samples with 510 ms, which is 16 samples per millisecond; one spoken window is therefore 900 ms
// of speech and 450 ms of silence.
class ChunkedSessionTest : public DictationTest {
 protected:
  // 30 speech frames at `level` then a pause that closes the window.
  static std::vector<float> spoken_window(float level) { return concat({speech(14'400, level), silence(7'200)}); }

  // A session whose recognizer takes queued windows together, its first window ("alpha") under
  // way and held there until the recognizer is let through or opened.
  void start_with_a_window_under_way(const OperationContext& ctx) {
    // The manager comes first and the recognizer is closed before the feed; closed any later, the
    // first window could pass through before the test had queued anything behind it.
    make_manager();
    recognizer->together = true;
    ASSERT_TRUE(manager->start_session(ctx).has_value());
    recognizer->set_open(false);
    feed(ctx, spoken_window(0.5f));
    // Both conditions are needed: one pass has begun, and the queue is empty because the worker
    // has taken the window out. From here on, whatever is fed stays queued until the test lets the
    // recognizer go.
    ASSERT_TRUE(wait_until([&] { return recognizer->passes().size() == 1 && manager->queued_jobs() == 0; }));
  }
};

TEST_F(ChunkedSessionTest, WindowsAreTranscribedAssembledInOrderAndTheirFilesRemoved) {
  make_manager();
  auto ctx = begin_operation();
  auto id = manager->start_session(ctx);
  ASSERT_TRUE(id.has_value()) << id.error();
  auto started = sim.shell().events_named("chunked-session-started").at(0).payload;
  EXPECT_EQ(started["startTime"], 0);
  EXPECT_EQ(started["sessionId"], *id);

  // With the recognizer closed the window cannot complete, so its files stay on disk long enough
  // to be inspected.
  recognizer->set_open(false);
  feed(ctx, spoken_window(0.5f));
  // While the window waits for the recognizer its files are private.
  const auto paths = ct::chunk_job_paths(temp.path(), *id, 0);
  // The timing file serves as the signal that the window is stored: the sample file is examined
  // right after this wait and must already be there.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ct::timing_path(paths.sample)); }));
  struct stat st {};
  ASSERT_EQ(::lstat(paths.sample.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits that st_mode also carries, leaving only the
  // permissions. lstat looks at the entry itself and would not follow a symbolic link.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(paths.sample.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  recognizer->set_open(true);

  feed(ctx, spoken_window(0.6f));
  feed(ctx, speech(4'800, 0.7f));  // open window, closed by the finish
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_FALSE(transcript->incomplete);
  // Two windows closed by their pauses plus the open one of 4,800 samples (10 frames) make three.
  // The finish closes the last one and waits for its text too.
  EXPECT_EQ(transcript->text, "alpha beta gamma");
  auto complete = sim.shell().events_named("chunked-session-complete").at(0).payload;
  EXPECT_EQ(complete["chunkCount"], 3);
  EXPECT_EQ(complete["duration"], 7);
  EXPECT_EQ(sim.shell().events_named("chunk-transcribed").size(), 3u);
  EXPECT_TRUE(files_left().empty());
  EXPECT_FALSE(manager->session_view().has_value());
}

TEST_F(ChunkedSessionTest, FailedWindowBecomesAMarkedGapAndNothingIsLost) {
  make_manager();
  auto ctx = begin_operation();
  auto id = *manager->start_session(ctx);
  feed(ctx, spoken_window(0.5f));
  feed(ctx, spoken_window(0.9f));  // recognition error
  feed(ctx, spoken_window(0.7f));
  log::ScopedCapture capture;
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_TRUE(transcript->incomplete);
  // Sequences count from zero and the text shown to the user counts from one: the failed window
  // has sequence 1 in the event below and appears as segment 2 here. An incomplete transcript sets
  // its parts apart as paragraphs, a complete one joins them with spaces.
  EXPECT_EQ(transcript->text,
            std::string(ct::kIncompleteHeader) + "\n\nalpha\n\n[Untranscribed audio: segment 2]\n\ngamma");
  auto error = sim.shell().events_named("transcription-error").at(0).payload;
  EXPECT_EQ(error["failedSequences"], ojson::array({1}));
  EXPECT_EQ(error["missingSequences"], ojson::array({1}));
  EXPECT_EQ(error["sessionId"], id);
  // The two outcomes exclude each other: an incomplete transcript is announced by
  // transcription-error alone.
  EXPECT_TRUE(sim.shell().events_named("chunked-session-complete").empty());
  EXPECT_TRUE(files_left().empty());
}

TEST_F(ChunkedSessionTest, AWindowOfSilenceIsNotAFailure) {
  make_manager();
  auto ctx = begin_operation();
  (void)manager->start_session(ctx);
  feed(ctx, spoken_window(0.5f));
  feed(ctx, spoken_window(0.8f));  // the recognizer hears only white space
  feed(ctx, spoken_window(0.6f));
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_FALSE(transcript->incomplete);
  // The blank window adds neither a gap marker nor a second space between its neighbours.
  EXPECT_EQ(transcript->text, "alpha beta");
}

TEST_F(ChunkedSessionTest, CaptureInterruptionAddsItsParagraph) {
  make_manager();
  auto ctx = begin_operation();
  (void)manager->start_session(ctx);
  feed(ctx, spoken_window(0.5f));
  manager->mark_capture_interrupted(ctx);
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript);
  EXPECT_TRUE(transcript->incomplete);
  EXPECT_EQ(transcript->text, std::string(ct::kIncompleteHeader) + "\n\nalpha\n\n" + ct::kInterruptedParagraph);
  auto error = sim.shell().events_named("transcription-error").at(0).payload;
  // The transcript is incomplete because of the interruption and not because of a window, so the
  // list is present but empty.
  EXPECT_EQ(error["failedSequences"], ojson::array());
}

TEST_F(ChunkedSessionTest, FinishWaitsOnlyForItsLimitThenMarksTheRestAsGaps) {
  ct::ChunkedManagerOptions options;
  options.finish_wait_limit = 200ms;
  make_manager(options);
  auto ctx = begin_operation();
  (void)manager->start_session(ctx);
  feed(ctx, spoken_window(0.5f));
  // The first window has to be completed before the recognizer closes; otherwise it could be held
  // as well and become a gap of its own.
  ASSERT_TRUE(wait_until([&] { return manager->session_view()->completed.size() == 1; }));
  recognizer->set_open(false);  // the next window never finishes in time
  feed(ctx, spoken_window(0.6f));
  log::ScopedCapture capture;
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_TRUE(transcript->incomplete);
  EXPECT_EQ(transcript->text, std::string(ct::kIncompleteHeader) + "\n\nalpha\n\n[Untranscribed audio: segment 2]");
  EXPECT_TRUE(capture.sink().contains("marked as gaps"));
  // The finish returned while the second window was still held. Letting it through now shows that
  // a window already given up as a gap still has its files removed.
  recognizer->set_open(true);
  ASSERT_TRUE(wait_until([&] { return files_left().empty(); }));
}

TEST_F(ChunkedSessionTest, CancelRemovesQueuedWindowsAndFilesAndOnlyForItsOperation) {
  make_manager();
  auto ctx = begin_operation();
  auto id = *manager->start_session(ctx);
  recognizer->set_open(false);
  feed(ctx, spoken_window(0.5f));
  feed(ctx, spoken_window(0.6f));
  ASSERT_FALSE(files_left().empty());
  OperationContext older = ctx;
  // Only the generation differs; the operation id is the same. A cancel has to match on both, so
  // this one leaves the session alone.
  older.recording_generation -= 1;
  manager->cancel_session(older);
  EXPECT_TRUE(manager->session_view().has_value());
  manager->cancel_session(ctx);
  EXPECT_FALSE(manager->session_view().has_value());
  // Nothing counts as pending right after the cancel, although the recognizer is still closed. The
  // files may take longer, since a window already being recognised has to return first; hence the
  // opening and the wait below.
  EXPECT_EQ(manager->pending_jobs(id), 0u);
  EXPECT_EQ(sim.shell().events_named("chunked-session-cancelled").at(0).payload["sessionId"], id);
  recognizer->set_open(true);
  ASSERT_TRUE(wait_until([&] { return files_left().empty(); }));
  EXPECT_FALSE(manager->finish_session(ctx).has_value());
}

TEST_F(ChunkedSessionTest, ShortWindowIsStoredPaddedWithItsTrueTiming) {
  make_manager();
  auto ctx = begin_operation();
  const std::string id = *manager->start_session(ctx);
  recognizer->set_open(false);
  // 8,160 samples are 17 frames, or 510 ms at 16 samples per millisecond.
  feed(ctx, speech(8'160, 0.5f));
  manager->pause_session(ctx.operation_id);  // closes the open window
  const auto paths = ct::chunk_job_paths(temp.path(), id, 0);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ct::timing_path(paths.sample)); }));
  // At four bytes a sample, 80,000 bytes hold 20,000 samples (1,250 ms), well above the 8,160 that
  // were spoken. The difference is padding, so the length of the recording must be taken from the
  // timing file and not from the file size.
  EXPECT_EQ(std::filesystem::file_size(paths.sample), 80'000u);
  auto timing = ct::parse_job_timing(*read_file_nofollow(ct::timing_path(paths.sample)));
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->start, 0ms);
  EXPECT_EQ(timing->end, 510ms);  // the padding does not count
  recognizer->set_open(true);
}

TEST_F(ChunkedSessionTest, DetectorFailureClosesTheWindowAndRecordsAGap) {
  make_manager();
  auto ctx = begin_operation();
  (void)manager->start_session(ctx);
  feed(ctx, speech(14'400, 0.5f));
  // Set only after the 30 speech frames went through, so the detector breaks on the next frame,
  // the 480 samples of silence below.
  detector_fail_after->store(0);
  auto failed = manager->add_microphone_audio(silence(480), ctx.operation_id);
  // The returned optional carries the error text; a value here means that the feed failed.
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, "Silero VAD error: model broke");
  auto view = manager->session_view();
  // The failure uses up two indexes: window 0 closes with the speech heard so far, and index 1 is
  // recorded as failed to stand for the audio the detector could not judge. That is why the
  // transcript has "alpha" followed by segment 2 as a gap.
  EXPECT_EQ(view->next_index, 2u);
  EXPECT_EQ(view->failed, (std::set<std::uint32_t>{1}));
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript);
  EXPECT_TRUE(transcript->incomplete);
  EXPECT_EQ(transcript->text, std::string(ct::kIncompleteHeader) + "\n\nalpha\n\n[Untranscribed audio: segment 2]");
}

TEST_F(ChunkedSessionTest, FullQueueDefersWindowsOnDiskAndAsksForABacklogPause) {
  ct::ChunkedManagerOptions options;
  // The flag is ignored, so every call is recorded as "pause". The exact comparison below
  // therefore also rules out an early call to resume.
  options.set_capture_paused = [this](bool, const managers::audio::OperationToken&) -> Status {
    capture_calls.add("pause");
    return {};
  };
  make_manager(options);
  auto ctx = begin_operation();
  (void)manager->start_session(ctx);
  recognizer->set_open(false);
  feed(ctx, spoken_window(0.5f));
  // The worker holds window 0; windows 1-8 fill the queue, 9 is refused and 10 only persisted.
  ASSERT_TRUE(wait_until([&] { return manager->queued_jobs() == 0; }));
  // Ten more windows, indexes 1 to 10. The wait above matters: if window 0 were still in the queue
  // it would take one of the eight places and each later index would shift by one.
  for (int i = 1; i < 11; ++i) feed(ctx, spoken_window(0.5f));
  ASSERT_TRUE(wait_until([&] { return !capture_calls.all().empty(); }));
  EXPECT_EQ(capture_calls.all(), std::vector<std::string>{"pause"});  // one report per backlog period
  auto view = manager->session_view();
  // The first index that did not fit the queue. Later windows are held back as well even if a
  // place becomes free, which keeps them in order.
  EXPECT_EQ(view->deferred_from, std::optional<std::uint32_t>(9));
  EXPECT_TRUE(view->backlog_paused);
  EXPECT_EQ(manager->check_resume(ctx.operation_id).error(),
            "Transcription is still catching up. Wait for processing to finish, then resume.");
  recognizer->set_open(true);
  // Pending work includes the deferred windows, so reaching zero means they were brought back from
  // disk and recognised. Only then does check_resume agree.
  ASSERT_TRUE(wait_until([&] { return manager->pending_jobs(view->session_id) == 0; }));
  EXPECT_TRUE(manager->check_resume(ctx.operation_id).has_value());
  manager->resume_session(ctx.operation_id);
  // Catching up makes a resume possible, but the test calls resume_session before it expects the
  // backlog flag to be cleared.
  EXPECT_FALSE(manager->session_view()->backlog_paused);
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript);
  EXPECT_FALSE(transcript->incomplete) << transcript->text;
  // Eleven words for windows 0 to 10: being deferred costs no window its text.
  EXPECT_EQ(transcript->text, "alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha alpha");
  auto calls = indicators->calls.all();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "backlog:on"), calls.end());
}

// A window store whose disk can be filled and freed: while full, every window write fails as a
// full disk's does.
struct FillableDisk {
  // Shared ownership lets a test flip the flag after the writer has been copied into the options;
  // each copy of the writer sees the change.
  std::shared_ptr<std::atomic<bool>> full = std::make_shared<std::atomic<bool>>(false);
  std::function<Status(const std::filesystem::path&, const std::vector<float>&)> writer() const {
    // Captures a copy of the shared pointer and not `this`, so the writer does not depend on the
    // lifetime of the struct.
    return [full = full](const std::filesystem::path& path, const std::vector<float>& samples) -> Status {
      if (full->load()) return Err(std::string("No space left on device (os error 28)"));
      // Samples are stored as their raw bytes, four to a float, with no header.
      std::string bytes(samples.size() * sizeof(float), '\0');
      std::memcpy(bytes.data(), samples.data(), bytes.size());
      if (auto written = write_new_file(path, bytes, 0600); !written) return Err(written.error().reason());
      return {};
    };
  }
};

TEST_F(ChunkedSessionTest, WindowsTheDiskRefusesWaitInMemoryAreRecognisedInOrderAndTheUserIsToldAtOnce) {
  FillableDisk disk;
  ct::ChunkedManagerOptions options;
  options.write_window = disk.writer();
  options.set_capture_paused = [this](bool, const managers::audio::OperationToken&) -> Status {
    capture_calls.add("pause");
    return {};
  };
  make_manager(options);
  auto ctx = begin_operation();
  const std::string id = *manager->start_session(ctx);
  feed(ctx, spoken_window(0.5f));
  // Window 0 has to be finished before the disk fills, so that the refusals begin with window 1
  // and the counts below hold.
  ASSERT_TRUE(wait_until([&] { return manager->pending_jobs(id) == 0; }));

  disk.full->store(true);
  recognizer->set_open(false);
  feed(ctx, spoken_window(0.6f));
  // The user hears of it while still recording, once.
  const std::vector<std::string> told{ct::spill_failure_message("No space left on device (os error 28)")};
  ASSERT_TRUE(wait_until([&] { return !indicators->errors().empty(); }));
  // The worker has to take window 1 out first; only then are all eight places free for windows 2
  // to 9 and is 10 the first one deferred.
  ASSERT_TRUE(wait_until([&] { return manager->queued_jobs() == 0; }));
  // Windows 2-9 fill the queue, 10 and 11 wait for it in memory.
  for (int i = 2; i < 12; ++i) feed(ctx, spoken_window(i % 2 == 0 ? 0.7f : 0.6f));
  ASSERT_TRUE(wait_until([&] { return !capture_calls.all().empty(); }));
  EXPECT_EQ(manager->session_view()->deferred_from, std::optional<std::uint32_t>(10));
  // A refused write alone is no loss: the samples are still in memory, so no index is marked as
  // failed.
  EXPECT_TRUE(manager->session_view()->failed.empty());
  disk.full->store(false);
  feed(ctx, speech(4'800, 0.5f));  // open until the finish, written to disk again
  recognizer->set_open(true);

  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_FALSE(transcript->incomplete) << transcript->text;
  // Thirteen words: window 0 is "alpha", 1 "beta", 2 to 11 alternate "gamma" and "beta" by even
  // and odd index, and the window closed by the finish is "alpha" again. Windows from disk, from
  // the queue and from memory thus end up in spoken order.
  EXPECT_EQ(transcript->text, "alpha beta gamma beta gamma beta gamma beta gamma beta gamma beta alpha");
  // The writes of windows 1 to 11 all failed, yet the user was told once.
  EXPECT_EQ(indicators->errors(), told);
  EXPECT_TRUE(files_left().empty());
}

TEST_F(ChunkedSessionTest, WhenTheMemoryForRefusedWindowsIsFullTheirSpeechBecomesGapsAndTheUserIsTold) {
  FillableDisk disk;
  disk.full->store(true);
  ct::ChunkedManagerOptions options;
  options.write_window = disk.writer();
  // A spoken window is 21,600 samples, so one fits and two (43,200) do not.
  options.max_in_memory_samples = 30'000;  // one spoken window
  make_manager(options);
  auto ctx = begin_operation();
  const std::string id = *manager->start_session(ctx);
  recognizer->set_open(false);
  feed(ctx, spoken_window(0.5f));
  feed(ctx, spoken_window(0.6f));  // window 0 still waits in memory: no room
  // Two different messages are expected: one for the disk refusing window 0, and a second one when
  // memory has no room for window 1.
  ASSERT_TRUE(wait_until([&] { return indicators->errors().size() == 2; }));
  EXPECT_EQ(indicators->errors().at(1), ct::kInMemoryLimitMessage);
  recognizer->set_open(true);
  // Window 0 gives its memory back once it is recognised. Without this wait the third window could
  // be turned away too and become another gap.
  ASSERT_TRUE(wait_until([&] { return manager->pending_jobs(id) == 0; }));
  feed(ctx, spoken_window(0.7f));  // room again once window 0 was recognised
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_TRUE(transcript->incomplete);
  EXPECT_EQ(transcript->text,
            std::string(ct::kIncompleteHeader) + "\n\nalpha\n\n[Untranscribed audio: segment 2]\n\ngamma");
  // The disk is still full for the third window, but it fits in memory and the user already knows,
  // so no third message follows.
  EXPECT_EQ(indicators->errors().size(), 2u);
}

TEST_F(ChunkedSessionTest, AtTerminationTheAudioOfWindowsWaitingInMemoryIsKept) {
  FillableDisk disk;
  ct::ChunkedManagerOptions options;
  options.write_window = disk.writer();
  make_manager(options);
  auto ctx = begin_operation();
  const std::string id = *manager->start_session(ctx);
  recognizer->set_open(false);
  feed(ctx, spoken_window(0.5f));
  // Window 0 must be in the recognizer before the disk fills, so that window 1 alone is the one
  // waiting in memory.
  ASSERT_TRUE(wait_until([&] { return recognizer->window_calls() == 1 && manager->queued_jobs() == 0; }));
  disk.full->store(true);
  feed(ctx, spoken_window(0.6f));
  // The audio can only be kept if there is room to write it; the window itself was refused earlier
  // and exists in memory alone.
  disk.full->store(false);  // space freed before the end
  manager->prepare_for_termination(std::chrono::minutes(5));
  // The finish blocks on the window being recognised, so it runs on another thread while this one
  // opens the recognizer.
  auto finishing = std::async(std::launch::async, [&] { return manager->finish_session(ctx); });
  recognizer->set_open(true);
  auto transcript = finishing.get();
  ASSERT_TRUE(transcript.has_value());
  const auto folder = ct::kept_audio_folder(sim.app().app_data_dir(), ctx.user_id, id);
  EXPECT_EQ(transcript->text, std::string(ct::kIncompleteHeader) + "\n\nalpha\n\n" + ct::gap_marker(1) + "\n\n" +
                                  ct::kept_audio_paragraph(folder) + "\n\n" + ct::kInterruptedParagraph);
  // gap_marker takes the zero-based index and file names count from one: index 1 is segment_2.wav.
  EXPECT_TRUE(std::filesystem::exists(folder / "segment_2.wav"));
}

TEST_F(ChunkedSessionTest, WindowsClosedDuringAPassAreRecognisedTogetherInTheNextEachTextInItsPlace) {
  auto ctx = begin_operation();
  // An ASSERT inside a helper only returns from the helper. This wrapper makes the test stop as
  // well instead of going on without a session.
  ASSERT_NO_FATAL_FAILURE(start_with_a_window_under_way(ctx));
  feed(ctx, spoken_window(0.6f));
  feed(ctx, spoken_window(0.7f));
  // Lets exactly one pass go, so the second one starts with both waiting windows and is held in
  // turn.
  recognizer->let_through(1);
  // The two windows that waited form the next pass; one closed while it runs waits for the one after.
  ASSERT_TRUE(wait_until([&] { return recognizer->passes().size() == 2; }));
  feed(ctx, spoken_window(0.5f));
  EXPECT_EQ(manager->queued_jobs(), 1u);
  recognizer->set_open(true);
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_FALSE(transcript->incomplete) << transcript->text;
  EXPECT_EQ(transcript->text, "alpha beta gamma alpha");
  // Window 0 alone, windows 1 and 2 together, and then window 3, which closed while the second
  // pass was under way.
  EXPECT_EQ(recognizer->passes(), (std::vector<std::size_t>{1, 2, 1}));
  std::vector<std::int64_t> sequences;
  for (const auto& e : sim.shell().events_named("chunk-transcribed"))
    sequences.push_back(e.payload["sequence"].get<std::int64_t>());
  // Each window still gets its own event, in index order, even when it shared a pass.
  EXPECT_EQ(sequences, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(files_left().empty());
}

struct TogetherCase {
  // `passes` holds the number of windows in each call to the recognizer, beginning with the first
  // window on its own. `failed` holds zero-based sequences, so 2 there matches "segment 3" in the
  // text.
  const char* name;
  std::vector<float> levels;  // of the windows that wait together
  std::vector<std::size_t> passes;
  std::string text;
  std::vector<std::uint32_t> failed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const TogetherCase& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface, because the base class is already a test fixture;
// TestWithParam would bring in a second ::testing::Test.
class RecognisedTogetherTest : public ChunkedSessionTest, public ::testing::WithParamInterface<TogetherCase> {};

TEST_P(RecognisedTogetherTest, AFailedPassMarksOnlyTheWindowsThatFailOnTheirOwn) {
  const auto& c = GetParam();
  auto ctx = begin_operation();
  ASSERT_NO_FATAL_FAILURE(start_with_a_window_under_way(ctx));
  // The first window is held meanwhile, so all of these wait and are taken in one pass once the
  // recognizer opens.
  for (float level : c.levels) feed(ctx, spoken_window(level));
  recognizer->set_open(true);
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, c.text);
  EXPECT_EQ(recognizer->passes(), c.passes);
  EXPECT_TRUE(files_left().empty());
  if (!c.failed.empty()) {
    ojson failed = ojson::array();
    for (auto i : c.failed) failed.push_back(i);
    EXPECT_EQ(sim.shell().events_named("transcription-error").at(0).payload["failedSequences"], failed);
  }
}

// In OneWindowFails the pass of three fails as a whole because of the 0.9 window, and each of the
// three is then tried alone: {1, 3, 1, 1, 1}. Its neighbours keep their text and only sequence 2
// becomes a gap.
INSTANTIATE_TEST_SUITE_P(
    Passes, RecognisedTogetherTest,
    ::testing::Values(TogetherCase{"AllRecognised", {0.6f, 0.7f, 0.6f}, {1, 3}, "alpha beta gamma beta", {}},
                      TogetherCase{"OneWindowFails",
                                   {0.6f, 0.9f, 0.7f},
                                   {1, 3, 1, 1, 1},
                                   std::string(ct::kIncompleteHeader) +
                                       "\n\nalpha\n\nbeta\n\n[Untranscribed audio: segment 3]\n\ngamma",
                                   {2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkedSessionTest, MixedFeedPairsSourcesAndPausesWhenOneRunsAhead) {
  ct::ChunkedManagerOptions options;
  options.set_capture_paused = [this](bool, const managers::audio::OperationToken&) -> Status {
    capture_calls.add("pause");
    return {};
  };
  make_manager(options);
  auto ctx = begin_operation();
  ASSERT_TRUE(manager->start_mixed_session(ctx).has_value());
  const auto token = ctx.operation_id;
  (void)manager->add_microphone_audio(speech(480, 0.5f), token);
  auto v = manager->session_view();
  // Microphone audio waits for its counterpart: nothing moves on to the frame buffer until call
  // audio arrives.
  EXPECT_EQ(v->microphone_buffered, 480u);
  EXPECT_EQ(v->frame_buffered, 0u);
  (void)manager->add_mixed_audio(speech(800, 0.5f), true, token);
  v = manager->session_view();
  EXPECT_EQ(v->microphone_buffered, 0u);
  // Of the 800 samples, 480 pair with the waiting microphone audio and 320 are left over.
  EXPECT_EQ(v->call_audio_buffered, 320u);
  (void)manager->add_mixed_audio(speech(79'580, 0.5f), true, token);
  // 320 + 79,580 = 79,900, just under the limit of 80,000 samples, which is five seconds.
  EXPECT_EQ(manager->session_view()->call_audio_buffered, 79'900u);
  (void)manager->add_mixed_audio(speech(480, 0.5f), true, token);
  v = manager->session_view();
  // Another 480 would make 80,380. The buffer stops at 80,000, and the session is paused and
  // marked as interrupted.
  EXPECT_EQ(v->call_audio_buffered, 80'000u);
  EXPECT_TRUE(v->paused);
  EXPECT_TRUE(v->capture_interrupted);
  ASSERT_TRUE(wait_until([&] { return !indicators->errors().empty(); }));
  EXPECT_EQ(indicators->errors().at(0),
            "Audio sources stopped staying in sync. Recording is paused. Finish this visit to save an incomplete "
            "transcript with marked gaps.");
  // Unlike a backlog, which clears when processing catches up, an interruption rules out resuming;
  // finishing still yields the transcript.
  EXPECT_EQ(manager->check_resume(token).error(),
            "Audio capture was interrupted. Finish this visit to preserve the transcript, then start a new recording.");
}

// The mean comes first and the clamp second: (1.6 + 1.0) / 2 = 1.3 becomes 1.0. Where only one
// source has samples they pass at full level, so 0.4 stays 0.4 and is not halved.
TEST(MixSources, MeansClampsAndPassesUnpairedTails) {
  EXPECT_FLOAT_EQ(ct::mix_sources({0.9f}, {0.8f}, 0, 1)[0], 0.85f);
  EXPECT_FLOAT_EQ(ct::mix_sources({-1.0f}, {-1.0f}, 0, 1)[0], -1.0f);
  EXPECT_FLOAT_EQ(ct::mix_sources({1.6f}, {1.0f}, 0, 1)[0], 1.0f);
  EXPECT_EQ(ct::mix_sources({0.2f, 0.4f, 0.6f}, {0.2f}, 0, 3), (std::vector<float>{0.2f, 0.4f, 0.6f}));
}

TEST_F(ChunkedSessionTest, PauseAndResumeFollowTheToken) {
  make_manager();
  auto ctx = begin_operation();
  (void)manager->start_session(ctx);
  // A token of another operation is ignored by the pause and refused by check_resume, so a late
  // call from an earlier recording cannot affect this one.
  Uuid other = Uuid::new_v4();
  manager->pause_session(other);
  EXPECT_FALSE(manager->session_view()->paused);
  EXPECT_EQ(manager->check_resume(other).error(), "This recording has changed");
  manager->pause_session(ctx.operation_id);
  EXPECT_TRUE(manager->session_view()->paused);
  // Audio of a paused visit is dropped.
  (void)manager->add_microphone_audio(speech(960, 0.5f), ctx.operation_id);
  EXPECT_EQ(manager->session_view()->frame_buffered, 0u);
  EXPECT_TRUE(manager->check_resume(ctx.operation_id).has_value());
  manager->resume_session(ctx.operation_id);
  EXPECT_FALSE(manager->session_view()->paused);
}

// Minutes are not carried into hours: 3,725 s is 62 × 60 + 5. Two digits are the minimum width, so
// 100 minutes simply takes three.
TEST(RecordingTimer, FormatsMinutesAndSeconds) {
  EXPECT_EQ(ct::format_elapsed(3'725), "62:05");
  EXPECT_EQ(ct::format_elapsed(59), "00:59");
  EXPECT_EQ(ct::format_elapsed(6'000), "100:00");
}

TEST_F(ChunkedSessionTest, TimerTicksWhileTheSessionIsActiveAndStopsAfterFinish) {
  ct::ChunkedManagerOptions options;
  options.timer_interval = 20ms;
  options.recording_elapsed = [] { return std::uint64_t(65); };
  make_manager(options);
  auto ctx = begin_operation();
  auto id = *manager->start_session(ctx);
  ASSERT_TRUE(sim.shell().wait_for_event("recording-timer", 5s, 2));
  auto tick = sim.shell().events_named("recording-timer").at(0).payload;
  // Comparing the dumped text fixes the key order and the number type as well as the values; 65 s
  // is 01:05.
  EXPECT_EQ(tick.dump(), R"({"elapsed":65,"formatted":"01:05","sessionId":")" + id + "\"}");
  (void)manager->finish_session(ctx);
  // The first pause lets a tick already on its way arrive before the count is taken. The second
  // would leave time for about five more ticks at 20 ms.
  std::this_thread::sleep_for(100ms);
  const auto count = sim.shell().events_named("recording-timer").size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim.shell().events_named("recording-timer").size(), count);
}

TEST_F(ChunkedSessionTest, StartFailsWhileShuttingDownOrWithoutADetector) {
  ct::ChunkedManagerOptions options;
  options.detector_factory =
      [](const std::filesystem::path&) -> Result<std::unique_ptr<audio_toolkit::vad::SileroModel>> {
    return Err(std::string("no model"));
  };
  make_manager(options);
  auto ctx = begin_operation();
  EXPECT_EQ(manager->start_session(ctx).error(), "Failed to create VAD: no model");
  manager->set_shutting_down();
  // The detector factory still fails here, so this message shows that the shutdown check comes
  // before the detector is created.
  EXPECT_EQ(manager->start_session(ctx).error(), "Transcription is shutting down");
}

TEST_F(ChunkedSessionTest, StaleOperationAtFinishEndsTheSessionWithoutEvents) {
  make_manager();
  auto ctx = begin_operation();
  (void)manager->start_session(ctx);
  feed(ctx, spoken_window(0.5f));
  // Completing the operation makes ctx stale while the manager still has its session. The finish
  // then has to clean up without giving out a transcript or announcing one.
  session->complete_operation(ctx);
  EXPECT_FALSE(manager->finish_session(ctx).has_value());
  EXPECT_FALSE(manager->session_view().has_value());
  EXPECT_TRUE(sim.shell().events_named("chunked-session-complete").empty());
  ASSERT_TRUE(wait_until([&] { return files_left().empty(); }));
}

// The system ends the program while window 0 is being recognised, windows 1 and 2 wait in the
// queue and a short window is still open (closed after the termination began): the text of window 0 is used when it
// comes in time, and the audio of every window not recognised is kept as WAV in the user's private folder.
struct TerminationCase {
  const char* name;
  // Chooses both the time allowed to the window under way (five minutes or 1 ms) and whether the
  // recognizer is opened while the finish waits.
  bool running_window_finishes;
  std::vector<std::string> paragraphs;  // between the header and the kept-audio paragraph
  std::map<int, float> kept;            // segment number -> the level spoken in it
};

// wav_peak identifies a kept file by its loudness, since each window was spoken at a known level.
class TerminationTest : public ChunkedSessionTest, public ::testing::WithParamInterface<TerminationCase> {
 protected:
  // The loudest sample of a kept 16-bit mono WAV file, as a level.
  static float wav_peak(const std::filesystem::path& path) {
    auto bytes = read_file_nofollow(path);
    EXPECT_TRUE(bytes.has_value());
    // EXPECT does not stop the function, so this guards the reads below. 44 bytes of header and
    // one 16-bit sample make 46; anything shorter has no audio.
    if (!bytes || bytes->size() < 46) return 0;
    EXPECT_EQ(bytes->substr(0, 4), "RIFF");
    int peak = 0;
    for (std::size_t i = 44; i + 1 < bytes->size(); i += 2) {
      // Little-endian, low byte first. Going through uint8_t keeps a byte of 0x80 or more from
      // being sign-extended and spoiling the other half.
      const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>((*bytes)[i]) |
                                               (static_cast<std::uint8_t>((*bytes)[i + 1]) << 8));
      peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    // Rounds to a tenth of full scale: a peak of 19,660 / 3,276.7 is about 6, giving 0.6. The
    // result equals the literal 0.6f, so the maps can be compared exactly.
    return std::round(static_cast<float>(peak) / 3276.7f) / 10.0f;
  }
};

TEST_P(TerminationTest, TheRunningWindowIsUsedAndTheAudioOfTheRestIsKept) {
  const auto& c = GetParam();
  make_manager();
  auto ctx = begin_operation();
  const std::string id = *manager->start_session(ctx);
  recognizer->set_open(false);
  feed(ctx, spoken_window(0.5f));
  ASSERT_TRUE(wait_until([&] { return recognizer->window_calls() == 1 && manager->queued_jobs() == 0; }));
  feed(ctx, spoken_window(0.6f));
  feed(ctx, spoken_window(0.7f));
  feed(ctx, speech(4'800, 0.6f));  // still open
  // Fixes the starting point: window 0 in the recognizer, 1 and 2 queued, and the fourth still
  // open and therefore not counted.
  ASSERT_EQ(manager->queued_jobs(), 2u);

  log::ScopedCapture capture;
  manager->prepare_for_termination(c.running_window_finishes ? std::chrono::milliseconds(std::chrono::minutes(5))
                                                             : std::chrono::milliseconds(1));
  // The queue is emptied by the call itself, before any finish, so the worker cannot start on
  // windows 1 and 2 once window 0 returns.
  EXPECT_EQ(manager->queued_jobs(), 0u);
  manager->pause_session(ctx.operation_id);  // closes the open window while window 0 is under way
  auto finishing = std::async(std::launch::async, [&] { return manager->finish_session(ctx); });
  // In the slow case the recognizer stays closed, and the finish must return by itself after its 1
  // ms allowance.
  if (c.running_window_finishes) recognizer->set_open(true);
  auto transcript = finishing.get();
  ASSERT_TRUE(transcript.has_value());
  EXPECT_TRUE(transcript->incomplete);

  const auto folder = ct::kept_audio_folder(sim.app().app_data_dir(), ctx.user_id, id);
  std::string expected = ct::kIncompleteHeader;
  for (const auto& p : c.paragraphs) expected += "\n\n" + p;
  expected += "\n\n" + ct::kept_audio_paragraph(folder) + "\n\n" + ct::kInterruptedParagraph;
  EXPECT_EQ(transcript->text, expected);
  // Only the window under way was recognised; the exit waited for nothing else.
  EXPECT_EQ(recognizer->window_calls(), 1);
  EXPECT_FALSE(capture.sink().contains("none finished in"));
  EXPECT_EQ(capture.sink().contains("as the program ends; their audio is kept"), !c.running_window_finishes);

  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Directory order is unspecified, so the files are collected by segment number. The exact
  // comparison also fails on a file too many.
  std::map<int, float> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    const auto name = entry.path().filename().string();
    ASSERT_TRUE(name.starts_with("segment_") && name.ends_with(".wav")) << name;
    // Skips the eight characters of "segment_"; stoi then stops at the dot.
    kept[std::stoi(name.substr(8))] = wav_peak(entry.path());
  }
  EXPECT_EQ(kept, c.kept);

  // In the slow case window 0 is still held, and its working files can go only after it returns.
  recognizer->set_open(true);
  ASSERT_TRUE(wait_until([&] { return files_left().empty(); }));
}

TEST_F(ChunkedSessionTest, AtTerminationWithNothingUnderWayTheLastWindowIsStillRecognised) {
  make_manager();
  auto ctx = begin_operation();
  const std::string id = *manager->start_session(ctx);
  feed(ctx, spoken_window(0.5f));
  // With nothing pending the recognizer is idle, which is what allows the window closed after the
  // termination began to be recognised instead of kept as audio.
  ASSERT_TRUE(wait_until([&] { return manager->pending_jobs(id) == 0; }));
  feed(ctx, speech(4'800, 0.6f));  // still open: closed by the finish
  manager->prepare_for_termination(std::chrono::minutes(5));
  auto transcript = manager->finish_session(ctx);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, std::string(ct::kIncompleteHeader) + "\n\nalpha\n\nbeta\n\n" + ct::kInterruptedParagraph);
  EXPECT_FALSE(std::filesystem::exists(ct::kept_audio_folder(sim.app().app_data_dir(), ctx.user_id, id)));
}

// The paragraphs use zero-based indexes and the kept map uses segment numbers, so gap_marker(1)
// belongs to entry 2. In the slow case window 0 becomes a gap too and its audio appears as segment
// 1.
INSTANTIATE_TEST_SUITE_P(
    AtTermination, TerminationTest,
    ::testing::Values(TerminationCase{"RunningWindowFinishes",
                                      true,
                                      {"alpha", ct::gap_marker(1), ct::gap_marker(2), ct::gap_marker(3)},
                                      {{2, 0.6f}, {3, 0.7f}, {4, 0.6f}}},
                      TerminationCase{"RunningWindowTooSlow",
                                      false,
                                      {ct::gap_marker(0), ct::gap_marker(1), ct::gap_marker(2), ct::gap_marker(3)},
                                      {{1, 0.5f}, {2, 0.6f}, {3, 0.7f}, {4, 0.6f}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qh::test
