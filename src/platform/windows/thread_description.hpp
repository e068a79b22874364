#pragma once

// The calling thread's description (its name), when the system keeps one.

#include <optional>
#include <string>

namespace qh::platform::windows {

std::optional<std::wstring> current_thread_description();

}  // namespace qh::platform::windows
