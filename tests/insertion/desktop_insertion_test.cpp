// Insertion on a real X desktop: a private Xvfb, a private session bus with the accessibility bus,
// small GTK windows with labelled entries, and the program's desktop facilities (GTK clipboard,
// XTest keyboard, AT-SPI). The paste goes through the real clipboard and keystroke, and the result
// is read back through AT-SPI.
#include <gtest/gtest.h>

#include <algorithm>

#include "insertion/desktop_session.hpp"
#include "platform/clipboard.hpp"

using namespace std::chrono_literals;

namespace qh {
namespace {

using test::AccessibleDesktopSession;
using test::capture;
using test::eventually;
using test::field_text;
using test::focus_field;
using test::with_program;

OperationContext begin(UserSession& session) {
  if (!session.get_current_user()) {
    auto ticket = session.begin_auth_transition();
    (void)session.set_user(*ticket, "user-1");
  }
  return *session.begin_recording_operation(false);
}

TEST(DesktopInsertion, PasteIsVerifiedThroughTheEntrysText) {
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const auto chart = d.open_window("Chart - Doe, Jane");
  ASSERT_NE(chart, 0u);
  with_program([&](const AppHandle& app, UserSession& session) {
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    auto field = focus_field(desktop, chart);
    ASSERT_TRUE(field);
    auto context = begin(session);
    // The first answers of a freshly started application can be slow: try the capture until it holds.
    ASSERT_TRUE(eventually(
        [&] { return app.state<UiaWorker>()->capture_paste_target(context.operation_id, true, false).has_value(); },
        90s));
    const std::string sentence = "Patient reports mild headache since Tuesday.";
    auto outcome =
        app.run_on_main([&] { return clipboard::paste_text_into_target(sentence, app, session, context, false); }, 90s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, InsertionOutcome::PastedVerified) << (*outcome ? "" : outcome->error());
    // The entry's text, read back through AT-SPI, holds the sentence.
    EXPECT_EQ(field_text(*field), sentence);
  });
}

// A GTK entry that already holds text keeps it: the dictation goes after it with the caret behind
// it, both when the entry kept the focus and when it is given the focus back (which selects an
// entry's whole text).
TEST(DesktopInsertion, DictationGoesAfterTheTextAlreadyInTheEntry) {
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const std::string greeting = "Dear Dr. Smith, ";
  const auto letter = d.open_window("Letter - Doe, Jane", {}, {"QH_ENTRY_TEXT=" + greeting});
  const auto other = d.open_window("Chart - Roe, Richard");
  ASSERT_NE(letter, 0u);
  ASSERT_NE(other, 0u);
  with_program([&](const AppHandle& app, UserSession& session) {
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    auto field = focus_field(desktop, letter);
    ASSERT_TRUE(field);
    ASSERT_EQ(field_text(*field), greeting);
    std::string expected = greeting;
    for (const bool look_elsewhere : {false, true}) {
      auto context = begin(session);
      ASSERT_TRUE(eventually(
          [&] { return app.state<UiaWorker>()->capture_paste_target(context.operation_id, true, false).has_value(); },
          90s));
      if (look_elsewhere) {
        ASSERT_TRUE(focus_field(desktop, other));
      }
      const std::string sentence = look_elsewhere ? " She is well." : "Thank you for seeing her.";
      auto outcome = app.run_on_main(
          [&] { return clipboard::paste_text_into_target(sentence, app, session, context, false); }, 90s);
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, InsertionOutcome::PastedVerified) << "look elsewhere: " << look_elsewhere;
      session.complete_operation(context);
      expected += sentence;
      EXPECT_EQ(field_text(*field), expected);
      if (!look_elsewhere) {
        // The caret is behind the dictated text, nothing selected.
        const std::size_t end = expected.size();
        EXPECT_EQ(field->selection_range(), (platform::TextRange{end, end}));
      }
    }
  });
}

// An EMR push that appends keeps the entry's text, also on the clipboard path.
TEST(DesktopInsertion, EmrPushThatAppendsKeepsTheEntrysText) {
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const auto chart = d.open_window("Chart - Doe, Jane", {"Allergies"}, {"QH_ENTRY_TEXT=NKDA"});
  ASSERT_NE(chart, 0u);
  with_program([&](const AppHandle& app, UserSession&) {
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    auto field = focus_field(desktop, chart);
    ASSERT_TRUE(field);
    auto bridge = app.state<EmrBridge>();
    auto snap = bridge->capture_snapshot("user-1");
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_EQ(snap->fields.size(), 1u);
    EXPECT_EQ(snap->fields[0].current_value, "NKDA");
    // Formatted text always takes the clipboard path.
    auto summary = bridge->push_fields(app, "user-1", snap->snapshot_id, "Chart - Doe, Jane",
                                       {{snap->fields[0].id, "Penicillin", true, false}});
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_EQ(summary->results.size(), 1u);
    EXPECT_EQ(summary->results[0].status, "pasted") << to_json(*summary).dump();
    EXPECT_EQ(summary->results[0].method, "clipboard_paste");
    std::optional<std::string> text;
    eventually(
        [&] {
          text = field_text(*field);
          return text != "NKDA";
        },
        30s);
    // The X clipboard hands the line break over as a line feed.
    EXPECT_EQ(text, "NKDA\nPenicillin");
  });
}

TEST(DesktopInsertion, WrongWindowGetsNothingAndTheTextWaitsOnTheClipboard) {
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const auto chart_a = d.open_window("Chart - Doe, Jane");
  const auto chart_b = d.open_window("Chart - Roe, Richard");
  ASSERT_NE(chart_a, 0u);
  ASSERT_NE(chart_b, 0u);
  with_program([&](const AppHandle& app, UserSession& session) {
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    auto field_a = focus_field(desktop, chart_a);
    ASSERT_TRUE(field_a);
    auto context = begin(session);
    // The first answers of a freshly started application can be slow: try the capture until it holds.
    ASSERT_TRUE(eventually(
        [&] { return app.state<UiaWorker>()->capture_paste_target(context.operation_id, true, false).has_value(); },
        90s));
    // The user moves to another chart and the captured one is closed.
    auto field_b = focus_field(desktop, chart_b);
    ASSERT_TRUE(field_b);
    d.close_window(0);
    auto outcome = app.run_on_main(
        [&] { return clipboard::paste_text_into_target("Follow up in two weeks.", app, session, context, false); },
        90s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, InsertionOutcome::ClipboardReady);
    EXPECT_EQ(field_text(*field_b), "");
    auto held = app.state<platform::Clipboard>()->read_text();
    EXPECT_EQ(held.value_or(std::nullopt), "Follow up in two weeks.");
  });
}

// One scan reads the whole window well inside its limits: twenty scans in a row, none retried,
// each list every labelled entry and the chart's text.
TEST(DesktopInsertion, EmrScanListsEveryLabelledEntryEveryTimeAndPushFillsOne) {
  AccessibleDesktopSession d;
  ASSERT_TRUE(d.ready()) << capture("cat " + (d.home / "a11y.log").string());
  const std::vector<std::string> labels = {"Chief complaint", "History", "Allergies", "Plan"};
  const auto chart = d.open_window("Chart - Doe, Jane", labels);
  ASSERT_NE(chart, 0u);
  auto sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  with_program([&](const AppHandle& app, UserSession&) {
    auto& desktop = *app.state<platform::AccessibleDesktop>();
    ASSERT_TRUE(focus_field(desktop, chart));
    auto bridge = app.state<EmrBridge>();
    std::string plan;
    std::string snapshot_id;
    for (int i = 0; i < 20; ++i) {
      auto snap = bridge->capture_snapshot("user-1");
      ASSERT_TRUE(snap) << "scan " << i << ": " << snap.error();
      EXPECT_EQ(snap->window_title, "Chart - Doe, Jane");
      EXPECT_EQ(snap->app_name, "qh_entry_window");
      std::vector<std::string> found;
      for (const auto& f : snap->fields) {
        found.push_back(f.label);
        if (f.label == "Plan") plan = f.id;
      }
      std::sort(found.begin(), found.end());
      ASSERT_EQ(found, sorted) << "scan " << i;
      for (const auto& label : labels) {
        EXPECT_NE(snap->visible_text.find(label), std::string::npos) << "scan " << i << ": " << snap->visible_text;
      }
      snapshot_id = snap->snapshot_id;
    }

    auto summary =
        bridge->push_fields(app, "user-1", snapshot_id, "Chart - Doe, Jane", {{plan, "**Rest** and fluids"}});
    ASSERT_TRUE(summary) << summary.error();
    // The entry takes the value directly; when the application refuses it, the push falls back
    // to the clipboard paste. Either way the entry is filled once.
    const auto filled = R"({"filledCount":1,"failedCount":0,"abortedReason":null,"results":[{"fieldId":")" + plan +
                        R"(","label":"Plan","status":"filled","method":"uia_value","error":null}]})";
    const auto pasted = R"({"filledCount":1,"failedCount":0,"abortedReason":null,"results":[{"fieldId":")" + plan +
                        R"(","label":"Plan","status":"pasted","method":"clipboard_paste","error":null}]})";
    const auto answer = to_json(*summary).dump();
    EXPECT_TRUE(answer == filled || answer == pasted) << answer;
    auto rescan = bridge->capture_snapshot("user-1");
    ASSERT_TRUE(rescan) << rescan.error();
    ASSERT_EQ(rescan->fields.size(), labels.size());
    for (const auto& f : rescan->fields) {
      if (f.label == "Plan") {
        EXPECT_EQ(f.current_value, "Rest and fluids");
      }
    }
  });
}

}  // namespace
}  // namespace qh
