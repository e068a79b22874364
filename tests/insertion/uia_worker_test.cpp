// The paste-target worker on the scripted desktop: which fields are captured, the slot's life, and
// the verification answers.
#include <gtest/gtest.h>

#include "sim_insertion.hpp"

namespace qh {
namespace {

using platform::sim::SimElementSpec;
using test::SimInsertion;

// Builds a fresh simulated desktop for each worker scenario, opens scripted editors on it and
// calls the worker directly. The usual path is capture, restore, verify: a capture remembers the
// focused field and hands out a token, a restore brings that field back and records its value as
// the baseline, and a verification compares the field with that baseline. A token works only while
// its target holds the worker's single slot. Opening another editor moves the focus to its field,
// which is how these tests take the user elsewhere.
struct CaptureCase {
  std::string name;
  SimElementSpec field;
  // Admits a field that offers no value, but only together with an image path that belongs to a
  // remote session client.
  bool lenient;
  std::string image;
  bool captured;
};

class EditableTarget : public testing::TestWithParam<CaptureCase> {};

TEST_P(EditableTarget, CapturedOnlyWhenWritable) {
  const auto& c = GetParam();
  SimInsertion s;
  s.editor(500, "Chart", "", c.field, c.image);
  EXPECT_EQ(s.worker->capture_paste_target(Uuid::new_v4(), true, c.lenient).has_value(), c.captured);
}

// The password, disabled, read-only and unreadable rows use the lenient mode and a remote client
// path, the most permissive setting, so only the property of the field can explain the refusal.
// The rows without a value then vary mode and path one at a time.
INSTANTIATE_TEST_SUITE_P(
    Table, EditableTarget,
    testing::Values(
        CaptureCase{"PlainEdit", {}, false, "/usr/bin/editor", true},
        CaptureCase{"Password", {.password = true}, true, "/usr/bin/citrix", false},
        CaptureCase{"Disabled", {.enabled = false}, true, "/usr/bin/citrix", false},
        CaptureCase{"NotFocusable", {.focusable = false}, false, "/usr/bin/editor", false},
        CaptureCase{"ReadOnly", {.read_only = true}, true, "/usr/bin/citrix", false},
        CaptureCase{"UnreadableProperties", {.properties_unreadable = true}, true, "/usr/bin/citrix", false},
        CaptureCase{"NoValueStrict", {.has_value = false}, false, "C:/Citrix/wfica32.exe", false},
        CaptureCase{"NoValueLenientLocalApp", {.has_value = false}, true, "/usr/bin/editor", false},
        CaptureCase{
            "NoValueLenientRemoteDesktop", {.has_value = false}, true, "C:\\Windows\\System32\\MSRDC.exe", true},
        CaptureCase{"NoValueLenientHorizon",
                    {.has_value = false},
                    true,
                    "C:/Program Files/VMware/Horizon/vmware-view.exe",
                    true}),
    [](const auto& info) { return info.param.name; });

// The match ignores case and looks at directories as well as the program name: the Citrix folder
// is enough for x.exe.
TEST(RemoteSessionClient, PathNames) {
  for (std::string_view yes :
       {"C:/Citrix/x.exe", "c:/msrdc.exe", "C:/Remote Desktop/a.exe", "C:/WindowsApps/b", "/opt/HORIZON/c"}) {
    EXPECT_TRUE(uia::is_remote_session_client_path(yes)) << yes;
  }
  EXPECT_FALSE(uia::is_remote_session_client_path("/usr/bin/gedit"));
}

TEST(PasteTargetSlot, ASecondCaptureReleasesTheFirstAndReleaseIsPerOperation) {
  SimInsertion s;
  s.editor(500, "Chart");
  const Uuid first_op = Uuid::new_v4();
  auto first = s.worker->capture_paste_target(first_op, true, false);
  ASSERT_TRUE(first);
  const Uuid second_op = Uuid::new_v4();
  auto second = s.worker->capture_paste_target(second_op, true, false);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(s.worker->is_current_target(*first));
  EXPECT_FALSE(s.worker->restore_target_focus(*first));
  // The slot already belongs to the second operation, so a late release by the first one must not
  // take it away.
  EXPECT_FALSE(s.worker->release_target_for_operation(first_op));
  EXPECT_TRUE(s.worker->is_current_target(*second));
  EXPECT_TRUE(s.worker->release_target_for_operation(second_op));
  EXPECT_FALSE(s.worker->current_target_token());
  // Armed without a token: a capture that was not attempted.
  EXPECT_FALSE(s.worker->capture_paste_target(first_op, false, false));
  // The failed capture still tied the slot to first_op, so there is something to release.
  EXPECT_TRUE(s.worker->release_target_for_operation(first_op));
}

TEST(Verify, Answers) {
  SimInsertion s;
  auto e = s.editor(500, "Chart", "before");
  auto token = *s.worker->capture_paste_target(Uuid::new_v4(), true, false);
  EXPECT_EQ(s.worker->verify_insertion("not-a-token"), VerifyAnswer::Lost);
  // Focused, but no baseline yet (no restore happened).
  EXPECT_EQ(s.worker->verify_insertion(token), VerifyAnswer::Unobserved);
  // The restore records "before" as the baseline; until then the worker has nothing to compare
  // with.
  ASSERT_TRUE(s.worker->restore_target_focus(token));
  EXPECT_EQ(s.worker->verify_insertion(token), VerifyAnswer::Lost) << "unchanged value";
  s.desktop->set_value_of(e.field, "after");
  EXPECT_EQ(s.worker->verify_insertion(token), VerifyAnswer::Changed);
  // One failed read gives Unobserved rather than Lost, because an unreadable value proves nothing
  // about the paste.
  s.desktop->fail_value_reads(e.field, 1);
  EXPECT_EQ(s.worker->verify_insertion(token), VerifyAnswer::Unobserved);
  s.editor(600, "Mail");
  EXPECT_EQ(s.worker->verify_insertion(token), VerifyAnswer::Lost) << "focus elsewhere";
}

TEST(RestoreTarget, LockScreenKeepsTheTargetForALaterAttempt) {
  SimInsertion s;
  s.editor(500, "Chart");
  auto token = *s.worker->capture_paste_target(Uuid::new_v4(), true, false);
  s.editor(600, "Mail");
  // Without the input desktop the restore fails but must leave the slot filled, or the second
  // attempt with the same token would fail too.
  s.desktop->set_input_desktop_available(false);
  EXPECT_FALSE(s.worker->restore_target_focus(token));
  s.desktop->set_input_desktop_available(true);
  EXPECT_TRUE(s.worker->restore_target_focus(token));
}

TEST(RestoreTarget, WindowThatRefusesTheForegroundFails) {
  SimInsertion s;
  auto e = s.editor(500, "Chart");
  auto token = *s.worker->capture_paste_target(Uuid::new_v4(), true, false);
  s.editor(600, "Mail");
  s.desktop->set_refuses_foreground(e.window, true);
  EXPECT_FALSE(s.worker->restore_target_focus(token));
}

// A paste is confirmed only when the field changed and kept the text the user had around the
// place of the paste.
TEST(VerifyInsertion, ConfirmsOnlyAChangeThatKeepsTheUsersText) {
  // The last row still contains the whole original text, yet with the new text in front of it the
  // answer is Lost: finding the old text somewhere is not enough.
  struct Row {
    std::string after;
    VerifyAnswer answer;
  };
  for (const auto& row : std::vector<Row>{{"Dear Dr. Smith, thank you", VerifyAnswer::Changed},
                                          {"Dear Dr. Smith, ", VerifyAnswer::Lost},
                                          {"thank you", VerifyAnswer::Lost},
                                          {"Dear Dr. thank you", VerifyAnswer::Lost},
                                          {"thank you Dear Dr. Smith, ", VerifyAnswer::Lost}}) {
    SimInsertion s;
    // With has_text set the surrounding text is judged too. The plain field in the Verify test
    // counts as Changed even when its value is replaced outright.
    auto editor = s.editor(500, "Letter", "Dear Dr. Smith, ", SimElementSpec{.has_text = true});
    auto token = *s.worker->capture_paste_target(Uuid::new_v4(), true, false);
    ASSERT_TRUE(s.worker->restore_target_focus(token));
    s.desktop->set_value_of(editor.field, row.after);
    EXPECT_EQ(s.worker->verify_insertion(token), row.answer) << row.after;
  }
}

}  // namespace
}  // namespace qh
