#pragma once
// Opens an address with the desktop's default handler (the system browser for web addresses), and
// the system's own settings of the microphone.
// Backends: sim (scriptable, records what was opened), linux (xdg-open) and windows (the shell's
// ShellExecuteW).

#include <memory>
#include <string>

#include "core/result.hpp"

namespace qh::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the address to the default handler; the error is a text for the user.
  virtual Status open_url(const std::string& url) = 0;
};

// Only web (http, https) and e-mail (mailto) addresses are handed to the desktop (never a file or a
// command).
Status check_web_url(const std::string& url);

// The real opener of this platform's desktop.
std::shared_ptr<Opener> make_desktop_opener();

// Opens the system's settings of the microphone (GNOME's sound panel on Linux, the microphone's
// privacy page of the Settings app on Windows), started and left to run on their own.
Status open_microphone_settings();

}  // namespace qh::platform
