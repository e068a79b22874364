#include "platform/windows/shell_opener.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

// ShellExecuteW answers a value above 32 on success, an error code otherwise (SE_ERR_NOASSOC when
// nothing handles the address's kind). The handler it finds may be a COM object, so the calling
// thread enters an apartment for the call when it has none yet.
Status shell_open(const std::wstring& target) {
  const HRESULT entered = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<std::intptr_t>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(entered)) ::CoUninitialize();
  if (result > 32) return {};
  if (result == SE_ERR_NOASSOC) return Err("No program is set to open this kind of address");
  return Err(error_text(static_cast<std::uint32_t>(result)));
}

}  // namespace

Status ShellOpener::open_url(const std::string& url) {
  QH_TRY_STATUS(check_web_url(url));
  return shell_open(widen(url));
}

}  // namespace qh::platform::windows

namespace qh::platform {

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<windows::ShellOpener>(); }

Status open_microphone_settings() { return windows::shell_open(L"ms-settings:privacy-microphone"); }

}  // namespace qh::platform
