#pragma once

// Start at login on Windows: the value <name> of the current user's
// Software\Microsoft\Windows\CurrentVersion\Run key, holding the quoted executable and its
// arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace qh::platform::windows {

class RunKeyAutostart final : public Autostart {
 public:
  // `key_path` below HKEY_CURRENT_USER; tests pass a key of their own.
  RunKeyAutostart(std::string value_name, std::filesystem::path executable, std::vector<std::string> args = {},
                  std::string key_path = "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  Result<bool> is_enabled() const override;
  Status enable() override;
  Status disable() override;

  // The command line the value holds.
  std::string command_line() const;

 private:
  std::string value_name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::string key_path_;
};

// One argument of a command line, quoted as the C runtime's argument parser reads it back.
std::string command_line_quote(std::string_view arg);

}  // namespace qh::platform::windows
