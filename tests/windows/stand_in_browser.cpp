// A stand-in for the system's browser in the desktop shell's tests (registered by them as
// msedge.exe or chrome.exe in App Paths): writes the command line it was started with, then its
// arguments as the system's parser (CommandLineToArgvW, the C runtime's rules) reads them, one a
// line in UTF-8, to <QH_STAND_IN_BROWSER_LOG>\<process id>.txt, and waits until it is killed. The
// file is written under another name and renamed, so that a reader sees it whole or not at all.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows/wide.hpp"

int main() {
  wchar_t log_dir[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"QH_STAND_IN_BROWSER_LOG", log_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  const std::wstring command_line = ::GetCommandLineW();
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(command_line.c_str(), &argc);
  if (argv == nullptr) return 3;
  const std::wstring name = std::wstring(log_dir) + L"\\" + std::to_wstring(::GetCurrentProcessId());
  {
    std::ofstream out(std::filesystem::path(name + L".tmp"), std::ios::binary);
    out << qh::platform::windows::narrow(command_line) << '\n';
    for (int i = 0; i < argc; ++i) out << qh::platform::windows::narrow(argv[i]) << '\n';
    if (!out) return 4;
  }
  ::LocalFree(argv);
  if (!::MoveFileExW((name + L".tmp").c_str(), (name + L".txt").c_str(), MOVEFILE_REPLACE_EXISTING)) return 5;
  ::Sleep(INFINITE);
  return 0;
}
