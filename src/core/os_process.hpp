#pragma once

// What the core needs of the operating system for its own process and threads: a thread's name
// (shown by debuggers and crash reports), the CPUs the process may run on, and the system's
// secure random source. The core is the bottom layer, so it carries this much of the system itself:
// core/os_process.cpp on Linux (pthread, sched_getaffinity, OpenSSL's generator) and
// platform/windows/os_process.cpp in the Windows build (SetThreadDescription, the process affinity
// mask, BCryptGenRandom).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qh::platform {

// Names the calling thread; the system may keep fewer characters. Best effort.
void set_current_thread_os_name(std::string_view name);

// The CPUs in the process's affinity mask (at least 1).
unsigned affinity_cpu_count();

// Fills `out` from the system's cryptographically secure generator; false when it failed.
bool os_random_bytes(std::uint8_t* out, std::size_t length);

}  // namespace qh::platform
