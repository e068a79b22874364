#pragma once
// Opener of the Windows desktop: the shell's ShellExecuteW with the "open" verb, which hands a web
// address to the default browser and a mailto address to the mail program.

#include "platform/opener.hpp"

namespace qh::platform::windows {

class ShellOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
};

}  // namespace qh::platform::windows
