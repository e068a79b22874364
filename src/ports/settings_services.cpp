/*
 * Refuses a change of recording settings during a visit; without a registered session service
 * there is no visit to protect.
 */
#include "ports/settings_services.hpp"

#include "platform/app_handle.hpp"

namespace qh::settings {

Result<void> ensure_no_active_visit(const AppHandle& app) {
  auto session = app.state<SessionService>();
  if (session && session->has_current_operation()) {
    return std::unexpected(std::string("Finish the active visit before changing recording settings."));
  }
  return {};
}

}  // namespace qh::settings
