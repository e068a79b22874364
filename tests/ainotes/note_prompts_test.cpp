// The texts of local note generation: the system and user messages, the request body, and the
// answer without its reasoning block.
#include <gtest/gtest.h>

#include "commands/uzu_sidecar.hpp"

namespace qh {
namespace {

// Pins the exact wording that build_note_prompts, note_request_body and strip_think_block produce.
// The expected system message is assembled from the two constants below, with the template text
// between them when there is a usable one. All comparisons are on whole strings, so a changed
// space, line feed or key order fails a test. No server or manager is needed, since the three
// functions are called directly.
const std::string kLead =
    "You are a medical documentation assistant. Convert medical conversation transcripts into professional medical "
    "notes.";
const std::string kRequirements =
    "Follow every structure, section, ordering, and formatting instruction in the selected template exactly. Return "
    "only "
    "the completed note, expressed as Markdown so its requested formatting can be converted to rich text. Use Markdown "
    "headings, bold labels, lists, and paragraphs only where the template requests those structures. Do not add, "
    "repeat, "
    "or substitute generic SOAP sections when the selected template specifies a different structure.";

TEST(NotePrompts, WithAndWithoutAUsableTemplate) {
  // Guards the expected text itself: the literal is joined from several pieces, and a space lost
  // or doubled at a seam shows up here as a wrong length instead of as a long mismatch below.
  ASSERT_EQ(kRequirements.size(), 441u);
  const std::string without = kLead + "\n\nDesktop output requirements:\n" + kRequirements;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string system;
    std::string user_lead;
  };
  // A template of blanks counts as none, but a usable one is inserted untrimmed: the last case
  // keeps its two leading spaces, and its own line feed plus the two of the separator give three
  // before "Desktop".
  const Case cases[] = {
      {"no template", std::nullopt, without, "Convert this medical conversation into a professional medical note:"},
      {"empty", std::string(""), without, "Convert this medical conversation into a professional medical note:"},
      {"only spaces and line feeds", std::string("  \n \n"), without,
       "Convert this medical conversation into a professional medical note:"},
      {"blanks around the text stay", std::string("  S: O: A: P:\n"),
       kLead + "\n\nSelected template instructions:\n\n  S: O: A: P:\n\n\nDesktop output requirements:\n" +
           kRequirements,
       "Execute the selected template instructions for this medical conversation:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prompts = commands::build_note_prompts("Pt reports cough.\nNo fever.", c.content);
    EXPECT_EQ(prompts.system, c.system);
    EXPECT_EQ(prompts.user, c.user_lead + "\n\nPt reports cough.\nNo fever.");
  }
}

TEST(NotePrompts, TheRequestBodyHasItsKeysInAscendingOrder) {
  commands::NotePrompts prompts{"sys", "usr"};
  EXPECT_EQ(
      commands::note_request_body(prompts, std::nullopt),
      R"({"max_completion_tokens":32768,"messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}]})");
  // Zero is a limit like any other and is sent as it is; only an absent one becomes 32768.
  EXPECT_EQ(
      commands::note_request_body(prompts, 0),
      R"({"max_completion_tokens":0,"messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}]})");
}

TEST(StripThinkBlock, RemovesTheFirstReasoningBlockTrimsAndRepairsPunctuation) {
  struct Case {
    const char* answer;
    const char* note;
  };
  // Only a complete opening and closing pair, in that order, is removed, and only the first.
  // Blanks inside the text stay, so "Intro " and " outro" meet with two spaces. Trimming at the
  // ends also covers the non-breaking and em spaces, and the eight mangled bytes after "Patient"
  // become one apostrophe.
  const Case cases[] = {
      {"<think>weigh the findings</think>\n\nAssessment: stable", "Assessment: stable"},
      {"Intro <think>x</think> outro", "Intro  outro"},
      {"<think>never closed\nNote", "<think>never closed\nNote"},
      {"  </think> early <think> late  ", "</think> early <think> late"},
      {"<think>a</think>B<think>c</think>D", "B<think>c</think>D"},
      {"\u00a0 Note \u2003\n", "Note"},
      {"Patient\xC3\xA2\xE2\x82\xAC\xE2\x84\xA2s note", "Patient's note"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(commands::strip_think_block(c.answer), c.note);
  }
}

}  // namespace
}  // namespace qh
