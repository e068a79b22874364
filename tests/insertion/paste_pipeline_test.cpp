// The paste pipelines on the scripted desktop: outcomes, notices, the target's life, the clipboard
// documents and the keystrokes.
#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "sim_insertion.hpp"

namespace qh {
namespace {

using platform::sim::SimElementSpec;
using platform::sim::SimWindowSpec;
using test::SimInsertion;

// The process id given to the editor under test. The restart and session rows act on the process
// by this id, and the tests that open a second window use 600, so that disturbing one process
// leaves the other alone.
constexpr std::uint32_t kEditor = 500;

// Pins the offsets as byte counts from the start of the document. The header lines take 13 + 22 +
// 20 + 26 + 24 = 105 bytes, so the HTML starts at 105; the opening tags and start marker add 32,
// which puts the fragment at 137. Nine bytes of "<b>hi</b>" end it at 146, and the 32 bytes of end
// marker and closing tags end the document at 178. The ten-digit zero padding keeps the header at
// 105 bytes whatever the numbers are.
TEST(HtmlClipboardDocument, HeaderOffsetsAndMarkers) {
  const std::string doc = platform::html_clipboard_document("<b>hi</b>");
  EXPECT_EQ(doc,
            "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000178\r\nStartFragment:0000000137\r\n"
            "EndFragment:0000000146\r\n<html><body><!--StartFragment--><b>hi</b><!--EndFragment--></body></html>");
  // Cutting the document at its own offsets checks that they point at the right bytes, apart from
  // the literal comparison above.
  EXPECT_EQ(doc.substr(105, 6), "<html>");
  EXPECT_EQ(doc.substr(137, 9), "<b>hi</b>");

  // With no fragment, start and end are both 137 and the document shrinks by the nine bytes to
  // 169. The markers and the header are still written.
  const std::string empty = platform::html_clipboard_document("");
  EXPECT_EQ(empty.size(), 169u);
  EXPECT_NE(empty.find("EndHTML:0000000169"), std::string::npos);
  EXPECT_NE(empty.find("StartFragment:0000000137\r\nEndFragment:0000000137"), std::string::npos);
  // UTF-8 bytes are counted: "é" is two.
  EXPECT_NE(platform::html_clipboard_document("\u00e9").find("EndFragment:0000000139"), std::string::npos);
}

// The comparison is exact unless the last argument is true, which lets the clipboard's text end in
// extra NUL bytes. An empty optional counts as a mismatch and gives false, while a failed read is
// an error: its text is a fixed message for the user, not the "busy" of the clipboard.
TEST(VerifyClipboardText, TrailingNulsOnlyWhenAsked) {
  using clipboard::verify_clipboard_text;
  // The explicit length 5 keeps both NULs; without it the string would stop at the first one, hold
  // just "rtf", and the strict check below would pass.
  const std::string with_nul("rtf\0\0", 5);
  EXPECT_TRUE(verify_clipboard_text("rtf", std::optional<std::string>(with_nul), true));
  EXPECT_FALSE(verify_clipboard_text("rtf", std::optional<std::string>(with_nul), false));
  EXPECT_FALSE(verify_clipboard_text("abc", std::optional<std::string>("abd"), false));
  EXPECT_FALSE(verify_clipboard_text("abc", std::optional<std::string>(), false));
  auto failed = verify_clipboard_text("abc", Result<std::optional<std::string>>(Err("busy")), false);
  EXPECT_EQ(failed.error(), "Couldn't verify text on the clipboard. Try Copy again.");
}

// One row of the plain pipeline's outcome table.
struct Case {
  // Becomes the name of the generated test, so it has to be unique in the table and made of
  // letters, digits and underscores.
  std::string name;
  std::function<void(SimInsertion&, SimInsertion::Editor&)> after_capture;  // scripted between start and paste
  // Handed to the capture as its last argument. The row that sets it has a field without a
  // readable value and expects the paste to count as sent but unverified.
  bool lenient = false;
  SimElementSpec field;
  std::string image = "/usr/bin/editor";
  // Holds an error for the row where the clipboard can't be written; the test then compares only
  // whether there is an outcome, not the error's text.
  Result<InsertionOutcome> outcome;
  // The exact list, in order: an empty one means that the user must see no notice.
  std::vector<std::string> notices;
  bool pasted;  // the text reached the field
};

// Empty on purpose: each test builds its own desktop, so no state passes from one row to the next.
class PlainPipeline : public testing::TestWithParam<Case> {};

// Runs one row: capture the target, let the row disturb the desktop, then paste. The disturbance
// has to come after the capture, because the rows are about a target that was good when the
// dictation started and has changed by the time of the paste.
TEST_P(PlainPipeline, OutcomeNoticeAndField) {
  const auto& c = GetParam();
  SimInsertion s;
  auto editor = s.editor(kEditor, "Chart", "Hx: ", c.field, c.image);
  auto context = s.begin();
  // The result isn't asserted, since the password row expects that no target is captured and that
  // the paste then reports it.
  s.worker->capture_paste_target(context.operation_id, true, c.lenient);
  if (c.after_capture) c.after_capture(s, editor);
  // The paste is run through on_main, and the last argument is keep_target: false makes this the
  // only paste for the target.
  auto result =
      s.on_main([&] { return clipboard::paste_text_into_target("asthma", s.app(), *s.session, context, false); });
  // Has to stop the test on a mismatch, because the line after it dereferences both results. The
  // error text is added only when there is one.
  ASSERT_EQ(result.has_value(), c.outcome.has_value()) << (result ? "" : result.error());
  if (result) {
    EXPECT_EQ(*result, *c.outcome);
  }
  EXPECT_EQ(s.feedback->notices(), c.notices);
  // The field starts with "Hx: " and its caret is at the end, so a paste that arrives gives "Hx:
  // asthma". Any other outcome must leave the user's text as it was.
  EXPECT_EQ(s.desktop->value_of(editor.field), c.pasted ? "Hx: asthma" : "Hx: ");
  // Skipped for the row with the failed clipboard write, where there is no text on the clipboard
  // to expect.
  if (c.outcome) {
    // The text waits on the clipboard whatever happened.
    EXPECT_EQ(s.clipboard->content().text, "asthma");
    EXPECT_FALSE(s.worker->current_target_token()) << "the plain pipeline without keep_target finishes the target";
  }
}

// Shared by two rows: the shortcut can't be sent, or it is sent and the field's value stays the
// same. The user gets the same notice for both.
const std::vector<std::string> kNotConfirmedNotice{std::string(clipboard::kNotConfirmed)};

// Each row after the first spoils one thing. The rows fall into groups by notice: no target was
// captured, the captured target can't be used any more (closed, restarted, moved to another
// session, refusing focus, locked screen), or the paste couldn't be confirmed. In all of these the
// outcome is ClipboardReady rather than an error, because the user can still paste by hand. Only a
// clipboard that can't be written is an error, as nothing is then left to paste.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainPipeline,
    testing::Values(Case{"Verified", nullptr, false, {}, "/usr/bin/editor", InsertionOutcome::PastedVerified, {}, true},
                    Case{"LenientWithoutValueIsSentUnverified",
                         nullptr,
                         true,
                         SimElementSpec{.has_value = false},
                         "C:/Program Files/Citrix/ICA Client/wfica32.exe",
                         InsertionOutcome::PasteSentUnverified,
                         {},
                         false},
                    Case{"NothingCapturedOnAPasswordField",
                         nullptr,
                         false,
                         SimElementSpec{.password = true},
                         "/usr/bin/editor",
                         InsertionOutcome::ClipboardReady,
                         {std::string(clipboard::kNoTarget)},
                         false},
                    Case{"WindowClosed",
                         [](SimInsertion& s, auto& e) { s.desktop->close_window(e.window); },
                         false,
                         {},
                         "/usr/bin/editor",
                         InsertionOutcome::ClipboardReady,
                         {std::string(clipboard::kTargetUnavailable)},
                         false},
                    Case{"ProcessRestartedUnderTheSameId",
                         [](SimInsertion& s, auto&) { s.desktop->restart_process(kEditor); },
                         false,
                         {},
                         "/usr/bin/editor",
                         InsertionOutcome::ClipboardReady,
                         {std::string(clipboard::kTargetUnavailable)},
                         false},
                    Case{"ProcessMovedToAnotherSession",
                         [](SimInsertion& s, auto&) { s.desktop->move_process_to_session(kEditor, 7); },
                         false,
                         {},
                         "/usr/bin/editor",
                         InsertionOutcome::ClipboardReady,
                         {std::string(clipboard::kTargetUnavailable)},
                         false},
                    // The focus has to be given back (a field that kept it is pasted into as it is).
                    Case{"FieldRefusesFocus",
                         [](SimInsertion& s, auto&) { s.editor(600, "Mail"); },
                         false,
                         SimElementSpec{.refuses_focus = true},
                         "/usr/bin/editor",
                         InsertionOutcome::ClipboardReady,
                         {std::string(clipboard::kTargetUnavailable)},
                         false},
                    Case{"LockScreen",
                         [](SimInsertion& s, auto&) { s.desktop->set_input_desktop_available(false); },
                         false,
                         {},
                         "/usr/bin/editor",
                         InsertionOutcome::ClipboardReady,
                         {std::string(clipboard::kTargetUnavailable)},
                         false},
                    Case{"KeystrokeFails",
                         [](SimInsertion& s, auto&) { s.keyboard->fail_all("no input"); },
                         false,
                         {},
                         "/usr/bin/editor",
                         InsertionOutcome::ClipboardReady,
                         kNotConfirmedNotice,
                         false},
                    Case{"PasteChangesNothing",
                         [](SimInsertion& s, auto&) { s.keyboard->set_sink({}); },
                         false,
                         {},
                         "/usr/bin/editor",
                         InsertionOutcome::ClipboardReady,
                         kNotConfirmedNotice,
                         false},
                    Case{"ClipboardCannotBeWritten",
                         [](SimInsertion& s, auto&) { s.clipboard->fail_writes("busy"); },
                         false,
                         {},
                         "/usr/bin/editor",
                         Err("Couldn't prepare text for insertion. Try Copy again."),
                         {},
                         false}),
    [](const auto& info) { return info.param.name; });

// A plain TEST can share the name PlainPipeline with the table because the table's tests are
// registered under "Table/PlainPipeline", so the two don't clash over their fixture class. The
// target here is both minimised and without the focus, and neither may count as unavailable: the
// window is brought back, pasted into, and the focus returned.
TEST(PlainPipeline, MinimisedAndCoveredTargetIsRestoredAndPastedInto) {
  SimInsertion s;
  auto editor = s.editor(kEditor, "Chart");
  auto context = s.begin();
  s.worker->capture_paste_target(context.operation_id, true, false);
  s.desktop->set_minimized(editor.window, true);
  // Opened after the capture, so it takes the focus. Its "draft" would change if the shortcut were
  // sent before the target had the focus again.
  auto other = s.editor(600, "Mail", "draft");
  auto result =
      s.on_main([&] { return clipboard::paste_text_into_target("BP 120/80", s.app(), *s.session, context, false); });
  EXPECT_EQ(result, InsertionOutcome::PastedVerified);
  EXPECT_EQ(s.desktop->value_of(editor.field), "BP 120/80");
  EXPECT_EQ(s.desktop->value_of(other.field), "draft");
  // The previous focus comes back after the paste.
  EXPECT_EQ(s.desktop->focused(), other.field);
}

// A field that already holds text: the dictation goes where the caret was and the user's text
// stays, whether the field kept the focus or had to be given it back (an entry selects its whole
// text when it is given the focus).
struct ExistingTextCase {
  // Used as the test's name, as in the table above.
  std::string name;
  // Offsets of start and end; equal numbers are a bare caret. Without a value the rows expect the
  // text to go in at the end of the field.
  std::optional<std::pair<std::size_t, std::size_t>> selection;  // the user's, before the dictation
  // Opens a second window after the capture, which forces the pipeline to give the field its focus
  // back and so triggers the select-all.
  bool user_looks_elsewhere;
  // Makes the field ignore attempts to set its selection, so the select-all can't be undone before
  // the paste.
  bool refuses_selection;
  InsertionOutcome outcome;
  std::string value;
  // Left empty where the focus goes back to the other window, and also in the row with a selected
  // word; the caret is then not checked.
  std::optional<std::pair<std::size_t, std::size_t>> caret_after;  // when the field keeps the focus
};

// Has no members, for the same reason as PlainPipeline.
class ExistingText : public testing::TestWithParam<ExistingTextCase> {};

// The danger is the select-all on focus: a paste sent at that moment would replace all 16
// characters of the letter. The pipeline has to put the user's selection back first, and if it
// can't, it must not paste at all.
TEST_P(ExistingText, StaysAndTheDictationGoesToTheCaret) {
  const auto& c = GetParam();
  SimInsertion s;
  // The select-all is on for every row, including those where the field keeps the focus, so that
  // focusing a field needlessly would show up as well.
  auto editor = s.editor(kEditor, "Letter", "Dear Dr. Smith, ",
                         SimElementSpec{.has_text = true,
                                        .selection = c.selection,
                                        .selects_all_on_focus = true,
                                        .refuses_selection = c.refuses_selection});
  auto context = s.begin();
  // Asserted here, unlike in the table above: every row needs a target, and without one the
  // outcome would say nothing about the caret.
  ASSERT_TRUE(s.worker->capture_paste_target(context.operation_id, true, false));
  if (c.user_looks_elsewhere) s.editor(600, "Mail", "draft");
  auto result =
      s.on_main([&] { return clipboard::paste_text_into_target("thank you", s.app(), *s.session, context, false); });
  EXPECT_EQ(result, c.outcome);
  EXPECT_EQ(s.desktop->value_of(editor.field), c.value);
  // Checks that the caret sits right behind the inserted text, so that the user can go on typing
  // there.
  if (c.caret_after) {
    EXPECT_EQ(s.desktop->focused(), editor.field);
    EXPECT_EQ(s.desktop->selection_of(editor.field), c.caret_after) << "the whole field is not left selected";
  }
}

// "Dear Dr. Smith, " is 16 characters and "thank you" is 9. At the end the caret lands on 16 + 9 =
// 25; from a caret at 5 it lands on 14. The selection 9 to 14 is the word "Smith", which the paste
// replaces as it would for a paste by hand: a selection the user made is meant to be overwritten,
// one made by the focus change is not.
INSTANTIATE_TEST_SUITE_P(
    Table, ExistingText,
    testing::Values(ExistingTextCase{"FocusedAtTheEnd", std::nullopt, false, false, InsertionOutcome::PastedVerified,
                                     "Dear Dr. Smith, thank you", std::pair<std::size_t, std::size_t>{25, 25}},
                    ExistingTextCase{"FocusedWithACaretInside", std::pair<std::size_t, std::size_t>{5, 5}, false, false,
                                     InsertionOutcome::PastedVerified, "Dear thank youDr. Smith, ",
                                     std::pair<std::size_t, std::size_t>{14, 14}},
                    ExistingTextCase{"FocusedWithAWordSelected", std::pair<std::size_t, std::size_t>{9, 14}, false,
                                     false, InsertionOutcome::PastedVerified, "Dear Dr. thank you, ", std::nullopt},
                    ExistingTextCase{"FocusGivenBackAtTheEnd", std::nullopt, true, false,
                                     InsertionOutcome::PastedVerified, "Dear Dr. Smith, thank you", std::nullopt},
                    ExistingTextCase{"FocusGivenBackWithACaretInside", std::pair<std::size_t, std::size_t>{5, 5}, true,
                                     false, InsertionOutcome::PastedVerified, "Dear thank youDr. Smith, ",
                                     std::nullopt},
                    // The entry keeps everything selected: nothing is pasted over it, the text waits on the clipboard.
                    ExistingTextCase{"FocusGivenBackToAnEntryThatKeepsAllSelected", std::nullopt, true, true,
                                     InsertionOutcome::ClipboardReady, "Dear Dr. Smith, ", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The position must move on with each chunk. "First. " goes in at 16 and leaves the caret at 23,
// where "Second." belongs. Restoring the caret of the capture instead would put the second chunk
// at 16, in front of the first.
TEST(ExistingText, ChunksFollowOneAnotherAfterTheUsersText) {
  SimInsertion s;
  auto editor =
      s.editor(kEditor, "Letter", "Dear Dr. Smith, ", SimElementSpec{.has_text = true, .selects_all_on_focus = true});
  auto context = s.begin();
  ASSERT_TRUE(s.worker->capture_paste_target(context.operation_id, true, false));
  // keep_target is true, so the target outlives the verified paste and the second chunk needs no
  // new capture.
  EXPECT_EQ(s.on_main([&] { return clipboard::paste_text_into_target("First. ", s.app(), *s.session, context, true); }),
            InsertionOutcome::PastedVerified);
  // The new window takes the focus away, so the second chunk goes through the select-all and the
  // restored caret, which the first one did not.
  s.editor(600, "Mail");  // the user looks elsewhere between chunks
  EXPECT_EQ(s.on_main([&] { return clipboard::paste_text_into_target("Second.", s.app(), *s.session, context, true); }),
            InsertionOutcome::PastedVerified);
  EXPECT_EQ(s.desktop->value_of(editor.field), "Dear Dr. Smith, First. Second.");
}

// The context has to be checked before the clipboard is written. A late result of a finished
// operation would otherwise overwrite what the user has copied since.
TEST(PlainPipeline, StaleContextLeavesTheClipboardAlone) {
  SimInsertion s;
  s.editor(kEditor, "Chart");
  auto context = s.begin();
  s.clipboard->write_text("user's own text");
  // Ends the operation while the test still holds its context, which is what makes the context
  // stale.
  s.session->complete_operation(context);
  auto result =
      s.on_main([&] { return clipboard::paste_text_into_target("dictated", s.app(), *s.session, context, false); });
  EXPECT_EQ(result.error(), "Operation context is stale");
  EXPECT_EQ(s.clipboard->content().text, "user's own text");
}

// Two ways to have no target, each with its own notice: no paste-target worker at all, and a
// worker that was told not to capture. Both still end with ClipboardReady.
TEST(PlainPipeline, NoWorkerAndNoTargetNotices) {
  // The argument false builds the desktop without a worker, so no capture can be made in this
  // half.
  SimInsertion without(false);
  without.editor(kEditor, "Chart");
  auto context = without.begin();
  EXPECT_EQ(without.on_main([&] {
    return clipboard::paste_text_into_target("x", without.app(), *without.session, context, false);
  }),
            InsertionOutcome::ClipboardReady);
  EXPECT_EQ(without.feedback->notices(), std::vector<std::string>{std::string(clipboard::kNoWorker)});

  SimInsertion s;
  s.editor(kEditor, "Chart");
  auto ctx = s.begin();
  // The second argument is false here and true in the tests that expect a target.
  s.worker->capture_paste_target(ctx.operation_id, false, false);
  EXPECT_EQ(s.on_main([&] { return clipboard::paste_text_into_target("x", s.app(), *s.session, ctx, false); }),
            InsertionOutcome::ClipboardReady);
  ASSERT_EQ(s.feedback->notices().size(), 1u);
  // Pins the length of the notice in bytes, so a changed wording usually has to be matched here.
  EXPECT_EQ(s.feedback->notices()[0].size(), 154u);
  // No V may be sent, since the editor has the focus and would take a blind paste. Other keys are
  // not ruled out.
  EXPECT_TRUE(std::none_of(s.keyboard->keys().begin(), s.keyboard->keys().end(),
                           [](auto k) { return k.key == platform::Key::V; }));
}

// With keep_target a verified paste leaves the target in place, so chunks of one dictation reach
// the same field even when the focus moves in between. That holds only as long as each paste is
// confirmed.
TEST(PlainPipeline, KeepTargetPastesChunksIntoTheSameField) {
  SimInsertion s;
  auto editor = s.editor(kEditor, "Chart");
  auto context = s.begin();
  s.worker->capture_paste_target(context.operation_id, true, false);
  EXPECT_EQ(s.on_main([&] { return clipboard::paste_text_into_target("First. ", s.app(), *s.session, context, true); }),
            InsertionOutcome::PastedVerified);
  // The counterpart of the check in the table, where keep_target is false and the token is gone
  // after the paste.
  EXPECT_TRUE(s.worker->current_target_token());
  s.editor(600, "Mail");  // the user looks elsewhere between chunks
  EXPECT_EQ(s.on_main([&] { return clipboard::paste_text_into_target("Second.", s.app(), *s.session, context, true); }),
            InsertionOutcome::PastedVerified);
  EXPECT_EQ(s.desktop->value_of(editor.field), "First. Second.");
  // A paste that leaves the value as it was is not confirmed, and the target is finished.
  s.keyboard->set_sink({});
  // keep_target is still true, yet the target is dropped: after an unconfirmed chunk it's unknown
  // what the field holds, so later chunks must not follow.
  EXPECT_EQ(s.on_main([&] { return clipboard::paste_text_into_target("Third.", s.app(), *s.session, context, true); }),
            InsertionOutcome::ClipboardReady);
  EXPECT_FALSE(s.worker->current_target_token());
}

// The rich pipeline takes no keep_target, so even a verified paste ends the target. The simulated
// field takes the plain text, which is why its value is "Plan" and not the markup.
TEST(RichPipeline, VerifiedPasteStillFinishesTheTargetAndTheClipboardHoldsEveryFormat) {
  SimInsertion s;
  auto editor = s.editor(kEditor, "Chart");
  auto context = s.begin();
  s.worker->capture_paste_target(context.operation_id, true, false);
  auto result = s.on_main([&] {
    return clipboard::paste_rich_text_into_target("{\\rtf1 Plan}", "<b>Plan</b>", "Plan", s.app(), *s.session, context);
  });
  EXPECT_EQ(result, InsertionOutcome::PastedVerified);
  EXPECT_EQ(s.desktop->value_of(editor.field), "Plan");
  EXPECT_FALSE(s.worker->current_target_token());
  auto held = s.clipboard->content();
  EXPECT_EQ(held.rtf, "{\\rtf1 Plan}");
  EXPECT_EQ(held.html, "<b>Plan</b>");
  // The clipboard keeps the bare fragment in its content, but a reader of the HTML format gets the
  // document with the offset header around it.
  EXPECT_EQ(*s.clipboard->read(platform::ClipboardFormat::Html), platform::html_clipboard_document("<b>Plan</b>"));
}

// When only the formatted write fails, the plain text is put on the clipboard instead and nothing
// is pasted: the user would otherwise get unformatted text in the field without asking for it. The
// caller learns this from ClipboardReady alone.
TEST(RichPipeline, FormattedClipboardFailureLeavesPlainTextWithoutKeystrokeOrNotice) {
  SimInsertion s;
  auto editor = s.editor(kEditor, "Chart");
  auto context = s.begin();
  s.worker->capture_paste_target(context.operation_id, true, false);
  s.clipboard->fail_formatted_writes(true);
  auto result = s.on_main([&] {
    return clipboard::paste_rich_text_into_target("{\\rtf1 Plan}", "<b>Plan</b>", "Plan", s.app(), *s.session, context);
  });
  EXPECT_EQ(result, InsertionOutcome::ClipboardReady);
  EXPECT_EQ(s.clipboard->content().text, "Plan");
  // A leftover RTF entry would let a paste by hand pick up something else than the plain text.
  EXPECT_FALSE(s.clipboard->content().rtf);
  // Looks at all keys, not just V: the pipeline has to stop before it touches the keyboard.
  EXPECT_TRUE(s.keyboard->keys().empty());
  EXPECT_TRUE(s.feedback->notices().empty());
  EXPECT_EQ(s.desktop->value_of(editor.field), "");
}

// Every keystroke fails, so the error comes from the first step, the modifier. The message puts
// the step in front of the keyboard's own text, here "device gone".
TEST(PasteShortcut, FailureTextsNameTheStep) {
  SimInsertion s;
  s.keyboard->fail_all("device gone");
  EXPECT_EQ(clipboard::send_paste_shortcut(s.app()).error(), "Failed to press modifier key: device gone");
}

// No target is captured: typing goes to the field that has the focus.
TEST(TypeText, LineFeedsBecomeReturnAndEmptyTextDoesNothing) {
  SimInsertion s;
  auto editor = s.editor(kEditor, "Chart");
  auto context = s.begin();
  // Empty text is a success, not an error, and must not send a key.
  EXPECT_TRUE(s.on_main([&] { return clipboard::type_text("", s.app(), *s.session, context); }));
  EXPECT_TRUE(s.keyboard->keys().empty());
  EXPECT_TRUE(s.on_main([&] { return clipboard::type_text("a\nb", s.app(), *s.session, context); }));
  // The line feed isn't among the typed characters; it goes out as a key of its own, which
  // accounts for the two key events. The field's value then shows that it came between "a" and
  // "b".
  EXPECT_EQ(s.keyboard->typed(), "ab");
  ASSERT_EQ(s.keyboard->keys().size(), 2u);
  EXPECT_EQ(s.keyboard->keys()[0].key, platform::Key::Enter);
  EXPECT_EQ(s.desktop->value_of(editor.field), "a\nb");
  // A line feed at the very end must be sent too, with no text after it to carry it along.
  EXPECT_TRUE(s.on_main([&] { return clipboard::type_text("c\n", s.app(), *s.session, context); }));
  EXPECT_EQ(s.desktop->value_of(editor.field), "a\nbc\n");
}

// Typing that fails halfway hands only the part not typed yet to the clipboard paste, so no
// character appears twice.
TEST(TypeText, FallbackPastesOnlyWhatWasNotTyped) {
  // The text has a line feed in it, so what is left has to be worked out across lines and not just
  // within one.
  SimInsertion s;
  auto editor = s.editor(kEditor, "Chart");
  auto context = s.begin();
  // Captured so that the paste which takes over from the typing has a field to go to.
  s.worker->capture_paste_target(context.operation_id, true, false);
  // Six is past the five letters of "Hello" and short of the whole text, so typing stops partway.
  s.keyboard->fail_typing_after(6, "layout changed");
  EXPECT_TRUE(s.on_main([&] { return clipboard::type_text("Hello\nworld", s.app(), *s.session, context); }));
  EXPECT_EQ(s.desktop->value_of(editor.field), "Hello\nworld");
}

// The simple paste goes only to the operation's own field: when the user has moved to another
// window meanwhile, the field is focused again first; without a captured field nothing is pasted.
TEST(PasteViaClipboard, NeverPastesIntoTheWindowTheUserMovedTo) {
  // Two charts with different patients stand for the worst mistake: text of one landing in the
  // other. The first half has a captured field to go back to, the second has none.
  SimInsertion s;
  auto chart_a = s.editor(kEditor, "Chart of patient A");
  auto context = s.begin();
  s.worker->capture_paste_target(context.operation_id, true, false);
  // Takes the focus from chart A, so a shortcut sent without refocusing would end up behind "B: ".
  auto chart_b = s.editor(600, "Chart of patient B", "B: ");
  EXPECT_TRUE(s.on_main([&] { return clipboard::paste_via_clipboard("A's plan", s.app(), *s.session, context); }));
  EXPECT_EQ(s.desktop->value_of(chart_a.field), "A's plan");
  EXPECT_EQ(s.desktop->value_of(chart_b.field), "B: ");

  // From here on the operation has no field, though its context is still current.
  s.worker->release_target_for_operation(context.operation_id);
  // Puts the focus in the wrong chart explicitly, so the refusal doesn't depend on where the first
  // paste left it.
  s.desktop->focus(chart_b.field);
  auto refused = s.on_main([&] { return clipboard::paste_via_clipboard("more of A", s.app(), *s.session, context); });
  ASSERT_FALSE(refused);
  // Only the two ends of the message are fixed; the reason in between is free to change.
  EXPECT_TRUE(refused.error().starts_with("Auto-paste failed: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(" - text copied to clipboard")) << refused.error();
  EXPECT_EQ(s.desktop->value_of(chart_b.field), "B: ");
  // The refusal comes with the text already on the clipboard, as the message promises.
  EXPECT_EQ(s.clipboard->content().text, "more of A");
  EXPECT_FALSE(s.feedback->notices().empty());
}

// Each outcome has its own overlay state, and showing an outcome also lets go of the operation's
// target. All three calls use the same operation, so a call has to show its state even if the
// target is already gone.
TEST(ShowInsertionOutcome, OverlayStateThenTheTargetIsReleased) {
  SimInsertion s;
  s.editor(kEditor, "Chart");
  auto context = s.begin();
  s.worker->capture_paste_target(context.operation_id, true, false);
  s.on_main([&] {
    clipboard::show_insertion_outcome(s.app(), InsertionOutcome::PasteSentUnverified, context.operation_id);
    clipboard::show_insertion_outcome(s.app(), InsertionOutcome::ClipboardReady, context.operation_id);
    clipboard::show_insertion_outcome(s.app(), InsertionOutcome::PastedVerified, context.operation_id);
  });
  EXPECT_EQ(s.feedback->seen(), (std::vector<std::string>{"overlay: sent", "overlay: copied", "overlay: inserted"}));
  EXPECT_FALSE(s.worker->current_target_token());
  // A second release finds nothing and returns false, which confirms that the outcome calls did
  // the releasing.
  EXPECT_FALSE(s.worker->release_target_for_operation(context.operation_id));
}

// Existing windows aren't enough: the answer is false with no window and with two unfocused ones,
// and turns true when one of them gets the focus.
TEST(OwnWindowFocus, AnyOfTheThreeWindows) {
  SimInsertion s;
  EXPECT_FALSE(clipboard::is_own_window_focused(s.app()));
  platform::WindowConfig main{.label = "main"};
  platform::WindowConfig controls{.label = "recording_controls"};
  ASSERT_TRUE(s.sim.shell().create_window(main));
  auto panel = s.sim.shell().create_window(controls);
  ASSERT_TRUE(panel);
  EXPECT_FALSE(clipboard::is_own_window_focused(s.app()));
  (*panel)->set_focus();
  // The focused window is the recording controls, so a check of the main window alone would fail
  // here.
  EXPECT_TRUE(clipboard::is_own_window_focused(s.app()));
}

}  // namespace
}  // namespace qh
