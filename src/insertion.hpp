#pragma once
// Inserting text into the application the user was working in, on behalf of one recording
// operation. The pipeline (clipboard write and check, restoring the paste target, the keystroke,
// confirming the change) belongs to text insertion, which registers its `TextInsertion` at
// start-up. Without one, the text is put on the clipboard for the user to paste
// ("clipboard_ready").

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "operation_context.hpp"

namespace qh {
class AppHandle;
class UserSession;
}  // namespace qh

namespace qh::insertion {

enum class InsertionOutcome { pasted_verified, paste_sent_unverified, clipboard_ready };
std::string_view to_string(InsertionOutcome outcome);

// Both run on the main thread and fail with "Operation context is stale" when the context lapses.
class TextInsertion {
 public:
  virtual ~TextInsertion() = default;
  virtual Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app,
                                                          UserSession& session, const OperationContext& context,
                                                          bool keep_target) = 0;
  virtual Result<InsertionOutcome> paste_rich_text_into_target(const std::string& rtf, const std::string& html,
                                                               const std::string& plain, const AppHandle& app,
                                                               UserSession& session,
                                                               const OperationContext& context) = 0;
};

Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app, UserSession& session,
                                                const OperationContext& context, bool keep_target);
Result<InsertionOutcome> paste_rich_text_into_target(const std::string& rtf, const std::string& html,
                                                     const std::string& plain, const AppHandle& app,
                                                     UserSession& session, const OperationContext& context);

}  // namespace qh::insertion
