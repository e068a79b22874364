/*
 * Default bodies for UiElement's optional calls: properties gathered from the element's single
 * reads, and caret ranges reported as unavailable.
 */
#include "platform/accessibility.hpp"

namespace qh::platform {

ElementProperties UiElement::properties() const {
  ElementProperties p;
  p.kind = control_kind();
  p.password = is_password().value_or(false);
  p.enabled = is_enabled().value_or(true);
  p.name = name();
  p.has_value = has_value();
  // Without a value interface, `value` stays empty and `read_only` false.
  if (p.has_value) {
    p.value = value();
    p.read_only = value_read_only().value_or(false);
  }
  return p;
}

std::optional<TextRange> UiElement::selection_range() const { return std::nullopt; }

Status UiElement::set_selection_range(TextRange) { return Err("The element's caret cannot be placed"); }

}  // namespace qh::platform
