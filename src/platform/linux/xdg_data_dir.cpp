// The application's data folder on Linux: the XDG base directory of user data.

#include <cstdlib>

#include "platform/shell.hpp"

namespace qh::platform {

std::filesystem::path default_app_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::current_path();
  }
  return base / std::filesystem::path(identifier);
}

}  // namespace qh::platform
