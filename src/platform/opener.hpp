#pragma once
// Opens an address with the desktop's default handler (the system browser for web addresses).
// Backends: sim (scriptable, records what was opened) and linux (xdg-open).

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

}  // namespace qh::platform
