#include "managers/user_dir.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "cleanup.hpp"

namespace qh::user_dir {

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  // A drive prefix ("C:") would make the id a path of its own on Windows.
  if (id.size() >= 2 && id[1] == ':' && ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z')))
    return false;
  return true;
}

Status check_user_id(std::string_view user_id) {
  if (!is_plain_component(user_id)) return Err("Invalid user ID");
  return {};
}

namespace {

std::string os_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

// An existing folder: ours, and private to us (a wider mode left by an older version or by hand is
// taken back to 0700).
Status make_existing_private(const std::filesystem::path& dir, const struct stat& st) {
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Err("Refusing unsafe directory: " + dir.string());
  if (st.st_uid != ::geteuid()) return Err("Refusing directory owned by another user: " + dir.string());
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Err(os_error(errno));
  return {};
}

}  // namespace

Status ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return make_existing_private(dir, st);
  if (errno != ENOENT) return Err(os_error(errno));
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    const auto parent = dir.parent_path();
    struct stat pst {};
    if (::lstat(parent.c_str(), &pst) != 0) QH_TRY_STATUS(ensure_private_dir(parent));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(os_error(errno));
  if (::lstat(dir.c_str(), &st) != 0) return Err("Refusing unsafe directory: " + dir.string());
  return make_existing_private(dir, st);
}

Status delete_user_data_files(const std::filesystem::path& app_data_dir, std::string_view user_id) {
  return cleanup::delete_user_data_files(app_data_dir, user_id);
}

}  // namespace qh::user_dir
