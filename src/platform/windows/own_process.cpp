// The program's own process on Windows (platform/own_process.hpp, and the executable's path of
// platform/shell.hpp): the module file name and the command line in wide text, console control
// events for the requests that the program end, and CreateProcessW for its start again.

#include "platform/own_process.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <thread>

#include "core/thread.hpp"
#include "platform/shell.hpp"
#include "platform/windows/run_key_autostart.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform {

namespace {

// Released once for every request; the watching thread takes them one by one.
HANDLE g_requests = nullptr;

BOOL WINAPI on_console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::ReleaseSemaphore(g_requests, 1, nullptr);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns: it waits here, so that the program
      // has the time the system grants (some seconds) to finish a recording and end by itself.
      ::ReleaseSemaphore(g_requests, 1, nullptr);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::optional<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;  // longer than any path the system allows
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path program_file_name(std::string_view name) {
  return std::filesystem::path(windows::widen(name) + L".exe");
}

std::vector<std::string> process_command_line() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(windows::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::vector<std::string> main_arguments(int, char**) { return process_command_line(); }

bool catch_termination_requests() {
  if (g_requests == nullptr) g_requests = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  return g_requests != nullptr && ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

void watch_termination_requests(std::function<void()> on_request) {
  std::jthread watcher = spawn_named_thread("quillharbor-sig", [on_request = std::move(on_request)](std::stop_token) {
    while (::WaitForSingleObject(g_requests, INFINITE) == WAIT_OBJECT_0) on_request();
  });
  watcher.detach();
}

void report_termination_request() {
  if (g_requests != nullptr) ::ReleaseSemaphore(g_requests, 1, nullptr);
}

Status start_again(const std::vector<std::string>& args) {
  auto exe = current_executable_path();
  if (!exe || args.empty()) return Err("the executable path is unknown");
  std::wstring command = L"\"" + exe->wstring() + L"\"";
  for (std::size_t i = 1; i < args.size(); ++i) command += L" " + windows::widen(windows::command_line_quote(args[i]));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(exe->c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return Err("could not start " + exe->string() + ": " + windows::error_text(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

}  // namespace qh::platform
