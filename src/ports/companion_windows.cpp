#include "ports/companion_windows.hpp"

#include "platform/app_handle.hpp"

namespace qh {

Status NoCompanionWindows::set_tray_title(const AppHandle&, std::string_view) {
  return Err(std::string(kNoCompanionWindows));
}

Status NoCompanionWindows::report_recording_error(const AppHandle&, const OperationContext&, const std::string&) {
  return Err(std::string(kNoCompanionWindows));
}

Status NoCompanionWindows::pause_visit(const AppHandle&, bool) { return Err(std::string(kNoCompanionWindows)); }

std::shared_ptr<CompanionWindows> companion_windows(const AppHandle& app) {
  if (app) {
    if (auto registered = app.state<CompanionWindows>()) return registered;
  }
  static const auto kNone = std::make_shared<NoCompanionWindows>();
  return kNone;
}

}  // namespace qh
