// The companion transcript: pushes, replacements, the final text and clearing, each with its
// "companion-transcript" event.
#include "overlay_fixture.hpp"

namespace qh::test {
namespace {

// Each test starts with a signed-in user, a running visit and a transcript just begun at revision
// 1.
class TranscriptTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    sign_in();
    ctx = begin_visit();
    companion::companion_begin_transcript(app(), ctx);
    // Clearing here makes events() count only what the test itself causes.
    shell().clear_events();
  }
  void push(std::uint32_t sequence, const std::string& text, bool finalized) {
    companion::companion_push_transcript_segment(app(), ctx, sequence, text, finalized);
  }
  std::size_t events() { return shell().events_named("companion-transcript").size(); }
  std::string view() {
    // The lock is held while the view is built from the shared state. The result is plain text
    // that includes the revision, so comparing two of them shows whether anything changed at all.
    auto lock = state()->lock();
    return companion::to_json(companion::build_transcript_view(*state())).dump();
  }
  std::string segments() {
    auto v = ojson::parse(view());
    return v["segments"].dump();
  }
  OperationContext ctx;
};

TEST_F(TranscriptTest, BeginStartsTheOperationsTranscript) {
  const auto v = ojson::parse(view());
  EXPECT_EQ(v["operationId"], ctx.operation_id.to_string());
  EXPECT_EQ(v["revision"], 1);
  // view() takes and releases the state lock itself, so it is called before the lock is held here.
  auto lock = state()->lock();
  EXPECT_EQ(state()->overlay_state, "starting");
}

// Steps 2, 4, 5 and 8 are stored, which makes four events and takes the revision from 1 to 5. The
// other four leave both untouched.
TEST_F(TranscriptTest, PushesReplaceProvisionalTextAndKeepFinalText) {
  struct Step {
    std::uint32_t sequence;
    std::string text;
    bool finalized;
    bool stored;
  };
  const Step steps[] = {
      {3, "   ", false, false},         // white space only, provisional: ignored
      {3, "hello", false, true},        //
      {3, "hello", false, false},       // the same text again: no event
      {3, "hello there", false, true},  // replaced
      {3, "Hello there.", true, true},  // replaced and final
      {3, "anything", false, false},    // a final segment stays
      {3, "other final", true, false},  //
      {9, "", true, true},              // a final empty text is stored
  };
  std::size_t expected_events = 0;
  for (const auto& s : steps) {
    push(s.sequence, s.text, s.finalized);
    if (s.stored) ++expected_events;
    // The count is checked after every step, so a failure names the push that caused it.
    EXPECT_EQ(events(), expected_events) << s.text;
  }
  EXPECT_EQ(segments(),
            R"([{"sequence":3,"text":"Hello there.","finalized":true},{"sequence":9,"text":"","finalized":true}])");
  EXPECT_EQ(ojson::parse(view())["revision"], 1 + expected_events);
}

TEST_F(TranscriptTest, SegmentsAreShownInSequenceOrder) {
  push(5, "five", true);
  // The lower number arrives second but is listed first. The snapshot joins the texts with one
  // space, and provisional text is included.
  push(4, "four", false);
  EXPECT_EQ(segments(),
            R"([{"sequence":4,"text":"four","finalized":false},{"sequence":5,"text":"five","finalized":true}])");
  EXPECT_EQ(snapshot()["transcript"], "four five");
}

TEST_F(TranscriptTest, StaleOrForeignOperationsChangeNothing) {
  auto other = ctx;
  // Only the operation id differs from the running visit, so the id alone must be enough for the
  // refusal.
  other.operation_id = Uuid::new_v4();
  // A stored segment gives the foreign push and finish something they could wrongly change.
  push(0, "x", true);
  const auto before = view();
  shell().clear_events();
  companion::companion_push_transcript_segment(app(), other, 1, "foreign", true);
  companion::companion_finish_transcript(app(), other, "foreign");
  EXPECT_EQ(view(), before);
  EXPECT_EQ(events(), 0U);
}

TEST_F(TranscriptTest, PushBeforeAnyBeginIsIgnored) {
  // This undoes the begin in SetUp while the visit itself keeps running, so the missing begin is
  // the only reason to ignore the push.
  companion::companion_clear_transcript(app());
  shell().clear_events();
  const auto before = view();
  push(0, "early", true);
  EXPECT_EQ(view(), before);
  EXPECT_EQ(events(), 0U);
}

// When the segments already read exactly as the final text, none of them may disappear: a
// provisional segment whose text is part of the final text becomes final instead of being dropped.
TEST_F(TranscriptTest, FinishWithTheJoinedTextKeepsEverySegmentAsFinal) {
  push(0, "The patient", true);
  push(1, "denies pain", false);
  // The final text is trimmed before it is compared. What remains equals "The patient" and "denies
  // pain" joined by one space, so both segments stay and the second turns final.
  companion::companion_finish_transcript(app(), ctx, "  The patient denies pain \n");
  const auto v = ojson::parse(view());
  EXPECT_EQ(
      v["segments"].dump(),
      R"([{"sequence":0,"text":"The patient","finalized":true},{"sequence":1,"text":"denies pain","finalized":true}])");
  EXPECT_EQ(v["finalized"], true);
  EXPECT_EQ(snapshot()["transcript"], "The patient denies pain");
}

TEST_F(TranscriptTest, FinishWithADifferentTextLeavesOneFinalSegment) {
  struct Case {
    std::string final_text;
    std::string segments;
  };
  // The first text, once trimmed, differs from "patient denies" and replaces both segments with
  // one numbered 0. The second is only white space, so no segment is left, yet the transcript
  // still counts as final.
  const Case cases[] = {
      {" Patient denies chest pain. ", R"([{"sequence":0,"text":"Patient denies chest pain.","finalized":true}])"},
      {" \t ", "[]"}};
  for (const auto& c : cases) {
    // A finished transcript takes no more pushes, so each case begins it again for the same
    // operation.
    companion::companion_begin_transcript(app(), ctx);
    push(0, "patient", true);
    push(1, "denies", false);
    // Clearing after the pushes means the one event expected below belongs to the finish.
    shell().clear_events();
    companion::companion_finish_transcript(app(), ctx, c.final_text);
    EXPECT_EQ(segments(), c.segments);
    EXPECT_EQ(ojson::parse(view())["finalized"], true);
    EXPECT_EQ(events(), 1U);
    // Nothing changes after the finish.
    companion::companion_finish_transcript(app(), ctx, "again");
    push(7, "late", true);
    // Neither the second finish nor the late push sent an event.
    EXPECT_EQ(events(), 1U);
  }
}

TEST_F(TranscriptTest, PreviewErrorIsClearedByAStoredPushAndClearResetsEverything) {
  companion::companion_flag_preview_error(app(), ctx);
  EXPECT_EQ(snapshot()["previewError"], true);
  push(0, "words", false);
  EXPECT_EQ(snapshot()["previewError"], false);
  // The revision is read here because earlier steps have moved it. The clear must go on from it by
  // one and not start again.
  const auto revision = ojson::parse(view())["revision"].get<int>();
  // The session and the scripted recording each hold the visit, so both are ended before the phase
  // is expected to be idle.
  session->cancel_recording_operation();
  {
    std::lock_guard l(recording->m);
    recording->recording = false;
  }
  companion::companion_clear_transcript(app());
  EXPECT_EQ(view(), R"({"operationId":null,"revision":)" + std::to_string(revision + 1) +
                        R"(,"segments":[],"finalized":false})");
  EXPECT_EQ(snapshot()["phase"], "idle");
}

}  // namespace
}  // namespace qh::test
