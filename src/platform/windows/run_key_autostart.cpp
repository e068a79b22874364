/*
 * Writes, finds and removes one registry value below HKEY_CURRENT_USER that makes Windows start
 * the program at login. The three operations each open the key anew with just the access right
 * they need, and the local Key class closes it on each return path. enable stores the text that
 * command_line builds, which in turn quotes the arguments through command_line_quote. A missing
 * key or value counts as "not enabled" rather than as an error; other registry failures come back
 * as error text.
 */
#include "platform/windows/run_key_autostart.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

// An open registry key, closed when it goes out of scope.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    // key_ stays null until a registry call fills it through out(), so a Key that was never filled
    // closes nothing.
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::string command_line_quote(std::string_view arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  // Backslashes are literal except before a quote, where they are doubled (and the quote escaped).
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes 1 * 2 + 1 = 3: two that read back as one, and one
      // that escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

RunKeyAutostart::RunKeyAutostart(std::string value_name, std::filesystem::path executable,
                                 std::vector<std::string> args, std::string key_path)
    : value_name_(std::move(value_name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      key_path_(std::move(key_path)) {}

std::string RunKeyAutostart::command_line() const {
  // The executable is always quoted: a path with spaces must not be split on them.
  std::string line = "\"" + narrow(executable_.wstring()) + "\"";
  for (const auto& arg : args_) line += " " + command_line_quote(arg);
  return line;
}

Result<bool> RunKeyAutostart::is_enabled() const {
  Key key;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key_path_).c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return Err(error_text(static_cast<std::uint32_t>(rc)));
  // Only the value's presence is asked for; its data is not compared with command_line().
  rc = ::RegQueryValueExW(key.get(), widen(value_name_).c_str(), nullptr, nullptr, nullptr, nullptr);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return Err(error_text(static_cast<std::uint32_t>(rc)));
  return true;
}

Status RunKeyAutostart::enable() {
  Key key;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(key_path_).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return Err(error_text(static_cast<std::uint32_t>(rc)));
  const std::wstring line = widen(command_line());
  // REG_SZ data is sized in bytes with its terminator: 10 characters take (10 + 1) * 2 = 22.
  rc = ::RegSetValueExW(key.get(), widen(value_name_).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                        static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Err(error_text(static_cast<std::uint32_t>(rc)));
  return {};
}

Status RunKeyAutostart::disable() {
  Key key;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key_path_).c_str(), 0, KEY_SET_VALUE, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return Err(error_text(static_cast<std::uint32_t>(rc)));
  rc = ::RegDeleteValueW(key.get(), widen(value_name_).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Err(error_text(static_cast<std::uint32_t>(rc)));
  return {};
}

}  // namespace qh::platform::windows
