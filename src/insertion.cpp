#include "insertion.hpp"

#include <array>
#include <utility>

namespace qh {
namespace {

// Indexed by the outcome's value: its text and its name in log lines.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kNames{{
    {"pasted_verified", "PastedVerified"},
    {"paste_sent_unverified", "PasteSentUnverified"},
    {"clipboard_ready", "ClipboardReady"},
}};

const std::pair<std::string_view, std::string_view>& names(InsertionOutcome outcome) {
  const auto i = static_cast<std::size_t>(outcome);
  return i < kNames.size() ? kNames[i] : kNames[2];
}

}  // namespace

std::string_view to_string(InsertionOutcome outcome) { return names(outcome).first; }
std::string_view log_name(InsertionOutcome outcome) { return names(outcome).second; }

}  // namespace qh
