#pragma once
// The creation of the long-lived managers at start-up, in their order (steps 7a-7k); the wiring
// table then registers them (wiring.hpp). To add a manager: create it here, add it to
// `wiring::Managers` and register it in a step of the table.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "wiring/wiring.hpp"

namespace qh::wiring {

// Creates every manager; the first that fails stops with "Failed to initialize <manager> manager:
// <cause>". `fail` (tests) makes the named manager's creation ("recording", "model",
// "transcription", "local scribes", "streaming") fail with the cause it returns.
Result<Managers> create_managers(const AppHandle& app,
                                 const std::function<std::optional<std::string>(std::string_view)>& fail = {});

}  // namespace qh::wiring
