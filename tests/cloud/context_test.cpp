// The dictation context on the scripted desktop: the foreground application, the focused field's
// kind, the selection and the text before the caret through the text interface (each cut to what
// the headers carry), the value when there is no text interface, and nothing of a password box.
#include <gtest/gtest.h>

#include "dictation/cloud_route.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace qh::cloud_dictation {
namespace {

using platform::ControlKind;
using platform::sim::SimDesktop;
using platform::sim::SimElementSpec;

constexpr std::uint32_t kEditor = 4100;

// A desktop with two processes, the system's own as number 1 and an editor with one window. The
// tests put a field into that window and capture the context from it.
struct Scene {
  std::shared_ptr<SimDesktop> desktop = std::make_shared<SimDesktop>();
  platform::WindowId window = 0;
  Scene() {
    desktop->add_process(1, "/opt/quillharbor/quillharbor");
    desktop->set_own_process_id(1);
    // The name has two dots, so the expected "My.Editor" shows that the folder and the last
    // extension go and the inner dot stays.
    desktop->add_process(kEditor, "C:\\Tools\\My.Editor.exe");
    window = desktop->add_window({kEditor, "Letter"});
  }
  // Adds the element under the window's root, gives it the focus and captures at once, so a later
  // call on the same scene sees the newer field.
  DictationContext focus(SimElementSpec spec) {
    desktop->focus(desktop->add_element(desktop->root_element(window), std::move(spec)));
    return capture_dictation_context(*desktop);
  }
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DictationContextCapture, TextInterfaceGivesTheSelectionAndTheTextBeforeIt) {
  const std::string letter = "Dear Dr. Smith, ";
  const std::string long_prefix = repeat("\u00e9", 300);  // two bytes each: cuts count characters
  struct Case {
    const char* name;
    ControlKind kind;
    std::string value;
    // Start and end count characters, not bytes; an equal pair is a caret with nothing selected.
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    std::optional<std::string> before;
    std::optional<std::string> selected;
    std::optional<std::string> field_kind;
  };
  // Text before the caret keeps its last 240 characters, so 300 accented letters become 240, and
  // the "x" after the caret is left out. A selection keeps its first 4000 characters. A selection
  // of blanks is reported as absent, yet the text before it still ends where it starts. With a
  // selection at position 0 there is nothing before it, which gives no value rather than an empty
  // string.
  const Case cases[] = {
      {"caret at the end", ControlKind::Edit, letter, std::nullopt, letter, std::nullopt, "textarea"},
      {"caret inside", ControlKind::Document, "Hello world", std::pair{5, 5}, "Hello", std::nullopt, "textarea"},
      {"selection in a combo box", ControlKind::ComboBox, "Hello world", std::pair{6, 11}, "Hello ", "world", "input"},
      {"long text before the caret", ControlKind::Edit, long_prefix + "x", std::pair{300, 300}, repeat("\u00e9", 240),
       std::nullopt, "textarea"},
      {"long selection", ControlKind::Edit, "ab" + repeat("s", 5000), std::pair{2, 5002}, "ab", repeat("s", 4000),
       "textarea"},
      {"blank selection", ControlKind::Edit, "Note:   end", std::pair{5, 8}, "Note:", std::nullopt, "textarea"},
      {"caret at the start", ControlKind::Edit, "Hello world", std::pair{0, 0}, "Hello world", std::nullopt,
       "textarea"},
      {"selection at the start", ControlKind::Edit, "Hello world", std::pair{0, 5}, std::nullopt, "Hello", "textarea"},
  };
  for (const auto& c : cases) {
    // A new scene for each case keeps an earlier field from being captured.
    Scene s;
    auto context =
        s.focus(SimElementSpec{.kind = c.kind, .value = c.value, .has_text = true, .selection = c.selection});
    EXPECT_EQ(context.before_cursor, c.before) << c.name;
    EXPECT_EQ(context.selected_text, c.selected) << c.name;
    EXPECT_EQ(context.field_kind, c.field_kind) << c.name;
    EXPECT_EQ(context.app_name, "My.Editor") << c.name;
    EXPECT_EQ(context.process_id, kEditor) << c.name;
  }
}

TEST(DictationContextCapture, ValueAloneAndFieldsThatGiveLittle) {
  Scene s;
  // No text interface: the caret is taken to be at the end of the value.
  auto value_only = s.focus(SimElementSpec{.kind = ControlKind::Edit, .value = repeat("v", 60) + repeat("w", 240)});
  // The value has 300 characters, and the cut falls exactly between the 60 v's and the 240 w's.
  EXPECT_EQ(value_only.before_cursor, repeat("w", 240));
  EXPECT_EQ(value_only.selected_text, std::nullopt);

  auto neither = s.focus(SimElementSpec{.kind = ControlKind::Other, .has_value = false});
  EXPECT_EQ(neither.field_kind, std::nullopt);
  EXPECT_EQ(neither.before_cursor, std::nullopt);
  // A field that gives nothing still leaves the application's name and process id.
  EXPECT_EQ(neither.app_name, "My.Editor");
  EXPECT_EQ(neither.process_id, kEditor);

  // Value, text interface and selection are all there, so an ordinary field would fill every
  // entry. For a password box even the field kind is withheld; the process id remains.
  auto password = s.focus(SimElementSpec{
      .kind = ControlKind::Edit, .password = true, .value = "hunter2", .has_text = true, .selection = std::pair{0, 7}});
  EXPECT_EQ(password.field_kind, std::nullopt);
  EXPECT_EQ(password.before_cursor, std::nullopt);
  EXPECT_EQ(password.selected_text, std::nullopt);
  EXPECT_EQ(password.process_id, kEditor);

  // The system's own window in front: the empty context.
  s.desktop->set_foreground(s.desktop->add_window({1, "Quillharbor"}));
  // The window belongs to process 1, which the scene registered as its own, so not even the name
  // or process id is filled in.
  auto own = capture_dictation_context(*s.desktop);
  EXPECT_EQ(own.process_id, std::nullopt);
  EXPECT_EQ(own.app_name, std::nullopt);
}

}  // namespace
}  // namespace qh::cloud_dictation
