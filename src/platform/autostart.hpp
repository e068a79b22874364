#pragma once
// Start at login for the current user.
#include "core/result.hpp"

namespace qh::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() const = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

}  // namespace qh::platform
