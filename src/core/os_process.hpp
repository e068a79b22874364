#pragma once

// What the core needs of the operating system for its own process and threads: a thread's name
// (shown by debuggers and crash reports), the CPUs the process may run on, the system's secure
// random source and the process's environment. The core is the bottom layer, so it carries this
// much of the system itself: core/os_process.cpp on Linux (pthread, sched_getaffinity, OpenSSL's
// generator, getrandom) and platform/windows/os_process.cpp in the Windows build
// (SetThreadDescription, the process affinity mask, BCryptGenRandom, the wide environment).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh::platform {

// Names the calling thread; the system may keep fewer characters. Best effort.
void set_current_thread_os_name(std::string_view name);

// The CPUs in the process's affinity mask (at least 1).
unsigned affinity_cpu_count();

// The numbers of the CPUs in the process's affinity mask (empty when it cannot be read).
std::vector<unsigned> affinity_cpus();

// Fills `out` from the system's cryptographically secure generator; false when it failed.
bool os_random_bytes(std::uint8_t* out, std::size_t length);

// Fills `out` straight from the kernel's generator, with no generator of a library in between
// (getrandom on Linux, BCryptGenRandom on Windows); answers 0 or the OS error number.
int kernel_random_bytes(std::uint8_t* out, std::size_t length);

// The value of an environment variable as UTF-8 text, none when it is not set. (On Windows the
// narrow environment holds the ANSI code page's text, which cannot carry every user's folder.)
std::optional<std::string> environment_variable(const char* name);

}  // namespace qh::platform
