#pragma once

#include <string>
#include <utility>

#include "platform/shell.hpp"

namespace qh::platform {

// A menu entry with its id, text, whether it can be chosen and the accelerator shown beside it.
inline MenuItem menu_item(std::string id, std::string text, bool enabled = true, std::string accelerator = {}) {
  MenuItem i;
  i.id = std::move(id);
  i.text = std::move(text);
  i.enabled = enabled;
  i.accelerator = std::move(accelerator);
  return i;
}

inline MenuItem menu_separator() {
  MenuItem i;
  i.separator = true;
  return i;
}

}  // namespace qh::platform
