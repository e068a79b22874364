// The application's data folder on Windows: <the user's roaming application data>\<identifier>,
// the known folder FOLDERID_RoamingAppData (%APPDATA%). Without it (a profile that cannot be read),
// the current folder, as on Linux without a home.

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "core/utf8_path.hpp"
#include "platform/shell.hpp"

namespace qh::platform {

std::filesystem::path default_app_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  wchar_t* folder = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder)) &&
      folder != nullptr) {
    base = std::filesystem::path(folder);
  } else {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
  }
  ::CoTaskMemFree(folder);
  return base / path_from_utf8(identifier);
}

}  // namespace qh::platform
