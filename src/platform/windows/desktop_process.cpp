// The program as a desktop program on Windows (platform/own_process.hpp).
// - Its standard streams: the program is built for the GUI subsystem, so the system gives it no
//   console of its own: a start from the desktop opens no console window, and closing a console it
//   was started from does not end it. Standard handles it was handed (a redirection to a file or a
//   pipe) are kept; when it was handed none, the C runtime's streams are reopened on the console of
//   the process that started it.
// - Programs that outlive it (an update's installer): outside any job the program is in, in a
//   process group of their own, without its console, handles or standard streams.

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/own_process.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform {

namespace {

bool handed(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void use_parent_console() {
  const bool out = handed(STD_OUTPUT_HANDLE);
  const bool err = handed(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* ignored = nullptr;
  if (!out) (void)::freopen_s(&ignored, "CONOUT$", "w", stdout);
  if (!err) (void)::freopen_s(&ignored, "CONOUT$", "w", stderr);
  if (!handed(STD_INPUT_HANDLE)) (void)::freopen_s(&ignored, "CONIN$", "r", stdin);
}

unsigned long current_process_id() { return ::GetCurrentProcessId(); }

Status start_detached(const std::filesystem::path& program, const std::string& arguments) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  if (!arguments.empty()) line += L" " + windows::widen(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  // Outside any job the program runs in where the job allows that, else inside it.
  BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &process);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                               &process);
  }
  if (!started) return Err("Windows error " + std::to_string(::GetLastError()));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace qh::platform
