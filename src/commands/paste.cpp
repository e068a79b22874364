/*
 * Inserts transcripts and notes into the user's target application. The four commands share
 * `run_paste`, which checks the operation, prepares the text on the calling thread, and then runs
 * the insertion on the main thread while it waits for the outcome. Because time passes between
 * these stages, `still_current` is asked again at several of them, so text of an operation that is
 * over is not pasted or remembered. Whole notes are also kept in the last-note cache; transcript
 * chunks are not.
 */
#include "commands/paste.hpp"

#include "audio_toolkit/text.hpp"
#include "clipboard.hpp"
#include "core/log.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/user_session.hpp"
#include "markdown_clipboard.hpp"
#include "ports/companion_windows.hpp"
#include "rate_limiter.hpp"
#include "windows_uia.hpp"

namespace qh::commands {
namespace {

constexpr std::string_view kLogTarget = "commands::paste";

// Selects the argument name, the conversion and what follows the paste. `Chunk` stands apart: it
// uses no cache, shows no outcome and leaves the tray icon alone.
enum class Family { Chunk, MarkdownPlain, MarkdownRich, Generated };

// Result of the conversion, copied into the main-thread step. `rich` is set only for
// `MarkdownRich`, which leaves `plain` empty; a chunk leaves `cached` empty.
struct Prepared {
  std::string plain;
  std::optional<markdown_clipboard::RichClipboardText> rich;
  std::string cached;  // the note kept as the last note
};

// Runs the insertion step on the main thread and waits for it without a time-out.
Result<InsertionOutcome> on_main(const AppHandle& app, std::function<Result<InsertionOutcome>()> step) {
  // The wait needs some limit, so a year stands for none. Two results are nested here: the outer
  // one fails when the step did not run to an answer, the inner one is the insertion's own result
  // and is passed on as it is.
  auto answer = app.run_on_main(std::move(step), std::chrono::hours(24 * 365));
  if (!answer) return Err("Text insertion was cancelled");
  return std::move(*answer);
}

// After a note's paste: overlay, release of the target.
void show_outcome(const AppHandle& app, const Result<InsertionOutcome>& result, const OperationContext& context) {
  if (result) clipboard::show_insertion_outcome(app, *result, context.operation_id);
}

void tray_idle(const AppHandle& app) { companion_windows(app)->set_tray_state(app, TrayIconState::Idle); }

CommandResult run_paste(Call& c, Family family) {
  const AppHandle& app = c.app();
  auto session = QH_TRY(c.state<UserSession>("session"));
  std::shared_ptr<LastScribeCache> cache;
  // The chunk command does not declare a cache argument, so it is not asked for one and the
  // pointer stays null. The code below must not use it for chunks.
  if (family != Family::Chunk) cache = QH_TRY(c.state<LastScribeCache>("cache"));
  const bool markdown = family == Family::MarkdownPlain || family == Family::MarkdownRich;
  const std::string text = QH_TRY(c.arg<std::string>(markdown ? "markdown" : "content"));
  const auto context = QH_TRY(c.arg<OperationContext>("context"));

  // Comes before the rate limit, so a paste for an operation that is over ends without asking the
  // user's limiter.
  if (!still_current(session, context, "the paste command")) return Err(std::string(clipboard::kStale));
  QH_TRY_STATUS(rate_limiter::INSERTION_LIMITER().check(context.user_id));

  Prepared prepared;
  switch (family) {
    case Family::Chunk:
      prepared.plain = text;
      break;
    case Family::MarkdownPlain: {
      QH_INFO(kLogTarget, "📋 paste_markdown_as_plain called with {} chars", text.size());
      QH_TRY_STATUS(markdown_clipboard::check_markdown_size(text));
      // The cache gets the repaired Markdown and the target gets the text made from it, so the
      // last note keeps its formatting marks.
      prepared.cached = audio_toolkit::repair_mojibake_punctuation(text);
      prepared.plain = markdown_clipboard::markdown_to_plain_text(prepared.cached);
      QH_INFO(kLogTarget, "📋 Plain text conversion complete: {} chars", prepared.plain.size());
      break;
    }
    case Family::MarkdownRich: {
      QH_INFO(kLogTarget, "📋 paste_markdown_as_rtf called with {} chars", text.size());
      prepared.cached = audio_toolkit::repair_mojibake_punctuation(text);
      prepared.rich = QH_TRY(markdown_clipboard::markdown_to_rich_text(prepared.cached));
      QH_INFO(kLogTarget, "📋 Rich text conversion complete: {} RTF bytes, {} HTML bytes", prepared.rich->rtf.size(),
              prepared.rich->html.size());
      break;
    }
    case Family::Generated:
      QH_INFO(kLogTarget, "📋 paste_generated_content called with {} chars", text.size());
      prepared.plain = text;
      prepared.cached = text;
      break;
  }
  // Converting a long note takes time in which the operation may have ended. Chunks need no
  // conversion and skip this second check.
  if (family != Family::Chunk && !still_current(session, context, "the prepared paste")) {
    return Err(std::string(clipboard::kStale));
  }

  // Everything is captured by value, so the step owns its text and keeps the session and cache
  // alive while it waits for the main thread.
  auto outcome = on_main(app, [app, session, cache, context, family, prepared]() -> Result<InsertionOutcome> {
    if (family == Family::Chunk) {
      return clipboard::paste_text_into_target(prepared.plain, app, *session, context, true);
    }
    if (family == Family::MarkdownRich) {
      if (!still_current(session, context, "the rich-text paste")) return Err(std::string(clipboard::kStale));
      auto result = clipboard::paste_rich_text_into_target(prepared.rich->rtf, prepared.rich->html,
                                                           prepared.rich->plain, app, *session, context);
      // The insertion takes time too, so the operation is checked once more before the note is
      // stored under its user. The rich path stores it only after a successful paste.
      if (result && still_current(session, context, "the paste's outcome")) {
        cache->set(context.user_id, prepared.cached, std::nullopt);
        show_outcome(app, result, context);
      }
      tray_idle(app);
      return result;
    }
    auto result = clipboard::paste_text_into_target(prepared.plain, app, *session, context, false);
    // Here the note is kept even when the insertion returned an error; `show_outcome` does nothing
    // in that case.
    if (still_current(session, context, "the paste's outcome")) {
      cache->set(context.user_id, prepared.cached, std::nullopt);
      show_outcome(app, result, context);
    }
    tray_idle(app);
    return result;
  });
  if (!outcome) return Err(std::move(outcome).error());
  return to_json(*outcome);
}

}  // namespace

void register_paste_commands(CommandTable& table) {
  // The descriptions are shared by the entries below. The text argument is written out in each,
  // because `run_paste` reads `markdown` for the two Markdown families and `content` for the
  // others.
  const Arg app = app_arg(), session = state_arg<UserSession>("session", "UserSession"),
            cache = state_arg<LastScribeCache>("cache", "LastScribeCache"),
            context = json_arg("context", "OperationContext");
  const std::string result = "InsertionOutcome, or error text";
  table.add({"paste_transcript_chunk",
             Kind::Async,
             {app, session, json_arg("content", "string"), context},
             result,
             [](Call& c) { return run_paste(c, Family::Chunk); }});
  table.add({"paste_markdown_as_plain",
             Kind::Async,
             {app, session, cache, json_arg("markdown", "string"), context},
             result,
             [](Call& c) { return run_paste(c, Family::MarkdownPlain); }});
  table.add({"paste_markdown_as_rtf",
             Kind::Async,
             {app, session, cache, json_arg("markdown", "string"), context},
             result,
             [](Call& c) { return run_paste(c, Family::MarkdownRich); }});
  table.add({"paste_generated_content",
             Kind::Async,
             {app, session, cache, json_arg("content", "string"), context},
             result,
             [](Call& c) { return run_paste(c, Family::Generated); }});
}

}  // namespace qh::commands
