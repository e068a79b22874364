/*
 * Checks how a finished dictation is routed and closed, first as pure decisions and then by
 * running the real ending. The first tests feed tables of inputs to the functions that choose a
 * route, word a notice and classify text, and then to `ending_for`, which turns a key of route,
 * result, mode and window into an ending. They use plain `TEST` and need no application. The last
 * two tests run `end_dictation` on the simulated application of `DictationTest` and read what it
 * did from the log of its indicators.
 */
#include <gtest/gtest.h>

#include "dictation/ending.hpp"
#include "dictation_fixture.hpp"

namespace qh::test {
namespace {

using namespace dictation;
using enum ResultKind;
using Mode = StreamingMode;

// Two rows fix what is easily broken here: with a token but no cloud route the answer is
// Unavailable even though local recognition is ready, so there is no silent fallback to this
// device. Without a token, a ready cloud route does not help either: the recording stays local, or
// is Unavailable when local recognition is missing too.
TEST(ChooseRoute, KeepsTheRecordingOnThisDeviceUnlessTheCloudMayTakeIt) {
  struct Case {
    RouteInputs in;
    Route route;
  };
  // Rows name just the flags that matter to them; a flag left out keeps the default of
  // `RouteInputs`. Designated initializers must follow the order in which the members are
  // declared, so reordering that struct breaks these rows.
  const Case cases[] = {
      // A signed-in dictation with a cloud route goes to the cloud.
      {{.has_token = true, .local_recognition = true, .cloud_route = true}, Route::Cloud},
      {{.has_token = true, .local_recognition = true, .cloud_route = false}, Route::Unavailable},
      // AI Scribe, privacy mode or no token: on this device.
      {{.ai_scribe_enabled = true, .has_token = true, .local_recognition = true, .cloud_route = true}, Route::Local},
      {{.privacy_mode_enabled = true, .has_token = true, .local_recognition = true, .cloud_route = true}, Route::Local},
      {{.has_token = false, .local_recognition = true, .cloud_route = true}, Route::Local},
      {{.has_token = false, .local_recognition = false, .cloud_route = true}, Route::Unavailable},
      // Call audio only with AI Scribe.
      {{.ai_scribe_enabled = true, .system_audio_enabled = true, .has_token = true, .local_recognition = true},
       Route::LocalWithCallAudio},
      {{.privacy_mode_enabled = true, .system_audio_enabled = true, .local_recognition = true}, Route::Local},
      {{.system_audio_enabled = true, .has_token = true, .cloud_route = true}, Route::Cloud},
  };
  // The rows carry no names, so a failure prints all six inputs to identify the row.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_route(c.in), c.route)
        << "scribe=" << c.in.ai_scribe_enabled << " privacy=" << c.in.privacy_mode_enabled
        << " call=" << c.in.system_audio_enabled << " token=" << c.in.has_token << " local=" << c.in.local_recognition
        << " cloud=" << c.in.cloud_route;
  }
}

// The notice depends on the kind of failure behind the prefix. An unreachable server and HTTP 503
// both count as offline. HTTP 413 and 400 count as a refusal and quote the status but not the
// detail after it: "dictate HTTP 413 Payload Too Large: too large" becomes "(HTTP 413 Payload Too
// Large)". An answer that can't be parsed gets its own sentence, without the parser's message.
TEST(DictationEnding, AHeldCloudRecordingTellsTheUserWhatFailed) {
  const std::string held = "Your recording is saved in memory to retry.";
  const std::pair<std::string, std::string> cases[] = {
      {"OFFLINE_PENDING: dictate unreachable: Could not connect to server", kCloudOfflineMessage},
      {"OFFLINE_PENDING: dictate HTTP 503 Service Unavailable: down", kCloudOfflineMessage},
      {"OFFLINE_PENDING: dictate HTTP 413 Payload Too Large: too large",
       "Quillharbor Cloud did not accept this recording (HTTP 413 Payload Too Large). " + held},
      {"OFFLINE_PENDING: dictate HTTP 400 Bad Request: malformed clip",
       "Quillharbor Cloud did not accept this recording (HTTP 400 Bad Request). " + held},
      {"OFFLINE_PENDING: invalid dictate response: syntax error at byte 1",
       "Quillharbor Cloud answered with something that is not a transcript. " + held},
  };
  for (const auto& [error, notice] : cases) EXPECT_EQ(held_dictation_notice(error), notice) << error;
}

// Blank and Empty are kept apart because they end differently: a local Blank for the target window
// is still pasted, while an Empty closes with a notice. In `window_for` the workspace binding wins
// even when the flag is true; for the other binding the flag decides between the note page and the
// target.
TEST(DictationEnding, TextKindAndWindow) {
  EXPECT_EQ(kind_of_text("words"), Text);
  EXPECT_EQ(kind_of_text(" \n\t"), Blank);
  EXPECT_EQ(kind_of_text(""), Empty);
  EXPECT_EQ(window_for("workspace", true), Window::Workspace);
  EXPECT_EQ(window_for("transcribe", true), Window::NotePage);
  EXPECT_EQ(window_for("transcribe", false), Window::Target);
}

// Each case: the key, then what must hold of its ending.
struct Case {
  // The tables fill this struct by position. The first four fields form the key handed to
  // `ending_for`, the other six are the expected ending. The two flags at the end have the same
  // type, so swapping them in a row still compiles.
  Route route;
  ResultKind result;
  Mode mode;
  Window window;
  Finish finish;
  Notice notice;
  StreamEnd streaming;
  RealTimeEnd real_time;
  bool final_text;
  bool workspace_error;
};

// Enum values are printed as their integers, so a failure has to be matched against the values in
// the enum declarations.
std::string describe(const Case& c) {
  return "route=" + std::to_string(static_cast<int>(c.route)) +
         " result=" + std::to_string(static_cast<int>(c.result)) + " mode=" + std::to_string(static_cast<int>(c.mode)) +
         " window=" + std::to_string(static_cast<int>(c.window));
}

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The `remember`
// field of an ending is not compared here; the cloud test checks it separately.
void expect_endings(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const Ending e = ending_for(c.route, c.result, c.mode, c.window);
    EXPECT_EQ(e.finish, c.finish) << describe(c);
    EXPECT_EQ(e.notice, c.notice) << describe(c);
    EXPECT_EQ(e.streaming, c.streaming) << describe(c);
    EXPECT_EQ(e.real_time, c.real_time) << describe(c);
    EXPECT_EQ(e.final_text, c.final_text) << describe(c);
    EXPECT_EQ(e.workspace_error, c.workspace_error) << describe(c);
  }
}

constexpr auto W = Window::Workspace;
constexpr auto T = Window::Target;
constexpr auto P = Window::NotePage;
using F = Finish;
using N = Notice;
using S = StreamEnd;
using R = RealTimeEnd;

// The window matters as much as the result: Blank is pasted into a target but counts as no speech
// in the workspace. The mode matters for Text, which is left to streaming unless the mode is
// Disabled. Incomplete ends the same way in each of its three rows. An Empty result still has a
// final text, whereas NoAudio has none and reports what was streamed.
TEST(DictationEnding, LocalResultsEndAsTheTableSays) {
  const auto L = Route::Local;
  expect_endings({
      // Text is pasted formatted, goes to the note page, or is left to streaming.
      {L, Text, Mode::Disabled, T, F::FormatAndPaste, N::None, S::ReportFinal, R::None, true, false},
      {L, Blank, Mode::Disabled, T, F::FormatAndPaste, N::None, S::ReportFinal, R::None, true, false},
      {L, Text, Mode::Disabled, P, F::NotePage, N::None, S::ReportFinal, R::None, true, false},
      {L, Text, Mode::Accumulating, T, F::Leave, N::None, S::ReportFinal, R::None, true, false},
      {L, Text, Mode::RealTime, T, F::Leave, N::None, S::ReportFinal, R::HandOverOrCancel, true, false},
      // Nothing said, nothing captured, recognition failed.
      {L, Empty, Mode::Disabled, T, F::Close, N::NoSpeech, S::ReportFinal, R::None, true, false},
      {L, Empty, Mode::RealTime, T, F::Close, N::NoSpeech, S::ReportFinal, R::HandOverOrCancel, true, false},
      {L, NoAudio, Mode::Disabled, P, F::Close, N::NoAudio, S::ReportStreamed, R::None, false, false},
      {L, NoAudio, Mode::RealTime, T, F::Close, N::NoAudio, S::ReportStreamed, R::HandOver, false, false},
      {L, Failed, Mode::Disabled, T, F::CloseUnavailable, N::RecognitionFailed, S::Close, R::None, false, false},
      {L, Failed, Mode::RealTime, T, F::CloseUnavailable, N::RecognitionFailed, S::Close, R::Cancel, false, false},
      // Gaps in the text: a recovery note, never a paste, in every window.
      {L, Incomplete, Mode::Disabled, T, F::Recovery, N::RecoveryNote, S::Drop, R::None, true, false},
      {L, Incomplete, Mode::RealTime, T, F::Recovery, N::RecoveryNote, S::Drop, R::None, true, false},
      {L, Incomplete, Mode::Disabled, W, F::Recovery, N::RecoveryNote, S::Drop, R::None, true, false},
      // The main window gets the text or the failure, never a paste.
      {L, Text, Mode::Disabled, W, F::WorkspaceTranscript, N::None, S::Close, R::None, true, false},
      {L, Blank, Mode::Disabled, W, F::HideOnly, N::NoSpeech, S::Close, R::None, true, true},
      {L, Empty, Mode::Disabled, W, F::HideOnly, N::NoSpeech, S::Close, R::None, true, true},
      {L, NoAudio, Mode::Disabled, W, F::HideOnly, N::NoSpeech, S::Close, R::None, false, true},
      {L, Failed, Mode::Disabled, W, F::HideOnly, N::WorkspaceFailed, S::Close, R::None, false, true},
  });
  // Call audio ends as the local route does.
  for (auto result : {Text, Empty, Incomplete, Failed, NoAudio}) {
    // Five results in three windows give 15 pairs, all in Disabled mode. The expected side is
    // computed by `ending_for` too, so these pairs prove equality with the local route, while the
    // table above proves the values.
    for (auto window : {W, T, P}) {
      EXPECT_EQ(ending_for(Route::LocalWithCallAudio, result, Mode::Disabled, window),
                ending_for(Route::Local, result, Mode::Disabled, window));
    }
  }
}

// Every row leaves local streaming untouched and has no real-time step. Compared with the local
// table, an Empty result has no final text here. An interrupted live session does have one,
// although it closes as unavailable.
TEST(DictationEnding, CloudResultsEndAsTheTableSays) {
  const auto C = Route::Cloud;
  const auto V = Route::CloudLive;
  expect_endings({
      // A clip: pasted as it is (the cloud formatted it), or to the main window.
      {C, Text, Mode::Disabled, T, F::Paste, N::None, S::Untouched, R::None, true, false},
      {C, Blank, Mode::Disabled, T, F::Paste, N::None, S::Untouched, R::None, true, false},
      {C, Empty, Mode::Disabled, T, F::Close, N::NoSpeech, S::Untouched, R::None, false, false},
      {C, Text, Mode::Disabled, W, F::WorkspaceTranscript, N::None, S::Untouched, R::None, true, false},
      {C, Blank, Mode::Disabled, W, F::HideOnly, N::NoSpeech, S::Untouched, R::None, false, true},
      {C, ServiceFailed, Mode::Disabled, T, F::CloseUnavailable, N::ServiceFailed, S::Untouched, R::None, false, false},
      {C, ServiceFailed, Mode::Disabled, W, F::CloseUnavailable, N::ServiceFailed, S::Untouched, R::None, false, true},
      // A live session: what streaming inserted is shown, the rest pasted or copied.
      {V, Inserted, Mode::Disabled, T, F::ShowOutcome, N::None, S::Untouched, R::None, true, false},
      {V, Text, Mode::Disabled, T, F::PasteRest, N::None, S::Untouched, R::None, true, false},
      {V, CopyOnly, Mode::Disabled, T, F::CopyRest, N::None, S::Untouched, R::None, true, false},
      {V, Empty, Mode::Disabled, T, F::Close, N::NoSpeech, S::Untouched, R::None, false, false},
      {V, Interrupted, Mode::Disabled, T, F::CloseUnavailable, N::Interrupted, S::Untouched, R::None, true, false},
      {V, Interrupted, Mode::Disabled, W, F::CloseUnavailable, N::Interrupted, S::Untouched, R::None, true, true},
      {V, ServiceFailed, Mode::Disabled, T, F::CloseUnavailable, N::CloudFailed, S::Untouched, R::None, false, false},
  });
  // The cloud never touches local streaming, and the last note is kept before a live delivery.
  for (auto result : {Text, Blank, Empty, ServiceFailed}) {
    // For a clip the streaming mode must make no difference, so a RealTime key has to give the
    // same ending as a Disabled one.
    EXPECT_EQ(ending_for(C, result, Mode::RealTime, T), ending_for(C, result, Mode::Disabled, T));
    EXPECT_FALSE(ending_for(C, result, Mode::Disabled, T).remember);
  }
  for (auto result : {Inserted, Text, CopyOnly, Interrupted})
    EXPECT_TRUE(ending_for(V, result, Mode::Disabled, T).remember);
}

// Walks 3 routes, 5 results, 3 modes and 3 windows, which is 135 keys. Many of them are absent
// from the tables, such as a cloud clip with NoAudio, so `ending_for` has to give a harmless
// finish for combinations nobody listed.
TEST(DictationEnding, NoTextIsEverPastedWithoutAText) {
  // Whatever the key, a paste needs a result with text in it.
  for (auto route : {Route::Local, Route::Cloud, Route::CloudLive}) {
    for (auto result : {Empty, Incomplete, Failed, NoAudio, ServiceFailed}) {
      for (auto mode : {Mode::Disabled, Mode::RealTime, Mode::Accumulating}) {
        for (auto window : {W, T, P}) {
          // These five finishes deliver text. Recovery stays allowed, because Incomplete ends in
          // it on the local route.
          const auto finish = ending_for(route, result, mode, window).finish;
          EXPECT_NE(finish, F::FormatAndPaste);
          EXPECT_NE(finish, F::Paste);
          EXPECT_NE(finish, F::PasteRest);
          EXPECT_NE(finish, F::NotePage);
          EXPECT_NE(finish, F::WorkspaceTranscript);
        }
      }
    }
  }
}

// Gives these tests their own suite name while each of them still gets a fresh `DictationTest`
// set-up.
class DictationEndingRun : public DictationTest {};

TEST_F(DictationEndingRun, ARealTimeEndingWithoutAReportTellsTheUserBeforeClosing) {
  // Real-time streaming that reported nothing is cancelled; the user still learns why.
  struct RunCase {
    ResultKind result;
    std::string text;
    std::string notice;
  };
  // For Failed, the text field carries the internal error. The expected notice does not contain
  // it, so the row also shows that the raw error stays away from the user.
  const RunCase cases[] = {
      {Failed, "Recording session is no longer available",
       "Couldn\u2019t transcribe this recording. Check your recording model and microphone in Settings."},
      {Empty, "", "No speech was detected. Check your microphone and try again."},
  };
  for (const auto& c : cases) {
    (void)indicators->calls.take();
    // Each case needs an operation of its own, because the ending closes the one it is given.
    auto context = begin_operation();
    end_dictation(sim.app(), "transcribe", context, session, {Route::Local, c.result, c.text, Mode::RealTime});
    // The log accepts an error only while its operation is current. Finding the notice here
    // therefore proves that it was reported before the operation was completed, and comparing the
    // whole list proves that it was reported once.
    EXPECT_EQ(indicators->errors(), std::vector<std::string>{c.notice}) << c.notice;
    auto calls = indicators->calls.all();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:unavailable"), calls.end()) << c.notice;
    EXPECT_FALSE(session->current_operation().has_value()) << c.notice;
  }
}

TEST_F(DictationEndingRun, AnEndingOfAnOperationNoLongerCurrentDoesNothing) {
  auto context = begin_operation();
  session->complete_operation(context);
  // A second operation is started so that a late ending has something it could wrongly close.
  auto next = begin_operation();
  (void)indicators->calls.take();
  // Each result is tried with both bindings and with a local and a cloud route, so the check for a
  // stale operation must come before any of these paths branch.
  for (auto result : {Text, Empty, Failed, NoAudio, Incomplete}) {
    end_dictation(sim.app(), "transcribe", context, session, {Route::Local, result, "words", Mode::Disabled});
    end_dictation(sim.app(), "workspace", context, session, {Route::Cloud, result, "words", Mode::Disabled});
  }
  // The shell is drained before the log is read; otherwise an indicator call still queued there
  // would be missed and the empty log would prove little.
  ASSERT_TRUE(sim.shell().drain());
  EXPECT_TRUE(indicators->calls.all().empty());
  EXPECT_EQ(session->current_operation(), next);
}

}  // namespace
}  // namespace qh::test
