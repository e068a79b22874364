#pragma once
// The speech engine's CPU backend: one module per instruction-set level, of which the best this
// processor runs is loaded once, before the first model.

#include "core/result.hpp"

namespace qh::whisper {

// Loads the CPU backend (from beside the running program, else from this build's folder of
// modules where the build has one) unless one is loaded already. The same answer on every call.
Result<void> load_cpu_backend();

}  // namespace qh::whisper
