/*
 * Converts text between UTF-8 and UTF-16 and renders system error codes as UTF-8 messages. Both
 * conversions call Windows twice, first to measure and then to fill, and a failed measurement
 * gives an empty string.
 */
#include "platform/windows/wide.hpp"

#include <windows.h>

#include <fmt/format.h>

namespace qh::platform::windows {

std::wstring widen(std::string_view utf8) {
  // Returned early because the Windows call treats a length of 0 as an error.
  if (utf8.empty()) return {};
  // The length is passed explicitly, so the input needs no NUL and none is counted in n.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::string error_text(std::uint32_t code) {
  // Windows allocates the message and stores its address here, hence the cast below and the
  // LocalFree after copying.
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n > 0 && buffer != nullptr) message = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  // "Access is denied.\r\n" loses its ending here and becomes "Access is denied (error 5)".
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // HRESULT failure codes read best in hexadecimal, as the documentation lists them.
  const std::string number = code & 0x80000000u ? fmt::format("{:#010x}", code) : fmt::format("{}", code);
  if (message.empty()) return "error " + number;
  return fmt::format("{} (error {})", message, number);
}

}  // namespace qh::platform::windows
