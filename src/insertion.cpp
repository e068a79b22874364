#include "insertion.hpp"

#include "managers/user_session.hpp"
#include "platform/app_handle.hpp"
#include "platform/clipboard.hpp"

namespace qh::insertion {
namespace {

constexpr const char* kStale = "Operation context is stale";
constexpr const char* kNotPrepared = "Couldn't prepare text for insertion. Try Copy again.";

Result<InsertionOutcome> to_clipboard(const AppHandle& app, UserSession& session, const OperationContext& context,
                                      const platform::ClipboardContent& content) {
  if (!session.validate_operation_context(context)) return Err(kStale);
  auto clipboard = app.state<platform::Clipboard>();
  if (!clipboard) return Err(kNotPrepared);
  auto written = content.html || content.rtf ? clipboard->write(content) : clipboard->write_text(content.text);
  if (!written && (content.html || content.rtf)) written = clipboard->write_text(content.text);
  if (!written) return Err(kNotPrepared);
  return InsertionOutcome::clipboard_ready;
}

}  // namespace

std::string_view to_string(InsertionOutcome outcome) {
  switch (outcome) {
    case InsertionOutcome::pasted_verified: return "pasted_verified";
    case InsertionOutcome::paste_sent_unverified: return "paste_sent_unverified";
    case InsertionOutcome::clipboard_ready: return "clipboard_ready";
  }
  return "clipboard_ready";
}

Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app, UserSession& session,
                                                const OperationContext& context, bool keep_target) {
  if (auto pipeline = app.state<TextInsertion>()) {
    return pipeline->paste_text_into_target(text, app, session, context, keep_target);
  }
  return to_clipboard(app, session, context, {text, std::nullopt, std::nullopt});
}

Result<InsertionOutcome> paste_rich_text_into_target(const std::string& rtf, const std::string& html,
                                                     const std::string& plain, const AppHandle& app,
                                                     UserSession& session, const OperationContext& context) {
  if (auto pipeline = app.state<TextInsertion>()) {
    return pipeline->paste_rich_text_into_target(rtf, html, plain, app, session, context);
  }
  return to_clipboard(app, session, context, {plain, html, rtf});
}

}  // namespace qh::insertion
