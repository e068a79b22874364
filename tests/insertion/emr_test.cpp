// The EMR bridge on the scripted desktop: choosing the window, the walk and its limits, labels,
// visible text, the snapshot store, the field push and its guards, and the fill records.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "sim_insertion.hpp"

namespace qh {
namespace {

using platform::ControlKind;
using platform::sim::ElementId;
using platform::sim::SimElementSpec;
using platform::sim::SimWindowSpec;
using test::SimInsertion;

// Process ids for the scripted desktop. The chart and Quillharbor itself need different ones,
// because the scan tells its own windows from foreign ones.
constexpr std::uint32_t kEmr = 700;
constexpr std::uint32_t kOwn = 1;

// A plain text element that takes no focus and holds no value, so a scan uses it for visible text
// or as a label but does not list it as a field.
SimElementSpec text(std::string name) {
  return SimElementSpec{.kind = ControlKind::Text, .name = std::move(name), .focusable = false, .has_value = false};
}
// The value defaults to empty, which matters to a push: a field that was empty at scan time is
// overwritten even when the fill asks for an append.
SimElementSpec edit(std::optional<std::string> name = std::nullopt, std::string value = "") {
  return SimElementSpec{.kind = ControlKind::Edit, .name = std::move(name), .value = std::move(value)};
}

// An EMR window behind our own main window.
struct Chart {
  // Gives each test its own desktop, bridge, clipboard and keyboard, so field numbers start at
  // qh_field_0 and no snapshot carries over.
  SimInsertion s;
  platform::WindowId window;
  ElementId root;
  explicit Chart(std::string title = "Chart - Doe, Jane") {
    // The chart is added first and our window is put in the foreground last. A scan therefore has
    // to look past the foreground window, as it does when the user clicks in Quillharbor.
    s.desktop->add_process(kEmr, "C:\\Program Files\\Epicure\\emr.client.exe");
    window = s.desktop->add_window({kEmr, std::move(title)});
    root = s.desktop->root_element(window);
    s.desktop->add_process(kOwn, "/opt/quillharbor/quillharbor");
    s.desktop->set_foreground(s.desktop->add_window({kOwn, "Quillharbor"}));
  }
  // A failed scan is recorded but does not stop the test; the caller then gets an empty snapshot.
  // Tests that index into the fields rely on the scan having found them.
  EmrSnapshot scan() {
    auto snap = s.bridge->capture_snapshot("user-1");
    EXPECT_TRUE(snap) << snap.error();
    return snap.value_or(EmrSnapshot{});
  }
  // A blank title here means the title from the snapshot, so this helper cannot send a blank
  // expected title. The test of that guard calls the bridge directly.
  Result<EmrPushSummary> push(const EmrSnapshot& snap, std::vector<EmrFieldFill> fills, std::string title = "") {
    return s.bridge->push_fields(s.app(), "user-1", snap.snapshot_id, title.empty() ? snap.window_title : title,
                                 std::move(fills));
  }
};

TEST(EmrScan, TakesTheWindowBehindOursAndNamesItsApplication) {
  Chart c;
  auto snap = c.scan();
  // The directory and the .exe ending are dropped, but the dot inside the name stays:
  // emr.client.exe gives emr.client.
  EXPECT_EQ(snap.app_name, "emr.client");
  EXPECT_EQ(snap.window_title, "Chart - Doe, Jane");
  EXPECT_EQ(snap.pid, static_cast<std::int32_t>(kEmr));
  // The textual form of a random UUID has 36 characters in groups of 8-4-4-4-12. Index 14 is the
  // first digit of the third group (8 + 1 + 4 + 1) and holds the version, 4.
  EXPECT_EQ(snap.snapshot_id.size(), 36u);
  EXPECT_EQ(snap.snapshot_id[14], '4');
  const std::string dumped = to_json(snap).dump();
  // The keys keep a fixed order and are not sorted; alphabetically, capturedAtMs would come before
  // fields.
  EXPECT_LT(dumped.find("\"fields\""), dumped.find("\"capturedAtMs\""));
  EXPECT_TRUE(dumped.starts_with("{\"snapshotId\""));
}

TEST(EmrScan, SkipsWindowsThatCannotBeTheChart) {
  SimInsertion s;
  s.desktop->add_process(kEmr, "/usr/bin/emr");
  s.desktop->add_process(kOwn, "/opt/quillharbor/quillharbor");
  // Each of these windows belongs to the EMR process, so the process alone does not qualify a
  // window. The first two are ruled out by their window class, the third by its blank title.
  s.desktop->add_window({kEmr, "Desktop", "Progman"});
  s.desktop->add_window({kEmr, "Tray", "Shell_TrayWnd"});
  s.desktop->add_window({kEmr, ""});
  // This window and the next have a title and an ordinary class, so just their trailing flags can
  // rule them out.
  s.desktop->add_window({kEmr, "Palette", "SimWindow", true, false, true});
  s.desktop->add_window({kEmr, "Minimised chart", "SimWindow", true, true});
  s.desktop->set_foreground(s.desktop->add_window({kOwn, "Quillharbor"}));
  EXPECT_EQ(s.bridge->capture_snapshot("user-1").error(), std::string(emr::kNoWindow));

  // The refused windows are still there; one ordinary window is enough for the scan to succeed.
  // Our window is added again so that it is in front of the chart.
  auto chart = s.desktop->add_window({kEmr, "Chart"});
  s.desktop->set_foreground(s.desktop->add_window({kOwn, "Quillharbor"}));
  (void)chart;
  EXPECT_EQ(s.bridge->capture_snapshot("user-1")->window_title, "Chart");
}

TEST(EmrScan, AForeignForegroundWindowIsTakenEvenUntitled) {
  SimInsertion s;
  s.desktop->add_process(kEmr, "/usr/lib/browser/browser-bin");
  // Title and class are checked when searching behind our own window. A foreign window that is
  // already in the foreground is taken as it is.
  s.desktop->set_foreground(s.desktop->add_window({kEmr, "", "AnyClass"}));
  auto snap = s.bridge->capture_snapshot("user-1");
  ASSERT_TRUE(snap) << snap.error();
  // With no title to show, the application name stands in, so the snapshot still has a title to
  // compare when fields are pushed.
  EXPECT_EQ(snap->window_title, "browser-bin");
}

TEST(EmrScan, LabelsFromLabellerNameHelpSiblingTextAndNumber) {
  Chart c;
  auto& d = *c.s.desktop;
  auto labeller = d.add_element(c.root, text("Chief complaint"));
  // This field has no name of its own, so the label can come only from the element it points to.
  d.add_element(c.root, SimElementSpec{.kind = ControlKind::Edit, .labeled_by = labeller});
  // The name is used after trimming: the blanks and the colon go, leaving "Allergies".
  d.add_element(c.root, edit("  Allergies: "));
  // "Edit" merely names the kind of control, so it is passed over in favour of the help text.
  d.add_element(c.root, SimElementSpec{.kind = ControlKind::Edit, .name = "Edit", .help_text = "Medications"});
  d.add_element(c.root, text("Plan"));
  // Another generic name, this time without help text, so the text element just before it supplies
  // "Plan".
  d.add_element(c.root, edit("text area"));
  // A browser's address bar is not part of the chart. It is left out and uses up no number, so
  // Route becomes qh_field_4.
  d.add_element(c.root, edit("Address and search bar"));
  d.add_element(c.root, SimElementSpec{.kind = ControlKind::ComboBox, .name = "Route"});
  auto group = d.add_element(c.root, SimElementSpec{.kind = ControlKind::Other, .has_value = false});
  // A one-character name is no label, and the group has no text before this element. The fallback
  // counts from one while ids count from zero, hence qh_field_5 with the label "Field 6".
  d.add_element(group, SimElementSpec{.kind = ControlKind::Document, .name = "x"});
  auto snap = c.scan();
  std::vector<std::string> got;
  for (const auto& f : snap.fields) got.push_back(f.id + " " + f.label + " " + f.role);
  EXPECT_EQ(got, (std::vector<std::string>{"qh_field_0 Chief complaint Edit", "qh_field_1 Allergies Edit",
                                           "qh_field_2 Medications Edit", "qh_field_3 Plan Edit",
                                           "qh_field_4 Route ComboBox", "qh_field_5 Field 6 Document"}));
  // Fields holds the document at index 5 and a plain edit at index 0; the document is the one
  // marked as multi-line.
  EXPECT_TRUE(snap.fields[5].is_multiline);
  EXPECT_FALSE(snap.fields[0].is_multiline);
}

TEST(EmrScan, FieldsThatCannotBeWrittenAreNotListedAndFortyIsTheLimit) {
  Chart c;
  auto& d = *c.s.desktop;
  d.add_element(c.root, SimElementSpec{.kind = ControlKind::Edit, .name = "Read only", .read_only = true});
  d.add_element(c.root, SimElementSpec{.kind = ControlKind::Edit, .name = "Disabled", .enabled = false});
  d.add_element(c.root, SimElementSpec{.kind = ControlKind::Edit, .name = "Password", .password = true});
  for (int i = 0; i < 45; ++i) {
    const std::string n = std::to_string(i);
    d.add_element(c.root, edit(std::string("Line ").append(n), std::string("v").append(n)));
  }
  auto snap = c.scan();
  ASSERT_EQ(snap.fields.size(), 40u);
  EXPECT_EQ(snap.fields[0].label, "Line 0");
  EXPECT_EQ(snap.fields[39].id, "qh_field_39");
  // The walk goes on for visible text after the fortieth field.
  EXPECT_NE(snap.visible_text.find("v44"), std::string::npos);
}

TEST(EmrScan, DepthAndWidthLimitsCutTheWalkWithoutError) {
  Chart c;
  auto& d = *c.s.desktop;
  // A chain with one child per level below the root. Level 18 is still read and Level 19 is not,
  // so the walk goes 18 levels deep.
  ElementId parent = c.root;
  for (int depth = 1; depth <= 20; ++depth) {
    parent = d.add_element(parent, SimElementSpec{.kind = ControlKind::Text,
                                                  .name = "Level " + std::to_string(depth),
                                                  .focusable = false,
                                                  .has_value = false});
  }
  auto wide = d.add_element(c.root, SimElementSpec{.kind = ControlKind::Other, .has_value = false});
  // The width limit counts the children of one parent: the first 120 of these 125 are read. The
  // whole tree is far below 700 elements, so the element limit plays no part here.
  for (int i = 1; i <= 125; ++i) d.add_element(wide, text("Row " + std::to_string(i)));
  auto snap = c.scan();
  EXPECT_NE(snap.visible_text.find("Level 18"), std::string::npos);
  EXPECT_EQ(snap.visible_text.find("Level 19"), std::string::npos);
  EXPECT_NE(snap.visible_text.find("Row 120"), std::string::npos);
  EXPECT_EQ(snap.visible_text.find("Row 121"), std::string::npos);
}

TEST(EmrScan, ElementLimit) {
  Chart c;
  auto& d = *c.s.desktop;
  // 110 groups of 7 text elements: more than 700 elements in all.
  for (int g = 0; g < 110; ++g) {
    // 110 groups stay below the limit of 120 children per parent, so the element limit is what
    // ends this walk. The groups have no names and add no visible text.
    auto group = d.add_element(c.root, SimElementSpec{.kind = ControlKind::Other, .has_value = false});
    // Numbering the cells across groups makes every text unique; repeated names would be merged
    // and spoil the count.
    for (int i = 0; i < 7; ++i) d.add_element(group, text("Cell " + std::to_string(g * 7 + i)));
  }
  auto snap = c.scan();
  // Pieces are joined by line breaks, so there is one more piece than there are breaks.
  std::size_t pieces = std::count(snap.visible_text.begin(), snap.visible_text.end(), '\n') + 1;
  // The root and the 110 groups come first in the breadth-first walk.
  EXPECT_EQ(pieces, 700u - 111u);
}

TEST(EmrVisibleText, OncePerPieceAnyCaseAndNoSingleCharacters) {
  std::string text;
  std::unordered_map<std::string, bool> taken;
  // Runs of white space become one space before pieces are compared without regard to case, so the
  // second piece equals the first. The spelling that came first is kept.
  for (std::string_view p : {"Blood  pressure\n stable", "BLOOD PRESSURE STABLE", "x", "Plan"}) {
    emr::push_visible_text(text, taken, p);
  }
  EXPECT_EQ(text, "Blood pressure stable\nPlan");
}

// The cap is 16000 bytes, and a cut never splits a character.
TEST(EmrVisibleText, CapCutsOnACharacterBoundary) {
  std::string text;
  std::unordered_map<std::string, bool> taken;
  // Leaves 10 bytes below the cap. The line break takes one, and four accented letters take 8 of
  // the other 9, which gives 15999; a fifth would reach 16001.
  emr::push_visible_text(text, taken, std::string(15990, 'a'));
  std::string accented;
  for (int i = 0; i < 20; ++i) accented += "\u00e9";  // 2 bytes each
  emr::push_visible_text(text, taken, accented);
  EXPECT_LE(text.size(), 16000u);
  EXPECT_EQ(text.size(), 15990u + 1 + 8);
  EXPECT_TRUE(text.ends_with("\u00e9\u00e9\u00e9\u00e9"));
  // One byte is left, too little for a line break and any text, so the piece is dropped without
  // leaving a break at the end.
  emr::push_visible_text(text, taken, "more");
  EXPECT_EQ(text.size(), 15999u);
}

TEST(EmrLabels, TrimAndTruncate) {
  // Blanks, bullets, dashes and colons are removed at both ends, however they are mixed.
  EXPECT_EQ(emr::trim_label_text(" *- Allergies: \u00b7"), "Allergies");
  // The limit counts characters, not bytes: the two characters kept here take three bytes.
  EXPECT_EQ(emr::truncate_chars("\u00e9t\u00e9", 2), "\u00e9t");
  EXPECT_EQ(emr::truncate_chars("ab", 5), "ab");
}

// Here a is the title the caller expects and b the title the window has now.
struct TitleCase {
  std::string a, b;
  bool match;
};

TEST(EmrTitles, MatchTable) {
  const TitleCase cases[] = {
      {"Chart - Doe", "chart  -  DOE", true},
      {"Chart - Doe", "Chart - Doe \u2014 Browser", true},
      {"Chart - Doe", "Chart - Roe", false},
      // A blank expected title does not turn the wrong-chart guard off.
      {"", "Chart - Roe", false},
      {"   ", "Chart - Roe", false},
  };
  // Case and the amount of white space do not matter, and the window may add to the expected
  // title, as a browser does with its name. Blank needs its own rule because an empty string is
  // contained in every title.
  for (const auto& c : cases) EXPECT_EQ(emr::emr_titles_match(c.a, c.b), c.match) << c.a << " | " << c.b;
}

TEST(EmrStore, AFourthScanEvictsTheOldest) {
  Chart c;
  auto first = c.scan();
  c.scan();
  c.scan();
  // The field does not exist, which is no matter here: while the snapshot is stored the push
  // answers with a summary, and an error means the snapshot is gone. Pushing does not renew a
  // snapshot's place, so the next scan still evicts this one.
  EXPECT_TRUE(c.push(first, {{"qh_field_9", "x"}}));
  c.scan();
  EXPECT_EQ(c.push(first, {{"qh_field_9", "x"}}).error(), std::string(emr::kExpired));
}

TEST(EmrPush, ValuePathReplacesOrAppendsAndWritesPlainText) {
  Chart c;
  auto& d = *c.s.desktop;
  auto hx = d.add_element(c.root, edit("History", "Hx: asthma"));
  auto plan = d.add_element(c.root, edit("Plan"));
  auto snap = c.scan();
  // Both fields change after the scan. The blanks added here do not end up in front of the line
  // break when the new text is appended.
  d.set_value_of(hx, "Hx: asthma  ");
  d.set_value_of(plan, "typed later");
  // The two flags are rich text and replace existing. Left out, they are false and true, so a fill
  // with only an id and a value replaces the field's text.
  auto summary = c.push(snap, {{"qh_field_0", "Plan", false, false}, {"qh_field_1", "**Plan:** rest", false, false}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(d.value_of(hx), "Hx: asthma\r\nPlan");
  // Empty at scan time: set to the new text even without replacing.
  EXPECT_EQ(d.value_of(plan), "Plan: rest");
  EXPECT_EQ(summary->filled_count, 2u);
  // The whole record is compared, so key order and the explicit null for a missing error are fixed
  // too.
  EXPECT_EQ(to_json(summary->results[0]).dump(),
            R"({"fieldId":"qh_field_0","label":"History","status":"filled","method":"uia_value","error":null})");

  // The same snapshot serves a second push; a push does not use it up.
  ASSERT_TRUE(c.push(snap, {{"qh_field_0", "Plan"}}));
  EXPECT_EQ(d.value_of(hx), "Plan");
}

TEST(EmrPush, RichTextAndDocumentsGoThroughTheClipboardAndTheUserClipboardComesBack) {
  Chart c;
  auto& d = *c.s.desktop;
  // A document goes through the clipboard even for plain text, while the edit below does so only
  // because its fill asks for rich text.
  auto note = d.add_element(c.root, SimElementSpec{.kind = ControlKind::Document, .name = "Note", .value = "old"});
  auto plan = d.add_element(c.root, edit("Plan"));
  auto snap = c.scan();
  // Three formats are set because pasting replaces the whole clipboard; saving only the text would
  // lose the user's HTML and RTF.
  c.s.clipboard->write({"user text", "<i>user</i>", "{\\rtf1 user}"});
  auto summary = c.push(snap, {{"qh_field_0", "New note"}, {"qh_field_1", "**Rest**", true}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(d.value_of(note), "New note");  // select-all, then paste
  EXPECT_EQ(d.value_of(plan), "Rest");
  EXPECT_EQ(summary->results[0].method, "clipboard_paste");
  EXPECT_EQ(summary->results[1].status, "pasted");
  // Every format the user had is back.
  auto held = c.s.clipboard->content();
  EXPECT_EQ(held.text, "user text");
  EXPECT_EQ(held.html, "<i>user</i>");
  EXPECT_EQ(held.rtf, "{\\rtf1 user}");
}

// The clipboard path appends after the field's text (on a line of its own, as the value path
// does) even where giving the field the focus selects all of it; only replacing selects all.
TEST(EmrPush, ClipboardPathAppendsAfterTheFieldsTextAndReplacesOnlyWhenAsked) {
  struct Row {
    std::string name;
    SimElementSpec field;
    EmrFieldFill fill;
    std::string status;
    std::string value;
  };
  // Focusing this entry selects "NKDA", so a paste straight after the focus would replace it.
  // Appending has to move the caret to the end first.
  const SimElementSpec entry{
      .kind = ControlKind::Edit, .name = "Allergies", .value = "NKDA", .has_text = true, .selects_all_on_focus = true};
  auto refusing = entry;
  // Here the selection cannot be cleared, so a paste would wipe the old text. The push must report
  // failure and leave "NKDA" alone.
  refusing.refuses_selection = true;
  const SimElementSpec note{.kind = ControlKind::Document, .name = "Note", .value = "Hx: asthma  ", .has_text = true};
  for (const auto& row : std::vector<Row>{
           {"EntryAppend", entry, {"qh_field_0", "Penicillin", true, false}, "pasted", "NKDA\r\nPenicillin"},
           {"EntryReplace", entry, {"qh_field_0", "Penicillin", true, true}, "pasted", "Penicillin"},
           {"DocumentAppend",
            note,
            {"qh_field_0", "**Plan:** rest", false, false},
            "pasted",
            "Hx: asthma\r\nPlan: rest"},
           {"EntryThatKeepsAllSelected", refusing, {"qh_field_0", "Penicillin", true, false}, "failed", "NKDA"}}) {
    // A new chart for each row keeps the field at qh_field_0 and the rows independent.
    Chart c;
    auto field = c.s.desktop->add_element(c.root, row.field);
    auto snap = c.scan();
    auto summary = c.push(snap, {row.fill});
    ASSERT_TRUE(summary) << row.name << ": " << summary.error();
    ASSERT_EQ(summary->results.size(), 1u) << row.name;
    EXPECT_EQ(summary->results[0].status, row.status) << row.name;
    // The method is named for the failed row as well: it tells which path was tried, not whether
    // it worked.
    EXPECT_EQ(summary->results[0].method, "clipboard_paste") << row.name;
    EXPECT_EQ(c.s.desktop->value_of(field), row.value) << row.name;
  }
}

TEST(EmrPush, AnEmptyClipboardHoldsTheLastPastedTextAfterwards) {
  Chart c;
  c.s.desktop->add_element(c.root, SimElementSpec{.kind = ControlKind::Document, .name = "Note"});
  auto snap = c.scan();
  auto summary = c.push(snap, {{"qh_field_0", "Note text"}});
  ASSERT_TRUE(summary);
  // There was nothing to put back, so the clipboard is left as the paste set it.
  EXPECT_EQ(c.s.clipboard->content().text, "Note text");
}

// A field that cannot take the focus is reported; nothing is selected or pasted over the field that
// has the focus instead.
TEST(EmrPush, FailedFocusStopsThatField) {
  Chart c;
  auto& d = *c.s.desktop;
  auto stubborn = d.add_element(
      c.root, SimElementSpec{.kind = ControlKind::Document, .name = "Note", .value = "keep", .refuses_focus = true});
  auto other = d.add_element(c.root, edit("Other", "also keep"));
  auto snap = c.scan();
  // The other field has the focus beforehand, so select-all and paste sent without checking would
  // land in it.
  d.focus(other);
  auto summary = c.push(snap, {{"qh_field_0", "overwrite?"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->results[0].status, "failed");
  EXPECT_EQ(summary->results[0].method, "clipboard_paste");
  EXPECT_EQ(d.value_of(stubborn), "keep");
  EXPECT_EQ(d.value_of(other), "also keep");
  // Not a single key was sent, so the push stopped before select-all and not just before the
  // paste.
  EXPECT_TRUE(c.s.keyboard->keys().empty());
}

// The application accepts the focus call but puts the focus on another field: nothing is selected
// or pasted, the field is skipped with the focus error and the next field is tried again.
TEST(EmrPush, FocusThatLandsElsewhereSkipsTheField) {
  Chart c;
  auto& d = *c.s.desktop;
  auto other = d.add_element(c.root, edit("Other", "also keep"));
  // The other field is created first because its id is needed here. That makes Note qh_field_1 and
  // Plan qh_field_2.
  auto note = d.add_element(
      c.root, SimElementSpec{.kind = ControlKind::Document, .name = "Note", .value = "keep", .focus_lands_on = other});
  auto plan = d.add_element(c.root, SimElementSpec{.kind = ControlKind::Document, .name = "Plan"});
  auto snap = c.scan();
  ASSERT_EQ(snap.fields.size(), 3u);
  c.s.clipboard->write_text("mine");
  auto summary = c.push(snap, {{"qh_field_1", "overwrite?"}, {"qh_field_2", "Rest"}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(
      to_json(summary->results[0]).dump(),
      R"({"fieldId":"qh_field_1","label":"Note","status":"skipped","method":"none","error":"Focus changed during push"})");
  // The reason is set although the push went on to fill Plan, so it does not mean that the
  // remaining fields were left out.
  EXPECT_EQ(summary->aborted_reason, std::string(emr::kFocusLeft));
  EXPECT_EQ(summary->results[1].status, "pasted");
  EXPECT_EQ(summary->filled_count, 1u);
  // A skipped field counts as failed, so the two counts add up to the number of fills.
  EXPECT_EQ(summary->failed_count, 1u);
  EXPECT_EQ(d.value_of(note), "keep");
  EXPECT_EQ(d.value_of(other), "also keep");
  EXPECT_EQ(d.value_of(plan), "Rest");
  EXPECT_EQ(c.s.clipboard->content().text, "mine");
}

TEST(EmrPush, GuardsAgainstTheWrongChart) {
  Chart c;
  auto hx = c.s.desktop->add_element(c.root, edit("History"));
  auto snap = c.scan();

  // The titles are compared before any field is looked at. Both fills count as failed, even the
  // one whose field does not exist, and there are no records for single fields.
  auto wrong = c.push(snap, {{"qh_field_0", "x"}, {"qh_field_1", "y"}}, "Chart - Roe, Richard");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->failed_count, 2u);
  EXPECT_TRUE(wrong->results.empty());
  EXPECT_EQ(wrong->aborted_reason,
            "EMR window changed to \"Chart - Doe, Jane\". Stopped to avoid writing into the wrong chart.");

  // A blank expected title is no wildcard, and the answer says what is missing (the window did
  // not change).
  for (const char* title : {"", "  "}) {
    auto blank = c.s.bridge->push_fields(c.s.app(), "user-1", snap.snapshot_id, title, {{"qh_field_0", "x"}});
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->aborted_reason, std::string(emr::kNoExpectedTitle)) << "title '" << title << "'";
    EXPECT_EQ(blank->failed_count, 1u);
    EXPECT_TRUE(blank->results.empty());
  }

  // The expected title still matches the snapshot but no longer the window. The comparison uses
  // the window's title at the time of the push, and the message quotes it.
  c.s.desktop->set_title(c.window, "Chart - Roe, Richard");
  auto changed = c.push(snap, {{"qh_field_0", "x"}}, "Chart - Doe, Jane");
  EXPECT_EQ(changed->aborted_reason,
            "EMR window changed to \"Chart - Roe, Richard\". Stopped to avoid writing into the wrong chart.");
  EXPECT_EQ(c.s.desktop->value_of(hx), "");

  c.s.desktop->close_window(c.window);
  auto gone = c.push(snap, {{"qh_field_0", "x"}}, "Chart - Doe, Jane");
  EXPECT_EQ(gone->aborted_reason, std::string(emr::kWindowGone));
  EXPECT_EQ(gone->failed_count, 1u);
}

TEST(EmrPush, ForegroundMovedAwaySkipsEveryFieldAndRestoresTheClipboard) {
  Chart c;
  auto hx = c.s.desktop->add_element(c.root, edit("History"));
  auto snap = c.scan();
  // Another application takes the foreground and the chart cannot get it back.
  c.s.desktop->add_process(900, "/usr/bin/chat");
  c.s.desktop->set_foreground(c.s.desktop->add_window({900, "Chat"}));
  // Without this the push could bring the chart back to the front and fill the field as usual.
  c.s.desktop->set_refuses_foreground(c.window, true);
  c.s.clipboard->write_text("mine");
  auto summary = c.push(snap, {{"qh_field_0", "x"}, {"qh_field_1", "y"}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->filled_count, 0u);
  EXPECT_EQ(summary->failed_count, 2u);
  EXPECT_EQ(summary->aborted_reason, std::string(emr::kFocusLeft));
  // This field is not in the snapshot, yet it is skipped and not reported as unavailable: the
  // foreground is checked before the field is looked up.
  EXPECT_EQ(summary->results[1].status, "skipped");
  EXPECT_EQ(summary->results[1].error, "Focus changed during push");
  EXPECT_EQ(c.s.desktop->value_of(hx), "");
  EXPECT_EQ(c.s.clipboard->content().text, "mine");
}

TEST(EmrPush, UnknownFieldAndSnapshotsOfAnotherUser) {
  Chart c;
  c.s.desktop->add_element(c.root, edit("History"));
  auto snap = c.scan();
  auto summary = c.push(snap, {{"qh_field_7", "x"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ(
      to_json(summary->results[0]).dump(),
      R"({"fieldId":"qh_field_7","label":"","status":"failed","method":"none","error":"Field no longer available in snapshot"})");
  // The next user cannot push into the chart the previous user scanned.
  EXPECT_EQ(
      c.s.bridge->push_fields(c.s.app(), "user-2", snap.snapshot_id, snap.window_title, {{"qh_field_0", "x"}}).error(),
      std::string(emr::kExpired));
  // The attempt by the second user dropped the stored snapshots, so the first user must scan again
  // too.
  EXPECT_EQ(c.push(snap, {{"qh_field_0", "x"}}).error(), std::string(emr::kExpired));
  auto again = c.scan();
  c.s.bridge->clear_snapshots();
  EXPECT_EQ(c.push(again, {{"qh_field_0", "x"}}).error(), std::string(emr::kExpired));
}

TEST(EmrBridgeWorker, WithoutAccessibilityScansFailAndPushesStillAnswer) {
  auto bridge = EmrBridge::spawn(nullptr);
  EXPECT_EQ(bridge->capture_snapshot("u").error(), "Windows UI Automation is unavailable.");
  // No snapshot is stored, so the push ends at the lookup and the empty application handle is not
  // used.
  EXPECT_EQ(bridge->push_fields(AppHandle(), "u", "nope", "t", {{"qh_field_0", "x"}}).error(),
            std::string(emr::kExpired));
}

// The worker holds the desktop and the scanned elements; none of it may outlive the bridge (the
// program tears the desktop down after the bridge, and a worker still running then used it).
TEST(EmrBridgeWorker, EndingTheBridgeEndsItsWorkerAndReleasesTheDesktopWithItsScans) {
  auto desktop = std::make_shared<platform::sim::SimDesktop>();
  desktop->add_process(kEmr, "/usr/bin/emr");
  const auto window = desktop->add_window({kEmr, "Chart"});
  desktop->add_element(desktop->root_element(window), edit("Plan"));
  desktop->set_foreground(window);
  // A weak pointer does not keep the desktop alive. It is taken before the move, which hands the
  // test's own reference to the bridge.
  const std::weak_ptr<platform::sim::SimDesktop> watched = desktop;
  auto bridge = EmrBridge::spawn(std::move(desktop));
  // The scan stores a snapshot with one element, so the check also covers what the worker keeps
  // between requests.
  auto snap = bridge->capture_snapshot("u");
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_EQ(snap->fields.size(), 1u);
  // The worker must have finished when this returns, because the next check does not wait.
  bridge.reset();
  EXPECT_TRUE(watched.expired()) << "the worker still holds the desktop after the bridge is gone";
}

TEST(EmrFieldFillDecoding, ObjectAndArrayForms) {
  // Unknown keys are ignored, and the two missing flags take their defaults.
  auto object = decode::value<EmrFieldFill>(json::parse(R"({"fieldId":"qh_field_1","value":"v","other":1})"));
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->rich_text);
  EXPECT_TRUE(object->replace_existing);
  // The array form goes by position: id, value, rich text, replace existing.
  auto array = decode::value<EmrFieldFill>(json::parse(R"(["qh_field_1","v",true,false])"));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->rich_text);
  EXPECT_FALSE(array->replace_existing);
  EXPECT_EQ(decode::value<EmrFieldFill>(json::parse(R"({"value":"v"})")).error(), "missing field `fieldId`");
  // An id without a value is too short, and the five entries below are one too many. A null is not
  // read as a missing flag, and a number is not turned into text.
  EXPECT_FALSE(decode::value<EmrFieldFill>(json::parse(R"(["a"])")));
  EXPECT_FALSE(decode::value<EmrFieldFill>(json::parse(R"(["a","b",true,true,1])")));
  EXPECT_FALSE(decode::value<EmrFieldFill>(json::parse(R"(["a","b",null])")));
  EXPECT_FALSE(decode::value<EmrFieldFill>(json::parse(R"({"fieldId":"a","value":2})")));
}

}  // namespace
}  // namespace qh
