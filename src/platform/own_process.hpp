#pragma once
// The program's own process as the system starts and ends it: its command line, the system's
// requests that it end, and a start of the executable again. Backends: linux (/proc, signals,
// execv; platform/linux/own_process.cpp) and windows (the wide command line, console control
// events, a new process; platform/windows/own_process.cpp).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qh::platform {

// The file name of a program called `name` on this system: the name itself on Linux, the name with
// ".exe" on Windows.
std::filesystem::path program_file_name(std::string_view name);

// The process's command line as the system holds it, program first, as UTF-8 text.
std::vector<std::string> process_command_line();

// The arguments `main` received, program first, as UTF-8 text. (Windows hands `main` the command
// line in the ANSI code page, which cannot carry every name: there it is read in wide text.)
std::vector<std::string> main_arguments(int argc, char** argv);

// Starts catching the system's requests that the program end (Ctrl+C, a termination request, the
// end of the session): from now on they no longer end the process at once but wait for
// `watch_termination_requests`. False when they cannot be caught.
bool catch_termination_requests();

// Calls `on_request` on a thread of its own for every request caught, those caught before this
// call included. Only after `catch_termination_requests` answered true.
void watch_termination_requests(std::function<void()> on_request);

// A request that the program end which the system delivers other than by the means caught above
// (the end of the session as a window of the desktop shell hears it): handed to the watcher like
// the caught ones, so that it ends the program the same way. Nothing before
// `catch_termination_requests`.
void report_termination_request();

// Runs the executable again with `args` (the program itself first, as `main` received it). On
// Linux the new run replaces this process, so this returns only when it failed; on Windows a new
// process starts and this returns once it has.
Status start_again(const std::vector<std::string>& args);

}  // namespace qh::platform

namespace qh::platform {

// A program built as a desktop program (Windows' GUI subsystem) starts without a console. For the
// runs that print (the build identity, the headless page bridge's address and log), its standard
// output and error are those it was handed (a pipe, a file) or, when it was handed none, the
// console of the process that started it, if that has one. Nothing on Linux, where the standard
// streams are always those the program was started with.
void use_parent_console();

// This process's id as the system knows it.
unsigned long current_process_id();

// Starts `program` as a process that outlives this one (not a child that ends with the program:
// an update's installer, which replaces the program once it has ended). `arguments` is the rest of
// its command line as the program reads it. Windows only: elsewhere it answers an error.
Status start_detached(const std::filesystem::path& program, const std::string& arguments);

}  // namespace qh::platform
