#pragma once
// Opener of a Linux desktop: runs xdg-open with the address as its only argument (no shell).

#include "platform/opener.hpp"

namespace qh::platform::linux_desktop {

class XdgOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override;
};

}  // namespace qh::platform::linux_desktop
