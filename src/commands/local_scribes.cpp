/*
 * Lets the pages list, add, change and delete the local scribes of the signed-in user. Every
 * handler follows the same steps: fetch manager and session from the state, read the arguments,
 * settle the user through `resolve_user`, and only then call the manager. The manager is always
 * given the user from the session; the id sent by the page is merely compared with it. An error at
 * any step ends the command before the later ones run.
 */
#include "commands/local_scribes.hpp"

#include "managers/local_scribes.hpp"
#include "ports/current_user.hpp"

namespace qh::commands {
namespace {

// The user the page acts for: the signed-in user, who must be the expected one when it is named.
Result<std::string> resolve_user(const CurrentUserProvider& session, const std::optional<std::string>& expected) {
  // A missing sign-in is reported first, whatever user the page named.
  auto user = QH_TRY(signed_in_user(session));
  // Catches a page that still acts for an earlier user: with "u2" signed in and "u1" expected, the
  // command stops before it touches any scribe. Without an expected user the signed-in one is
  // accepted as it is.
  if (expected && *expected != user) return Err("Active user does not match expected user");
  return user;
}

CommandResult get_local_scribes(Call& c) {
  auto manager = QH_TRY(c.state<LocalScribesManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto expected = QH_TRY(c.arg<std::optional<std::string>>("expectedUserId"));
  const auto user = QH_TRY(resolve_user(*session, expected));
  const auto scribes = QH_TRY(manager->get_all(user));
  // Starts as an array, so a user without scribes gets [] and not null.
  ojson list = ojson::array();
  for (const auto& s : scribes) list.push_back(to_json(s));
  return list;
}

CommandResult add_local_scribe(Call& c) {
  auto manager = QH_TRY(c.state<LocalScribesManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto title = QH_TRY(c.arg<std::string>("title"));
  const auto content = QH_TRY(c.arg<std::string>("content"));
  const auto template_name = QH_TRY(c.arg<std::optional<std::string>>("templateName"));
  const auto expected = QH_TRY(c.arg<std::optional<std::string>>("expectedUserId"));
  const auto user = QH_TRY(resolve_user(*session, expected));
  // The new scribe's id goes back to the page, which needs it for a later update or delete.
  const auto id = QH_TRY(manager->add(user, title, content, template_name));
  return ojson(id);
}

CommandResult update_local_scribe(Call& c) {
  auto manager = QH_TRY(c.state<LocalScribesManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto id = QH_TRY(c.arg<std::int64_t>("id"));
  const auto title = QH_TRY(c.arg<std::string>("title"));
  const auto content = QH_TRY(c.arg<std::string>("content"));
  // Required here, while the other three commands take it as optional: an update that does not
  // name its user fails before the session is asked.
  const auto expected = QH_TRY(c.arg<std::string>("expectedUserId"));
  const auto user = QH_TRY(resolve_user(*session, expected));
  QH_TRY_STATUS(manager->update(user, id, title, content));
  return nullptr;
}

CommandResult delete_local_scribe(Call& c) {
  auto manager = QH_TRY(c.state<LocalScribesManager>("manager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto id = QH_TRY(c.arg<std::int64_t>("id"));
  const auto created = QH_TRY(c.arg<std::optional<std::int64_t>>("created"));
  const auto expected = QH_TRY(c.arg<std::optional<std::string>>("expectedUserId"));
  const auto user = QH_TRY(resolve_user(*session, expected));
  // With `created` given, the scribe must match on both values, so an id of 7 with an outdated
  // `created` ends in an error. Without it, the id alone selects the scribe.
  if (created) {
    // Two failures are kept apart: `QH_TRY` passes on an error of the manager itself, while a
    // plain false means that nothing matched and gets its own text.
    if (!QH_TRY(manager->delete_matching(user, id, *created))) return Err("Local scribe did not match id and created");
    return nullptr;
  }
  QH_TRY_STATUS(manager->delete_scribe(user, id));
  return nullptr;
}

}  // namespace

// The argument names and their optional marks repeat what the handlers read, so a change to one
// must be made in the other, including the required `expectedUserId` of the update.
void register_local_scribes_commands(CommandTable& table) {
  table.add({"get_local_scribes",
             Kind::Async,
             {state_arg<LocalScribesManager>("manager", "LocalScribesManager"),
              state_arg<CurrentUserProvider>("session", "UserSession"), json_arg("expectedUserId", "optional string")},
             "array of LocalScribe, or error text",
             get_local_scribes});
  table.add({"add_local_scribe",
             Kind::Async,
             {state_arg<LocalScribesManager>("manager", "LocalScribesManager"),
              state_arg<CurrentUserProvider>("session", "UserSession"), json_arg("title", "string"),
              json_arg("content", "string"), json_arg("templateName", "optional string"),
              json_arg("expectedUserId", "optional string")},
             "i64, or error text",
             add_local_scribe});
  table.add({"update_local_scribe",
             Kind::Sync,
             {state_arg<LocalScribesManager>("manager", "LocalScribesManager"),
              state_arg<CurrentUserProvider>("session", "UserSession"), json_arg("id", "i64"),
              json_arg("title", "string"), json_arg("content", "string"), json_arg("expectedUserId", "string")},
             "null, or error text",
             update_local_scribe});
  table.add({"delete_local_scribe",
             Kind::Async,
             {state_arg<LocalScribesManager>("manager", "LocalScribesManager"),
              state_arg<CurrentUserProvider>("session", "UserSession"), json_arg("id", "i64"),
              json_arg("created", "optional i64"), json_arg("expectedUserId", "optional string")},
             "null, or error text",
             delete_local_scribe});
}

}  // namespace qh::commands
