/*
 * Decides whether a window may run a facility command, and which values that command may then
 * touch. `admit` is the gate: it asks `decide`, which weighs the denied and allowed grants for the
 * window and collects one scope per matching grant into an Admission stored on the invocation.
 * `scope_allows` later checks a single value, such as a path, against those scopes. Both steps
 * rest on `glob_match`.
 */
#include "platform/capabilities.hpp"

#include "core/log.hpp"
#include "platform/invocation.hpp"

namespace qh::platform::capabilities {

namespace {
constexpr std::string_view kLogTarget = "platform::capabilities";
}  // namespace

bool is_facility_command(std::string_view command) { return command.starts_with(kFacilityPrefix); }

std::string facility_of(std::string_view command) {
  if (!is_facility_command(command)) return {};
  command.remove_prefix(kFacilityPrefix.size());
  // After the prefix, "fs|read" gives "fs"; without a '|' the whole rest is the name.
  return std::string(command.substr(0, command.find('|')));
}

bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash) {
  // Iterative matcher with one backtracking point per star run (patterns here are short).
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  bool star_any = false;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // A run of two or more stars crosses slashes whatever the caller asked for; a single star
      // does so just with `star_crosses_slash`.
      star_any = star_crosses_slash || (p + 1 < pattern.size() && pattern[p + 1] == '*');
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' ? text[t] != '/' : pattern[p] == text[t])) {
      ++p;
      ++t;
      continue;
    }
    // On a mismatch the last star takes one more character and matching resumes behind it. "a*c"
    // on "abbc" lets the star take "b", then "bb", before 'c' fits. On "a/c" a single star may not
    // take the '/', so the match fails.
    if (star_p != std::string_view::npos && (star_any || text[star_t] != '/')) {
      p = star_p;
      t = ++star_t;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match nothing, so "ab*" accepts "ab"; other leftover pattern characters fail.
  return p == pattern.size();
}

namespace {

bool window_matches(const Grant& grant, std::string_view window) {
  for (const auto& pattern : grant.windows) {
    if (glob_match(pattern, window, true)) return true;
  }
  return false;
}

bool any_grant_matches(const std::vector<Grant>& grants, std::string_view window) {
  for (const auto& g : grants) {
    if (window_matches(g, window)) return true;
  }
  return false;
}

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

bool entry_matches(const json& entry, std::string_view field, std::string_view value, std::string_view resource_dir) {
  if (!entry.is_object()) return false;
  auto it = entry.find(std::string(field));
  if (it == entry.end() || !it->is_string()) return false;
  std::string pattern = it->get<std::string>();
  const bool is_path = field == "path";
  if (is_path) {
    constexpr std::string_view kResource = "$RESOURCE";
    if (pattern.starts_with(kResource)) {
      if (resource_dir.empty()) return false;
      pattern = std::string(resource_dir) + pattern.substr(kResource.size());
    }
  }
  return glob_match(pattern, value, !is_path);
}

}  // namespace

Result<Admission> decide(const CapabilityList& list, std::string_view command, std::string_view window,
                         bool local_page) {
  if (!local_page || !is_facility_command(command)) return Err(refusal(command));
  // Checked before the allowed grants, so a denial matching this window wins over them.
  if (auto denied = list.denied.find(command);
      denied != list.denied.end() && any_grant_matches(denied->second, window)) {
    return Err(refusal(command));
  }
  auto allowed = list.allowed.find(command);
  if (allowed == list.allowed.end()) return Err(refusal(command));
  Admission admission;
  const auto facility = list.facility_scopes.find(facility_of(command));
  for (const auto& grant : allowed->second) {
    if (!window_matches(grant, window)) continue;
    Scope scope;
    if (grant.scope) {
      // A scope name missing from the list leaves the scope empty: the command is still admitted,
      // but `scope_allows` finds no allow entry in it.
      if (auto s = list.command_scopes.find(*grant.scope); s != list.command_scopes.end()) scope = s->second;
    }
    if (facility != list.facility_scopes.end()) {
      scope.allow.insert(scope.allow.end(), facility->second.allow.begin(), facility->second.allow.end());
      // Facility denials are copied into each scope, because `scope_allows` applies a denial just
      // within its own scope.
      scope.deny.insert(scope.deny.end(), facility->second.deny.begin(), facility->second.deny.end());
    }
    admission.scopes.push_back(std::move(scope));
  }
  // The command has grants, but none for this window.
  if (admission.scopes.empty()) return Err(refusal(command));
  return admission;
}

bool scope_allows(const Admission& admission, std::string_view field, std::string_view value,
                  std::string_view resource_dir) {
  for (unsigned char c : value) {
    // Control characters are refused first, since a star in a pattern would accept them.
    if (c < 0x20 || c == 0x7f) return false;
  }
  for (const auto& scope : admission.scopes) {
    bool allowed = false;
    for (const auto& entry : scope.allow) allowed = allowed || entry_matches(entry, field, value, resource_dir);
    if (!allowed) continue;
    bool denied = false;
    for (const auto& entry : scope.deny) denied = denied || entry_matches(entry, field, value, resource_dir);
    // One scope that allows the value without denying it is enough, even if another scope denies
    // it.
    if (!denied) return true;
  }
  return false;
}

bool admit(const CapabilityList* list, Invocation& invocation) {
  if (!is_facility_command(invocation.command)) return true;
  // A null list refuses every facility command.
  auto decision = list ? decide(*list, invocation.command, invocation.window_label)
                       : Result<Admission>(Err(refusal(invocation.command)));
  if (!decision) {
    QH_WARN(kLogTarget, "SECURITY: refused {} for window {}", invocation.command, invocation.window_label);
    // The reply is already rejected when this returns false.
    invocation.reply.reject(decision.error());
    return false;
  }
  invocation.admission = std::move(*decision);
  return true;
}

}  // namespace qh::platform::capabilities
