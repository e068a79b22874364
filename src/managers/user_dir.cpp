#include "managers/user_dir.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/file_names.hpp"
#include "core/private_dir.hpp"

namespace qh::user_dir {

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  // A drive prefix ("C:") would make the id a path of its own on Windows, and a device's name a
  // device.
  if (id.size() >= 2 && id[1] == ':' && ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z')))
    return false;
  return !is_windows_device_name(id);
}

Status check_user_id(std::string_view user_id) {
  if (!is_plain_component(user_id)) return Err("Invalid user ID");
  return {};
}

namespace {

std::string os_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

// An existing folder: ours, and private to us (a wider mode left by an older version or by hand is
// taken back to 0700).
Status make_existing_private(const std::filesystem::path& dir, const PathStatus& st) {
  if (st.kind != PathKind::Directory) return Err("Refusing unsafe directory: " + dir.string());
  if (!st.owned_by_user) return Err("Refusing directory owned by another user: " + dir.string());
  if (st.others_may_enter) {
    if (auto made = make_owner_only(dir, PathKind::Directory); !made) return Err(os_error(made.error().code));
  }
  return {};
}

}  // namespace

Status ensure_private_dir(const std::filesystem::path& dir) {
  auto st = examine_nofollow(dir);
  if (!st) return Err(os_error(st.error().code));
  if (st->kind != PathKind::Missing) return make_existing_private(dir, *st);
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    const auto parent = dir.parent_path();
    auto pst = examine_nofollow(parent);
    if (!pst || pst->kind == PathKind::Missing) QH_TRY_STATUS(ensure_private_dir(parent));
  }
  if (auto made = make_private_directory(dir); !made && made.error().code != EEXIST) {
    return Err(os_error(made.error().code));
  }
  st = examine_nofollow(dir);
  if (!st || st->kind == PathKind::Missing) return Err("Refusing unsafe directory: " + dir.string());
  return make_existing_private(dir, *st);
}

}  // namespace qh::user_dir
