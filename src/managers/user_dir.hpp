#pragma once

// Per-user folders under the application data directory: "users/<user id>/".
// A user id must be exactly one plain path component; the folders are private to the account
// (0700) and never reached through a link.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace qh::user_dir {

inline constexpr std::string_view USERS_DIR = "users";

// True when `user_id` is one normal path component: not empty, not "." or "..", no "/" or "\",
// no drive prefix, no NUL, not a name of a Windows device (core/file_names.hpp).
bool is_plain_component(std::string_view user_id);

// "Invalid user ID" unless `is_plain_component`.
Status check_user_id(std::string_view user_id);

// Creates `dir` and its missing parents; the folders this creates get mode 0700. An existing link
// or non-folder at `dir` is refused ("Refusing unsafe directory: <path>"), so is a folder owned by
// another user ("Refusing directory owned by another user: <path>"); an existing folder that others
// may enter is made 0700 again.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace qh::user_dir
