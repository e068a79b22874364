#pragma once
// The capability list of the pages: which of the shell's facility commands ("plugin:<facility>|<command>")
// a page may call, from which windows, and within which scopes (addresses, paths). Fixed when the
// program is built; the shell consults it for every facility call that arrives over the command
// bridge and refuses what it does not grant. The application's own commands are not looked up here:
// each of them decides for itself.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qh::platform {
struct Invocation;
}

namespace qh::platform::capabilities {

// Values a facility may touch: one that matches an allow entry and no deny entry.
struct Scope {
  std::vector<json> allow;  // e.g. {"url": "https://app.example/*"} or {"path": "$RESOURCE/**"}
  std::vector<json> deny;
};

struct Grant {
  std::vector<std::string> windows;  // glob patterns of window labels
  std::optional<int> scope;          // number of a command scope
};

struct CapabilityList {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // command key -> grants
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<int, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> facility_scopes;  // facility name -> scope
};

// What a granted call may touch: the scopes of every matching grant, each together with the
// facility's own scope.
struct Admission {
  std::vector<Scope> scopes;
};

inline constexpr std::string_view kFacilityPrefix = "plugin:";

bool is_facility_command(std::string_view command);

// The facility name of a key ("plugin:window|set_size" -> "window").
std::string facility_of(std::string_view command);

// The decision for one facility call from a page. `local_page` is false for a page that was not
// served from the embedded pages; such a page is granted nothing.
// Refusal: "Command <key> not allowed by ACL".
Result<Admission> decide(const CapabilityList& list, std::string_view command, std::string_view window,
                         bool local_page = true);

// Glob match where "*" matches any run of characters except "/" and "**" any run at all; for
// window labels and addresses "*" also matches "/" when `any_segment` is true.
bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash);

// True when `value` matches an allow entry under `field` ("url" or "path") and no deny entry, in at
// least one of the admitted scopes. Addresses match with "*" crossing "/"; paths do not, and
// "$RESOURCE" in a pattern stands for `resource_dir`.
bool scope_allows(const Admission& admission, std::string_view field, std::string_view value,
                  std::string_view resource_dir = {});

// The shell's gate for one call from a page: a facility call that the list does not grant to the
// calling window is answered with the refusal and dropped (false); a granted one carries its
// admission on to the facility (true). Other commands pass untouched. Without a list no facility
// call is granted.
bool admit(const CapabilityList* list, Invocation& invocation);

}  // namespace qh::platform::capabilities
