// The UI Automation backend's elements over an in-process client (uia_test_client.hpp): what each
// call asks of UI Automation, how the answers become the platform's values, and that every object
// handed to the backend is released again.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/uia_desktop.hpp"
#include "uia_test_client.hpp"

namespace qh::platform::windows {
namespace {

using uia::fake::FakeAutomation;
using uia::fake::FakeElement;
using uia::fake::FakeTextPattern;
using uia::fake::FakeValuePattern;
using uia::fake::TextDocument;

// Fixture that keeps a fake client, the backend under test and the raw elements a test creates.
// Tests change the fakes' fields directly and read the effect through the backend's wrappers,
// which are locals and so are gone before TearDown counts.
class UiaElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is process-wide, so each test compares against the number it started with; objects
    // left by an earlier test do not fail this one.
    baseline_ = uia::fake::live_objects.load();
    // The fake is born with one reference, which the ComPtr takes over without adding another.
    client_ = ComPtr<FakeAutomation>(new FakeAutomation());
    desktop_ = UiaDesktop::over_client(client_.get());
  }
  // Everything the test made is dropped first: then no fake may be left alive.
  void TearDown() override {
    // The desktop goes before the client and the elements, so that what remains alive after these
    // three steps can only be held by a reference the backend failed to give back.
    desktop_.reset();
    client_ = ComPtr<FakeAutomation>();
    made_.clear();
    EXPECT_EQ(uia::fake::live_objects.load(), baseline_) << "objects handed to the backend were not released";
  }

  // A new element; the test's reference is released at the end of the test.
  FakeElement* element(int identity = 1) {
    // The reference from new goes to made_, so the returned pointer is borrowed. Identity defaults
    // to 1, and CompareElements treats two elements with equal identity as the same one, so a test
    // that compares elements must pass different numbers.
    auto* e = new FakeElement();
    e->identity = identity;
    made_.emplace_back(e);
    return e;
  }
  // The backend's element over `e`, found as the focused element.
  std::shared_ptr<UiElement> wrap(FakeElement* e) {
    // The ComPtr below takes over a reference, so one is added first and made_ keeps its own. The
    // count goes from 1 to 2 here, and to 3 when the client hands the element out.
    e->AddRef();
    client_->focused = ComPtr<FakeElement>(e);
    auto out = desktop_->focused_element();
    // Clearing the field gives back the client's reference and leaves nothing focused for later
    // calls. The wrapper has to live on its own reference from here on.
    client_->focused = ComPtr<FakeElement>();
    return out;
  }
  // Gives `e` a text pattern over a new document. The document is shared with the pattern, so a
  // test can change its selections or read its counters after the backend has used it. Selections
  // are pairs of unit offsets, start included and end excluded.
  std::shared_ptr<TextDocument> text_of(FakeElement* e, std::wstring text,
                                        std::vector<std::pair<int, int>> selections) {
    auto doc = std::make_shared<TextDocument>();
    doc->text = std::move(text);
    doc->selections = std::move(selections);
    e->text = ComPtr<FakeTextPattern>(new FakeTextPattern(doc));
    return doc;
  }

  int baseline_ = 0;
  ComPtr<FakeAutomation> client_;
  std::shared_ptr<UiaDesktop> desktop_;
  std::vector<ComPtr<FakeElement>> made_;
};

TEST_F(UiaElementTest, FocusedElementIsWhatTheClientReports) {
  EXPECT_EQ(desktop_->focused_element(), nullptr);  // S_OK with no element
  // A failing call must end in the same null as a successful call without an element. The result
  // is set back to S_OK afterwards because wrap goes through the same call.
  client_->focused_result = uia::kElementNotAvailable;
  EXPECT_EQ(desktop_->focused_element(), nullptr);
  client_->focused_result = S_OK;
  auto* e = element(7);
  e->name = L"Chart note";
  auto focused = wrap(e);
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->name(), "Chart note");
}

TEST_F(UiaElementTest, ElementFromWindowAsksForThatWindowOnly) {
  auto* e = element();
  e->AddRef();
  client_->from_handle = ComPtr<FakeElement>(e);
  // The desktop window is a real handle that needs no window of the test's own. The fake only
  // records the handle, so the element returned has no connection with it.
  const HWND desktop_window = ::GetDesktopWindow();
  const auto id = static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(desktop_window));
  EXPECT_NE(desktop_->element_from_window(id), nullptr);
  EXPECT_EQ(client_->asked_window, desktop_window);
  // No window, no question.
  client_->asked_window = nullptr;
  // asked_window was cleared just before, so its staying null shows that id 0 was turned away
  // before the client was called.
  EXPECT_EQ(desktop_->element_from_window(0), nullptr);
  EXPECT_EQ(client_->asked_window, nullptr);
  client_->from_handle = ComPtr<FakeElement>();
}

TEST_F(UiaElementTest, ControlTypesMapToTheKindsTheCallersTellApart) {
  const std::pair<uia::ControlTypeId, ControlKind> cases[] = {
      {uia::kEditControl, ControlKind::Edit},         {uia::kDocumentControl, ControlKind::Document},
      {uia::kComboBoxControl, ControlKind::ComboBox}, {uia::kTextControl, ControlKind::Text},
      {uia::kListItemControl, ControlKind::ListItem}, {uia::kDataItemControl, ControlKind::DataItem},
      {uia::kButtonControl, ControlKind::Other},      {uia::kWindowControl, ControlKind::Other},
      {uia::kPaneControl, ControlKind::Other}};
  auto* e = element();
  // One wrapper serves all the cases: the type is changed underneath it, so a kind remembered from
  // an earlier read would fail the next case.
  auto wrapped = wrap(e);
  for (auto [type, kind] : cases) {
    e->control_type = type;
    EXPECT_EQ(wrapped->control_kind(), kind) << type;
  }
  e->control_type = uia::kEditControl;
  // The type is still Edit here, so Other can only come from the failed read.
  e->gone = true;
  EXPECT_EQ(wrapped->control_kind(), ControlKind::Other);
}

TEST_F(UiaElementTest, TextPropertiesAreNothingWhenEmptyOrUnreadable) {
  auto* e = element();
  e->name = L"Médication — 💊";
  e->help_text = L"Enter the dose";
  e->automation_id = L"doseField";
  auto wrapped = wrap(e);
  EXPECT_EQ(wrapped->name(), "Médication — 💊");
  EXPECT_EQ(wrapped->help_text(), "Enter the dose");
  EXPECT_EQ(wrapped->automation_id(), "doseField");
  // The fake answers a cleared string with a null BSTR and S_OK, so this covers a successful read
  // that has nothing to give.
  e->name.clear();
  e->help_text.clear();
  EXPECT_EQ(wrapped->name(), std::nullopt);
  EXPECT_EQ(wrapped->help_text(), std::nullopt);
  e->gone = true;
  // The automation id still holds its text, so the missing value comes from the failure and not
  // from emptiness.
  EXPECT_EQ(wrapped->automation_id(), std::nullopt);
}

TEST_F(UiaElementTest, FlagsAndNumbersAreReadFreshAndNothingWhenUnreadable) {
  auto* e = element();
  e->process_id = 4242;
  // Only a number to carry through: nothing here opens a window with this handle.
  e->native_window = reinterpret_cast<void*>(0x1234);
  e->keyboard_focusable = TRUE;
  e->password = TRUE;
  e->enabled = FALSE;
  e->keyboard_focus = FALSE;
  auto wrapped = wrap(e);
  EXPECT_EQ(wrapped->process_id(), 4242u);
  EXPECT_EQ(wrapped->native_window(), WindowId{0x1234});
  EXPECT_EQ(wrapped->is_keyboard_focusable(), true);
  EXPECT_EQ(wrapped->is_password(), true);
  // A flag read as false must stay distinct from one that could not be read, which the checks
  // after `gone` expect as nullopt.
  EXPECT_EQ(wrapped->is_enabled(), false);
  EXPECT_EQ(wrapped->has_keyboard_focus(), false);
  // Each read asks again: a change shows at once.
  e->keyboard_focus = TRUE;
  e->password = FALSE;
  EXPECT_EQ(wrapped->has_keyboard_focus(), true);
  EXPECT_EQ(wrapped->is_password(), false);
  // No native window of its own.
  e->native_window = nullptr;
  EXPECT_EQ(wrapped->native_window(), std::nullopt);
  e->gone = true;
  EXPECT_EQ(wrapped->process_id(), std::nullopt);
  EXPECT_EQ(wrapped->is_keyboard_focusable(), std::nullopt);
  EXPECT_EQ(wrapped->is_password(), std::nullopt);
  EXPECT_EQ(wrapped->is_enabled(), std::nullopt);
  EXPECT_EQ(wrapped->has_keyboard_focus(), std::nullopt);
  // The scan's defaults for what it cannot read.
  const ElementProperties p = wrapped->properties();
  EXPECT_EQ(p.kind, ControlKind::Other);
  EXPECT_FALSE(p.password);
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(p.has_value);
}

TEST_F(UiaElementTest, RuntimeIdIsTheClientsArrayOfIntegers) {
  auto* e = element();
  // The values cover a number beyond 16 bits (0x30f2c is 200492) and a negative one, so narrowing
  // or a lost sign would show.
  e->runtime_id = std::vector<int>{42, 0x30f2c, -7, 1};
  auto wrapped = wrap(e);
  EXPECT_EQ(wrapped->runtime_id(), (RuntimeId{42, 0x30f2c, -7, 1}));
  // An array of length zero is an id with no parts, while a null array further down is no id at
  // all.
  e->runtime_id = std::vector<int>{};
  EXPECT_EQ(wrapped->runtime_id(), RuntimeId{});
  e->runtime_id.reset();  // no array at all
  EXPECT_EQ(wrapped->runtime_id(), std::nullopt);
  // A readable id is put back first, so that only `gone` can explain the missing result.
  e->runtime_id = std::vector<int>{1};
  e->gone = true;
  EXPECT_EQ(wrapped->runtime_id(), std::nullopt);
}

TEST_F(UiaElementTest, LabeledByIsTheLabellingElement) {
  auto* field = element(1);
  auto* label = element(2);
  label->name = L"Dose:";
  // made_ and field->label each need a reference of their own to the label.
  label->AddRef();
  field->label = ComPtr<FakeElement>(label);
  auto wrapped = wrap(field);
  auto labeller = wrapped->labeled_by();
  ASSERT_NE(labeller, nullptr);
  EXPECT_EQ(labeller->name(), "Dose:");
  field->label = ComPtr<FakeElement>();
  EXPECT_EQ(wrapped->labeled_by(), nullptr);
}

TEST_F(UiaElementTest, ValuePatternReadsAndWrites) {
  auto* e = element();
  // The wrapper is made before the element has a value pattern. The later checks on the same
  // wrapper pass only if the pattern is asked for again on each call.
  auto wrapped = wrap(e);
  EXPECT_FALSE(wrapped->has_value());
  EXPECT_EQ(wrapped->value(), std::nullopt);
  EXPECT_EQ(wrapped->value_read_only(), std::nullopt);
  auto no_pattern = wrapped->set_value("x");
  ASSERT_FALSE(no_pattern);
  EXPECT_EQ(no_pattern.error(), "The element has no editable text");

  e->value = ComPtr<FakeValuePattern>(new FakeValuePattern());
  e->value->value = L"BP 120/80 — ok";
  EXPECT_TRUE(wrapped->has_value());
  EXPECT_EQ(wrapped->value(), "BP 120/80 — ok");
  EXPECT_EQ(wrapped->value_read_only(), false);
  e->value->value.clear();  // an empty value is a value
  // The fake gives the same null BSTR here as for an empty name, but a value must become an empty
  // string where a name becomes nullopt.
  EXPECT_EQ(wrapped->value(), "");

  // The emoji lies outside the basic plane, so the text must survive UTF-8 to UTF-16 and back as a
  // surrogate pair.
  ASSERT_TRUE(wrapped->set_value("Grüße 🩺 done"));
  EXPECT_EQ(e->value->last_set, L"Grüße 🩺 done");
  EXPECT_EQ(wrapped->value(), "Grüße 🩺 done");

  e->value->read_only = TRUE;
  // In the fake, read_only is only reported; it is this result that makes SetValue fail and leaves
  // the stored value as it was.
  e->value->set_result = uia::kElementNotEnabled;
  EXPECT_EQ(wrapped->value_read_only(), true);
  auto refused = wrapped->set_value("no");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The element refused the value");
  EXPECT_EQ(wrapped->value(), "Grüße 🩺 done");

  e->value->unreadable = true;
  // Having a value depends on the pattern being there, not on its reads succeeding, so has_value
  // and value are expected to differ here.
  EXPECT_TRUE(wrapped->has_value());
  EXPECT_EQ(wrapped->value(), std::nullopt);
  EXPECT_EQ(wrapped->value_read_only(), std::nullopt);
  const ElementProperties p = wrapped->properties();
  EXPECT_TRUE(p.has_value);
  EXPECT_EQ(p.value, std::nullopt);
}

TEST_F(UiaElementTest, TextAroundCaretReadsTheSelectionAndTheTextBeforeIt) {
  auto* e = element();
  //                                 0123456789012345678901234
  auto doc = text_of(e, L"Patient reports headache.", {{16, 24}});
  auto wrapped = wrap(e);
  auto around = wrapped->text_around_caret(100, 100);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "headache");
  EXPECT_EQ(around->before, "Patient reports ");
  // Limits: the first characters of the selection, the last ones before it.
  around = wrapped->text_around_caret(4, 8);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "head");
  EXPECT_EQ(around->before, "reports ");
  // Limits of zero still give a result with two empty strings, which is not the nullopt of an
  // element without text.
  around = wrapped->text_around_caret(0, 0);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "");
  EXPECT_EQ(around->before, "");
}

TEST_F(UiaElementTest, TextAroundCaretReadsOnlyThePiecesAskedFor) {
  auto* e = element();
  std::wstring text(100000, L'a');
  text += L"tail|sel";
  // The text has 100008 units: the run of a's ends at 100000, "tail|" fills 100000 to 100004 and
  // "sel" starts at 100005.
  auto doc = text_of(e, text, {{100005, 100008}});
  auto wrapped = wrap(e);
  auto around = wrapped->text_around_caret(2, 5);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "se");
  EXPECT_EQ(around->before, "tail|");
  // Never the whole document: at most twice the characters asked for (the units of a surrogate
  // pair) in any one read.
  EXPECT_LE(doc->longest_read, 10u);
}

TEST_F(UiaElementTest, CaretWithoutSelectionIsAnEmptySelection) {
  auto* e = element();
  // Start and end are both 5, which is how a bare caret appears: one range of no length, as
  // opposed to no range.
  text_of(e, L"Temp 38.5", {{5, 5}});
  auto around = wrap(e)->text_around_caret(50, 50);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "");
  EXPECT_EQ(around->before, "Temp ");
}

TEST_F(UiaElementTest, TextAroundCaretCountsCharactersNotUtf16Units) {
  auto* e = element();
  // "a😀b😀" before the selection "😀😀x" (each emoji is a surrogate pair).
  const std::wstring text = L"a\U0001F600b\U0001F600\U0001F600\U0001F600x";
  // Units: a at 0, emoji at 1-2, b at 3, emoji at 4-5, then the selection with emoji at 6-7 and
  // 8-9 and x at 10.
  text_of(e, text, {{6, 11}});
  auto wrapped = wrap(e);
  // Two characters before the caret are three units here (3 to 5). Going four units back would
  // land on unit 2, the second half of a pair, so cutting by units alone would split an emoji.
  auto around = wrapped->text_around_caret(1, 2);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "😀");
  EXPECT_EQ(around->before, "b😀");
  around = wrapped->text_around_caret(2, 3);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "😀😀");
  EXPECT_EQ(around->before, "😀b😀");
  around = wrapped->text_around_caret(9, 9);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "😀😀x");
  EXPECT_EQ(around->before, "a😀b😀");
}

TEST_F(UiaElementTest, TextAroundCaretTakesTheFirstOfSeveralSelections) {
  auto* e = element();
  // "before" is measured from the first range's start at 4, which leaves "one "; the second range,
  // "three", plays no part.
  text_of(e, L"one two three", {{4, 7}, {8, 13}});
  auto around = wrap(e)->text_around_caret(10, 10);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "two");
  EXPECT_EQ(around->before, "one ");
}

TEST_F(UiaElementTest, TextAroundCaretIsNothingWithoutTextPatternOrCaret) {
  auto* e = element();
  e->value = ComPtr<FakeValuePattern>(new FakeValuePattern());
  e->value->value = L"only a value";
  auto wrapped = wrap(e);
  // A value alone is no text interface: the caller falls back to the value itself.
  EXPECT_EQ(wrapped->text_around_caret(10, 10), std::nullopt);
  // The pattern now exists, but its selection array has length zero.
  auto doc = text_of(e, L"text", {});
  EXPECT_EQ(wrapped->text_around_caret(10, 10), std::nullopt);  // neither selection nor caret
  e->text->selection_result = E_FAIL;
  // A usable range is put back, so only the failing GetSelection can cause the missing result.
  doc->selections = {{1, 2}};
  EXPECT_EQ(wrapped->text_around_caret(10, 10), std::nullopt);
}

TEST_F(UiaElementTest, TextBeforeIsNothingWhenTheRangeCannotMove) {
  auto* e = element();
  auto doc = text_of(e, L"abc def", {{4, 7}});
  // Only moving by units fails; cloning and reading still work. So the selection arrives, and
  // "before" is nullopt instead of an empty string that would claim nothing precedes it.
  doc->moves_fail = true;
  auto around = wrap(e)->text_around_caret(10, 10);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->selected, "def");
  EXPECT_EQ(around->before, std::nullopt);
}

TEST_F(UiaElementTest, SetFocusTellsARefusalFromAnElementThatCannotTakeIt) {
  auto* e = element();
  auto wrapped = wrap(e);
  ASSERT_TRUE(wrapped->set_focus());
  EXPECT_EQ(e->set_focus_calls, 1);
  e->set_focus_result = uia::kInvalidOperation;
  auto refused = wrapped->set_focus();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The element refused the focus");
  // The failing result from above stays in place, so the flag alone decides which of the two
  // messages comes back.
  e->keyboard_focusable = FALSE;
  auto cannot = wrapped->set_focus();
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error(), "The element cannot take the focus");
  // Three calls mean that the element was asked even when it was not focusable: the flag explains
  // a failure and does not prevent the attempt.
  EXPECT_EQ(e->set_focus_calls, 3);
}

TEST_F(UiaElementTest, ChildrenComeInOrderUpToTheLimit) {
  auto* parent = element(1);
  for (int i = 0; i < 5; ++i) {
    auto* child = element(10 + i);
    child->name = L"child " + std::to_wstring(i);
    // add_child takes over a reference, so one is added and made_ keeps the first.
    child->AddRef();
    parent->add_child(child);
  }
  auto wrapped = wrap(parent);
  auto all = wrapped->children(100);
  ASSERT_EQ(all.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)]->name(), "child " + std::to_string(i));

  // The walk stops at the limit: no sibling beyond it is asked for.
  auto& walker = *client_->walker.get();
  walker.next_sibling_calls = 0;
  auto two = wrapped->children(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]->name(), "child 1");
  // The first child comes from the first-child call, so two children need just one sibling step.
  EXPECT_EQ(walker.next_sibling_calls, 1);

  walker.first_child_calls = 0;
  EXPECT_TRUE(wrapped->children(0).empty());
  // A limit of zero is answered without touching the tree.
  EXPECT_EQ(walker.first_child_calls, 0);

  auto* leaf = element(99);
  EXPECT_TRUE(wrap(leaf)->children(10).empty());
}

TEST_F(UiaElementTest, SameAsComparesThroughTheClient) {
  // `a` and `b` wrap two separate objects with identity 5, so comparing addresses would call them
  // different.
  auto a = wrap(element(5));
  auto b = wrap(element(5));
  auto c = wrap(element(6));
  EXPECT_TRUE(a->same_as(*b));
  EXPECT_FALSE(a->same_as(*c));
  EXPECT_EQ(client_->compare_calls, 2);
}

TEST_F(UiaElementTest, AnElementWorksOnAnotherThreadWhichEntersTheApartment) {
  auto* e = element();
  e->name = L"from another thread";
  auto wrapped = wrap(e);
  std::optional<std::string> name;
  // Starts as a failure, so the last check cannot pass unless the thread really ran the call.
  HRESULT again = E_FAIL;
  std::thread([&] {
    name = wrapped->name();
    // The backend entered the multithreaded apartment for this thread: entering it again only
    // counts up.
    again = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE also counts as success and must be paired with CoUninitialize, or this thread's
    // count stays one too high.
    if (SUCCEEDED(again)) ::CoUninitialize();
  }).join();
  EXPECT_EQ(name, "from another thread");
  EXPECT_EQ(again, S_FALSE);
}

TEST_F(UiaElementTest, ElementsOutliveTheDesktopAndTheThreadThatFoundThem) {
  auto* e = element();
  e->name = L"kept";
  std::shared_ptr<UiElement> kept;
  // The thread is joined before `kept` is read, so its end is both the synchronisation and the
  // point where its apartment membership is over.
  std::thread([&] { kept = wrap(e); }).join();
  desktop_.reset();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->name(), "kept");
  // The client stays with the elements it found.
  EXPECT_TRUE(kept->same_as(*kept));
  // The wrapper goes last, after its desktop, so its references are given back without the
  // desktop's help.
  kept.reset();
}

// A plain TEST without the fixture, since there is no fake to count; both lookups must answer null
// instead of calling through a null client.
TEST(UiaDesktopWithoutClient, FindsNoElements) {
  auto desktop = UiaDesktop::over_client(nullptr);
  EXPECT_EQ(desktop->focused_element(), nullptr);
  const auto id = static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(::GetDesktopWindow()));
  EXPECT_EQ(desktop->element_from_window(id), nullptr);
}

}  // namespace
}  // namespace qh::platform::windows
