#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace qh {

// Starts a dedicated thread with a recognisable name (the system keeps 15 characters).
std::jthread spawn_named_thread(std::string_view name, std::function<void(std::stop_token)> body);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// How many CPUs this process may really use: the CPUs of the calling thread's affinity mask,
// further limited by the cgroup v2 CPU quota ("cpu.max") of the process's cgroup and its
// ancestors. `hardware_concurrency()` counts the machine's CPUs and ignores both, so a pool sized
// from it oversubscribes a process that was given two cores.
unsigned usable_cpu_count();

// The same, with the cgroup file system root and the process's cgroup path given (for tests).
unsigned usable_cpu_count(const std::filesystem::path& cgroup_root, std::string_view cgroup_path);

// The CPUs one "cpu.max" file allows ("max 100000" -> none, "150000 100000" -> 2): the quota over
// the period, rounded up. Nothing for an unlimited or unreadable line.
std::optional<unsigned> cpu_max_limit(std::string_view line);

// Threads for a speech engine's compute pool (Whisper, ONNX Runtime's intra-op pool): the usable
// CPUs, at most four (more threads stop paying for the models this program runs).
unsigned engine_thread_count();

// The main thread: the one that runs the shell's loop, where windows, the clipboard paste, the
// keyboard simulator and the paste target are touched. While a shell's loop runs, the thread that
// runs it (a test may run several simulated shells, each on a thread of its own); when none runs,
// the thread that started the process.
namespace main_thread {

bool is_current();
// A shell's loop begins (`claim`) and ends (`release`) on the calling thread.
void claim();
void release();
// Ends the program with a message naming `function` unless it runs on the main thread.
void check(const char* function);

}  // namespace main_thread

}  // namespace qh

// Every build stops at a main-thread entry point called from another thread (the check is a
// comparison of thread ids, cheap enough to stay on in the builds CI tests and users run).
#define QH_ASSERT_MAIN_THREAD() ::qh::main_thread::check(__func__)
