#pragma once
// How far an automatic insertion into another application got: the paste changed the target
// field, the paste keystroke reached it without a visible change, or the text waits on the
// clipboard for the user to insert it. The paste pipeline (clipboard.hpp) produces it; the
// dictation deliveries and the paste commands show it.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace qh {

enum class InsertionOutcome { PastedVerified = 0, PasteSentUnverified = 1, ClipboardReady = 2 };

// "pasted_verified", "paste_sent_unverified", "clipboard_ready".
std::string_view to_string(InsertionOutcome outcome);
// "PastedVerified", "PasteSentUnverified", "ClipboardReady".
std::string_view log_name(InsertionOutcome outcome);
inline ojson to_json(InsertionOutcome outcome) { return ojson(std::string(to_string(outcome))); }

}  // namespace qh
