/*
 * Decides whether a page may read a local file and clears the shell's handlers. asset_scope_allows
 * vets the path's components, then runs it through glob_match against the deny and allow lists.
 */
#include "platform/shell.hpp"

namespace qh::platform {

namespace {

// Glob match of one whole path: "**" spans folders, "*" stays within one folder name.
bool glob_match(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (glob_match(rest, path.substr(i))) return true;
    }
    return false;
  }
  // The slash itself is still offered to the rest of the pattern before the loop stops: "*.png"
  // matches "b.png", but on "a/b.png" it gives up at index 1.
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (glob_match(pattern.substr(1), path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  return !path.empty() && pattern.front() == path.front() && glob_match(pattern.substr(1), path.substr(1));
}

}  // namespace

// The component check comes before the patterns because "**" would match ".." too. A leading "/"
// or "a//b" yields an empty part and is refused. With no allow pattern nothing is readable.
bool asset_scope_allows(const AssetScope& scope, std::string_view path) {
  if (!scope.enabled || path.empty()) return false;
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return false;  // a trailing "/"
  }
  const auto matches = [&](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      if (glob_match(p, path)) return true;
    }
    return false;
  };
  return !matches(scope.deny) && matches(scope.allow);
}

void Shell::release_handlers() {
  set_invoke_handler({});
  set_window_event_handler({});
  set_run_event_handler({});
  set_menu_event_handler({});
  set_second_instance_handler({});
}

}  // namespace qh::platform
