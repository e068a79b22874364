// A dictation whose recognizer is three times slower than real time: 60 s of speech in 23
// phrases, each phrase a window of its own. Time is a virtual clock that the test moves: the
// microphone's batches move it while the user speaks, and a window of d seconds takes the
// recognizer 3d seconds of it from when the worker hands it over. The queue fills up, later
// windows wait on disk, the capture pauses for the backlog, and the stop must still end with
// every phrase's text, in order, or with a transcript that says what is missing.
#include <gtest/gtest.h>

#include <future>

#include "audio/audio_test_support.hpp"
#include "core/log.hpp"
#include "dictation_fixture.hpp"
#include "support/wait_until.hpp"

namespace qh::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 16'000;
constexpr double kSlowdown = 3.0;
constexpr int kPhrases = 23;

// Words from the loudest sample: a phrase at level 0.21 reads "p21".
class SlowRecognizer final : public dictation::ChunkRecognizer {
 public:
  transcription::RecognitionOptions recognition_options() override { return {"slow", "en", {}, false}; }
  Result<std::optional<std::string>> transcribe(std::vector<float> samples, const transcription::RecognitionOptions&,
                                                bool, const std::function<bool()>& still_wanted) override {
    {
      std::unique_lock lock(mutex_);
      const double done_at = now_ + kSlowdown * static_cast<double>(samples.size()) / kRate;
      ++busy_;
      changed_.wait(lock, [&] { return now_ >= done_at || released_; });
      --busy_;
    }
    if (!still_wanted()) return std::optional<std::string>();
    return std::optional<std::string>("p" + std::to_string(std::lround(peak(samples) * 100)));
  }
  void advance(double seconds) {
    {
      std::lock_guard lock(mutex_);
      now_ += seconds;
    }
    changed_.notify_all();
  }
  bool busy() {
    std::lock_guard lock(mutex_);
    return busy_ > 0;
  }
  // Lets every waiting and later recognition finish at once (the test's clean-up).
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  double now_ = 0;
  int busy_ = 0;
  bool released_ = false;
};

class SlowRecognizerTest : public DictationTest {
 protected:
  void TearDown() override {
    slow->release();
    DictationTest::TearDown();
  }

  // Lets the recognizer's clock run until `done` holds.
  void let_recognizer_work(const std::function<bool()>& done) {
    while (!done()) {
      if (slow->busy()) {
        slow->advance(0.1);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // Speaks 23 phrases of 2 s of speech and 0.6 s of pause (59.8 s) in 30 ms microphone
  // batches, each batch moving the clock by its length. When the backlog pauses the capture, the
  // user either waits until the resume is allowed, resumes and goes on with the next phrase, or
  // keeps talking into the paused capture. Returns the words of the phrases begun.
  std::vector<std::string> dictate(const OperationContext& context, bool resume_when_caught_up) {
    constexpr std::size_t kBatch = 480;
    std::vector<std::string> begun;
    bool paused_seen = false;
    for (int i = 0; i < kPhrases; ++i) {
      const int level = 20 + i;
      begun.push_back("p" + std::to_string(level));
      const auto phrase = concat({speech(2 * kRate, static_cast<float>(level) / 100.0f), silence(kRate * 6 / 10)});
      for (std::size_t off = 0; off < phrase.size(); off += kBatch) {
        const auto end = std::min(phrase.size(), off + kBatch);
        (void)manager->add_microphone_audio(std::vector<float>(phrase.begin() + off, phrase.begin() + end),
                                            context.operation_id);
        slow->advance(static_cast<double>(end - off) / kRate);
        if (paused_seen || !manager->session_view()->backlog_paused) continue;
        // The backlog report pauses the capture on its own thread, as the audio manager does.
        EXPECT_TRUE(wait_until([&] { return capture_calls.all().size() == 1; }));
        paused_seen = true;
        if (!resume_when_caught_up) continue;
        let_recognizer_work([&] { return manager->check_resume(context.operation_id).has_value(); });
        manager->resume_session(context.operation_id);
        paused_seen = false;
        (void)capture_calls.take();
        break;
      }
    }
    return begun;
  }

  std::optional<ct::ChunkedTranscript> finish(const OperationContext& context) {
    auto finished = std::async(std::launch::async, [&] { return manager->finish_session(context); });
    let_recognizer_work([&] { return finished.wait_for(0ms) == std::future_status::ready; });
    return finished.get();
  }

  std::shared_ptr<SlowRecognizer> slow = std::make_shared<SlowRecognizer>();
};

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// The user who waits for the backlog and resumes gets every phrase, late, as plain text.
TEST_F(SlowRecognizerTest, ResumingAfterTheBacklogEndsWithEveryPhrase) {
  make_manager({}, slow);
  auto context = begin_operation();
  ASSERT_TRUE(manager->start_session(context).has_value());
  const auto words = dictate(context, true);
  const auto transcript = finish(context);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_FALSE(transcript->incomplete) << transcript->text;
  EXPECT_EQ(transcript->text, joined(words, " "));
  EXPECT_EQ(words.size(), static_cast<std::size_t>(kPhrases));
  EXPECT_TRUE(files_left().empty());
}

// The user who talks on into the paused capture gets every window that was recorded, in order and
// none missing, as an incomplete transcript that says the end was not recorded: saved for review,
// never pasted as if it were whole.
TEST_F(SlowRecognizerTest, TalkingOnIntoTheBacklogPauseEndsIncompleteWithEveryRecordedPhrase) {
  make_manager({}, slow);
  auto context = begin_operation();
  ASSERT_TRUE(manager->start_session(context).has_value());
  log::ScopedCapture capture;
  const auto words = dictate(context, false);
  EXPECT_EQ(capture_calls.all(), std::vector<std::string>{"pause"});
  const auto transcript = finish(context);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_TRUE(transcript->incomplete);
  const auto recorded = sim.shell().events_named("chunk-transcribed").size();
  // At least the queue's worth of windows was recorded before the pause, and not all of them. (One
  // more when the worker had taken the first window before the queue filled, which depends on how
  // soon the machine ran its thread.)
  ASSERT_GE(recorded, inference_queue::kMaxQueuedJobs);
  ASSERT_LT(recorded, words.size());
  const std::vector<std::string> kept(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(recorded));
  EXPECT_EQ(transcript->text,
            std::string(ct::kIncompleteHeader) + "\n\n" + joined(kept, "\n\n") + "\n\n" + ct::kBacklogPausedParagraph);
  EXPECT_TRUE(capture.sink().contains("fell behind"));
  EXPECT_TRUE(capture.sink().contains("stopped while paused for the backlog"));
  EXPECT_TRUE(files_left().empty());
}

}  // namespace
}  // namespace qh::test
