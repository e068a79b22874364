/*
 * Lets the pages discard, query or retry the dictation clip held for another try. Each handler
 * fetches its services from the call and leaves the work to the dictation code, and a missing
 * service ends the command with an error.
 */
#include "commands/cloud_dictation.hpp"

#include "dictation/cloud_route.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/user_session.hpp"

namespace qh::commands {

void register_cloud_dictation_commands(CommandTable& table) {
  using cloud_dictation::CloudDictationManager;
  table.add({"discard_pending_dictation",
             Kind::Sync,
             {state_arg<CloudDictationManager>("cloud", "CloudDictationManager")},
             "null",
             [](Call& c) -> CommandResult {
               auto cloud = QH_TRY(c.state<CloudDictationManager>("cloud"));
               cloud->discard_pending();
               return nullptr;
             }});
  // Without a signed-in user the answer is false and the manager is not asked. The question is put
  // for the current user, so a clip held for somebody else is not reported as this user's.
  table.add({"has_pending_dictation_retry",
             Kind::Sync,
             {state_arg<CloudDictationManager>("cloud", "CloudDictationManager"),
              state_arg<UserSession>("session", "UserSession")},
             "bool",
             [](Call& c) -> CommandResult {
               auto cloud = QH_TRY(c.state<CloudDictationManager>("cloud"));
               auto session = QH_TRY(c.state<UserSession>("session"));
               const auto user = session->get_current_user();
               return ojson(user && cloud->has_pending_retry(*user));
             }});
  // Registered as Async, unlike the other two, which only touch held state. A failed retry reaches
  // the page as error text, a successful one as a string.
  table.add({"retry_pending_dictation",
             Kind::Async,
             {app_arg(), state_arg<CloudDictationManager>("cloud", "CloudDictationManager"),
              state_arg<UserSession>("session", "UserSession")},
             "string, or error text",
             [](Call& c) -> CommandResult {
               auto cloud = QH_TRY(c.state<CloudDictationManager>("cloud"));
               auto session = QH_TRY(c.state<UserSession>("session"));
               return ojson(QH_TRY(cloud_dictation::retry_pending_dictation(c.app(), *cloud, *session)));
             }});
}

}  // namespace qh::commands
