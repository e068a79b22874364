#pragma once
// Start at login through an XDG autostart entry: <config home>/autostart/<identifier>.desktop.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace qh::platform::linux_desktop {

class XdgAutostart final : public Autostart {
 public:
  // `config_home` empty: $XDG_CONFIG_HOME, else ~/.config.
  XdgAutostart(std::string identifier, std::string name, std::filesystem::path executable,
               std::vector<std::string> args = {}, std::filesystem::path config_home = {});
  Result<bool> is_enabled() const override;
  Status enable() override;
  Status disable() override;

  std::filesystem::path entry_path() const;
  std::string entry_text() const;

 private:
  std::string identifier_, name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::filesystem::path config_home_;
};

// One argument of a desktop entry's Exec line, quoted where needed.
std::string desktop_exec_quote(std::string_view arg);

}  // namespace qh::platform::linux_desktop
