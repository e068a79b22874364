/*
 * Manages the desktop entry file that starts the program at login. The constructor settles the
 * configuration directory once; later calls derive the entry's path from it and go to the disk
 * each time, so outside changes to the file are seen. Enabling builds the text, with the
 * executable and its arguments quoted one by one, and replaces the file; disabling deletes it.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/private_file.hpp"

namespace qh::platform::linux_desktop {

std::string desktop_exec_quote(std::string_view arg) {
  // Reserved characters force quoting; inside quotes ", `, $ and \ are escaped with a backslash,
  // and a literal % is written %%.
  bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  // A percent sign is doubled but does not force quotes: 100% becomes 100%%, while 50% off becomes
  // "50%% off". An empty argument becomes "", so it still counts as one.
  std::string out;
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

XdgAutostart::XdgAutostart(std::string identifier, std::string name, std::filesystem::path executable,
                           std::vector<std::string> args, std::filesystem::path config_home)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      config_home_(std::move(config_home)) {
  if (config_home_.empty()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask. Without HOME
    // either, the directory is /.config.
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
      config_home_ = xdg;
    } else {
      config_home_ = std::filesystem::path(home && *home ? home : "/") / ".config";
    }
  }
}

std::filesystem::path XdgAutostart::entry_path() const {
  return config_home_ / "autostart" / (identifier_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
  std::string exec = desktop_exec_quote(executable_.string());
  for (const auto& a : args_) exec.append(" ").append(desktop_exec_quote(a));
  std::string name = name_;
  // A newline would end the Name line and let the rest of the name be read as further keys.
  std::erase(name, '\n');
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text.append(name).append("\nExec=").append(exec).append("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  return text;
}

Result<bool> XdgAutostart::is_enabled() const {
  std::ifstream in(entry_path());
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The leading newline ties each key to the start of a line. An entry with neither key counts as
  // enabled, and a missing or unreadable file as disabled.
  return text.find("\nHidden=true") == std::string::npos &&
         text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

Status XdgAutostart::enable() {
  std::error_code ec;
  const auto dir = entry_path().parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err("Could not create " + dir.string() + ": " + ec.message());
  // Written beside the entry and renamed over it, so that a half-written entry never exists.
  const auto tmp = dir / ("." + identifier_ + ".desktop.tmp");
  auto written = write_file_atomically(entry_path(), entry_text(), {.mode = 0644, .temporary = tmp});
  if (!written) {
    // A failure to open concerns the temporary file, so that path and the reason are given; other
    // failures name the entry itself.
    if (written.error().step == FileFault::Step::Open) {
      return Err("Could not write " + tmp.string() + ": " + written.error().reason());
    }
    return Err("Could not write " + entry_path().string());
  }
  return {};
}

Status XdgAutostart::disable() {
  // A missing entry is already the wanted state, so disabling twice succeeds.
  if (unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
    return Err("Could not remove " + entry_path().string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace qh::platform::linux_desktop
