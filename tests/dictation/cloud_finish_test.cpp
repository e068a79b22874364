/*
 * Checks how a live dictation ends: finish_live_session closes the audio, takes the final
 * transcript or falls back to the streamed text, and pastes only what is not yet in the target.
 * The first tests run it against a fake session and a scripted paste that record what they were
 * given. The later ones hand a result to the delivery code on a simulated app and look at the
 * overlay calls, the errors, the paste count and whether the operation was ended.
 */
#include <gtest/gtest.h>

#include <future>

#include "actions.hpp"
#include "dictation/cloud_finish.hpp"
#include "dictation_fixture.hpp"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using dictation::InsertionOutcome;
using dictation::UnpastedSuffix;

struct FakeLive final : dictation::LiveSession {
  std::optional<std::string> final_transcript;  // none: the drain times out
  std::string streamed;
  std::string mode = "smart";
  std::vector<std::string> polished;
  std::vector<std::string> appended;
  bool closed = false;
  void close_audio() override { closed = true; }
  std::optional<std::string> wait_final_transcript(std::chrono::milliseconds) override { return final_transcript; }
  std::string streamed_transcript() override { return streamed; }
  // The order of the checks matters. An empty string is a prefix of everything, and a text equal
  // to the streamed one is also its own prefix; tested later, both would be reported as a suffix.
  UnpastedSuffix unpasted_suffix(const std::string& t) override {
    if (streamed.empty()) return {UnpastedSuffix::Kind::NothingInserted, ""};
    if (streamed == t) return {UnpastedSuffix::Kind::AlreadyInserted, ""};
    if (t.rfind(streamed, 0) == 0) return {UnpastedSuffix::Kind::Suffix, t.substr(streamed.size())};
    return {UnpastedSuffix::Kind::NotStreaming, ""};
  }
  void append_transcript(const std::string& t) override { appended.push_back(t); }
  // The added word makes it visible in a result whether the polished text was used, and the list
  // shows whether polishing was asked for at all.
  std::string polish(const std::string& t) override {
    polished.push_back(t);
    return "Polished " + t;
  }
  std::string dictation_mode() override { return mode; }
};

// A paste that answers as told, recording what it was given.
struct ScriptedPaste {
  // Three states: empty when the paste did not answer in time, otherwise an outcome or an error.
  std::optional<Result<InsertionOutcome>> answer;
  std::vector<std::string> texts;
  dictation::MainThreadPaste fn() {
    // Captures `this`, so the ScriptedPaste must outlive the function it hands out. The time limit
    // is ignored and the answer comes at once.
    return [this](const std::string& text, std::chrono::milliseconds) {
      texts.push_back(text);
      return answer;
    };
  }
};

TEST(LiveFinish, DrainTimeOutKeepsTheTextThatStreamed) {
  FakeLive live;
  live.streamed = "the patient is stable";
  ScriptedPaste paste;
  auto result = dictation::finish_live_session(live, paste.fn());
  EXPECT_TRUE(live.closed);
  EXPECT_EQ(result.text, "the patient is stable");
  EXPECT_TRUE(result.delivered);
  // The streamed words are already in the target, so there is nothing left to paste and the result
  // counts as delivered.
  EXPECT_TRUE(paste.texts.empty());
}

TEST(LiveFinish, AnUnansweredSuffixPasteFallsBackToTheSuffixOnly) {
  FakeLive live;
  live.streamed = "blood pressure";
  live.final_transcript = "blood pressure is normal";
  ScriptedPaste paste;  // no answer in time
  auto result = dictation::finish_live_session(live, paste.fn());
  // The suffix keeps its leading space, so it joins on directly after "blood pressure".
  EXPECT_EQ(paste.texts, std::vector<std::string>{" is normal"});
  EXPECT_FALSE(result.delivered);
  EXPECT_EQ(result.text, " is normal");  // never the streamed part again
  // The transcript is extended only after a paste that answered; here nothing confirmed that the
  // words arrived.
  EXPECT_TRUE(live.appended.empty());
}

struct OutcomeCase {
  std::optional<Result<InsertionOutcome>> paste_answer;
  bool delivered;
  InsertionOutcome shown;
};

TEST(LiveFinish, DeliveredTextShowsWhatActuallyHappened) {
  // A verified paste of the suffix is still shown as sent but unverified, while an outcome of
  // ClipboardReady is passed on as it is.
  for (const auto& c : {OutcomeCase{Result<InsertionOutcome>(InsertionOutcome::PastedVerified), true,
                                    InsertionOutcome::PasteSentUnverified},
                        OutcomeCase{Result<InsertionOutcome>(InsertionOutcome::ClipboardReady), true,
                                    InsertionOutcome::ClipboardReady}}) {
    FakeLive live;
    live.streamed = "a";
    live.final_transcript = "a b";
    ScriptedPaste paste;
    paste.answer = c.paste_answer;
    auto result = dictation::finish_live_session(live, paste.fn());
    EXPECT_EQ(result.delivered, c.delivered);
    EXPECT_EQ(result.outcome, c.shown);
    EXPECT_EQ(live.appended, std::vector<std::string>{" b"});
  }
  FakeLive all;
  // emplace returns the new string, so both fields get the same text and the suffix check answers
  // AlreadyInserted. The paste has no answer set, and delivery must succeed without one.
  all.streamed = all.final_transcript.emplace("already all there");
  ScriptedPaste none;
  auto result = dictation::finish_live_session(all, none.fn());
  EXPECT_TRUE(result.delivered);
  EXPECT_EQ(result.outcome, InsertionOutcome::PasteSentUnverified);
  EXPECT_EQ(all.polished, std::vector<std::string>{"already all there"});  // sent, answer unused
}

TEST(LiveFinish, RawModeIsNeverPolishedAndNonStreamingIsCopyOnly) {
  FakeLive raw;
  // Upper case on purpose: the mode has to be recognised whatever its case. Nothing was streamed,
  // so the whole text is returned, with the outer spaces trimmed.
  raw.mode = "RAW";
  raw.final_transcript = "  spoken words ";
  ScriptedPaste paste;
  auto result = dictation::finish_live_session(raw, paste.fn());
  EXPECT_EQ(result.text, "spoken words");
  EXPECT_TRUE(raw.polished.empty());

  FakeLive other;
  // "x" is not a prefix of "different", so no suffix can be worked out. Pasting the whole text
  // could repeat words, and it is offered for copying only.
  other.streamed = "x";
  other.final_transcript = "different";
  result = dictation::finish_live_session(other, paste.fn());
  EXPECT_TRUE(result.copy_only);
  EXPECT_EQ(result.text, "different");
}

class LiveDeliveryTest : public DictationTest {};

// Pastes would succeed and are counted, while clipboard writes fail. A test can thus tell a failed
// copy from a paste that should not have been tried.
struct FailingClipboardInsertion final : dictation::TextInsertion {
  int pastes = 0;
  bool is_own_window_focused(const AppHandle&) override { return false; }
  Result<InsertionOutcome> paste_text_into_target(const std::string&, const AppHandle&,
                                                  const std::shared_ptr<UserSession>&, const OperationContext&,
                                                  bool) override {
    ++pastes;
    return InsertionOutcome::PastedVerified;
  }
  Status write_text_verified(const AppHandle&, const std::string&) override {
    return Err(std::string("The clipboard did not keep the text"));
  }
};

TEST_F(LiveDeliveryTest, CopyOnlyReportsAFailedClipboardWrite) {
  auto insertion = std::make_shared<FailingClipboardInsertion>();
  // Registered before the delivery code runs, so that this insertion is the one it finds in the
  // app.
  sim.app().manage<dictation::TextInsertion>(insertion);
  auto context = begin_operation();
  sim.app().run_on_main(
      [&] { dictation::insert_live_fallback_on_main_thread(sim.app(), context, "words", session, true); }, 10s);
  EXPECT_EQ(insertion->pastes, 0);
  EXPECT_EQ(indicators->errors(), std::vector<std::string>{dictation::kInsertFailedMessage});
  auto calls = indicators->calls.all();
  // A failed write must not be shown as copied. The operation still ends, so the failure does not
  // leave the session occupied.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "overlay:copied"), calls.end());
  EXPECT_FALSE(session->current_operation().has_value());
}

TEST_F(LiveDeliveryTest, StreamedTextIsShownAsSent) {
  auto context = begin_operation();
  dictation::LiveFinishResult result{"streamed words", true, false, InsertionOutcome::PasteSentUnverified};
  dictation::deliver_live_result(sim.app(), context, session, result);
  auto calls = indicators->calls.all();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:sent"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "overlay:inserted"), calls.end());
  EXPECT_FALSE(session->current_operation().has_value());
}

TEST_F(LiveDeliveryTest, AWithdrawnMainThreadPasteNeverRunsLater) {
  auto insertion = std::make_shared<FailingClipboardInsertion>();
  sim.app().manage<dictation::TextInsertion>(insertion);
  auto context = begin_operation();
  std::promise<void> release;
  // A shared future can be copied into the posted task; a plain std::future can only be moved.
  auto released = release.get_future().share();
  sim.app().post_to_main([released] { released.wait(); });  // the main thread is busy
  auto paste = dictation::main_thread_paste(sim.app(), session, context);
  // The main thread is blocked, so the 50 ms run out without an answer. This is an EXPECT, so a
  // failure still goes on to release the main thread.
  EXPECT_FALSE(paste(" rest", 50ms).has_value());
  release.set_value();
  // Runs what is still queued on the main thread. A paste that had not been withdrawn would
  // execute here and raise the count.
  ASSERT_TRUE(sim.shell().drain());
  EXPECT_EQ(insertion->pastes, 0);
}

}  // namespace
}  // namespace qh::test
