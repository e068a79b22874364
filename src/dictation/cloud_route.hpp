#pragma once
// The cloud route of a dictation as the transcribe action and the transcription task use it
// (`dictation::CloudDictationRoute`): a live session while streaming mode is on (not for the
// main window), otherwise a clip with the dictation context; the finish uploads the clip or
// drains the live session and delivers the text. Registered by start-up with the manager.

#include <memory>

#include "managers/cloud_dictation.hpp"
#include "managers/cloud_dictation_api.hpp"
#include "ports/dictation_services.hpp"

namespace qh {
class UserSession;
}
namespace qh::platform {
class AccessibleDesktop;
}

namespace qh::cloud_dictation {

// Where the user is about to dictate: the foreground application (not this program), its focused
// field's kind, the text before the caret (at most 240 characters) and the selected text (at most
// 4,000 characters); never anything of a password field.
DictationContext capture_dictation_context(platform::AccessibleDesktop& desktop);

// The endpoints registered as shared state (tests), else the build settings.
std::shared_ptr<CloudHttp> cloud_http_for(const AppHandle& app);

// retry_pending_dictation: the signed-in user's held clip, uploaded again; on success its text
// (finished as a clip's text is) goes to the clipboard and back to the page, and the clip is
// dropped; on failure it stays held.
Result<std::string> retry_pending_dictation(const AppHandle& app, CloudDictationManager& cloud,
                                            const UserSession& session);

// Registers the route over the registered `CloudDictationManager`.
void register_cloud_route(const AppHandle& app);

}  // namespace qh::cloud_dictation
