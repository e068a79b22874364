#include "managers/user_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "crypto.hpp"

namespace qh::user_dir {

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  // A drive prefix ("C:") would make the id a path of its own on Windows.
  if (id.size() >= 2 && id[1] == ':' && ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'))) return false;
  return true;
}

Status check_user_id(std::string_view user_id) {
  if (!is_plain_component(user_id)) return Err("Invalid user ID");
  return {};
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Err("Refusing unsafe directory: " + dir.string());
    return {};
  }
  if (errno != ENOENT) return Err(std::system_category().message(errno) + " (os error " + std::to_string(errno) + ")");
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    const auto parent = dir.parent_path();
    struct stat pst {};
    if (::lstat(parent.c_str(), &pst) != 0) QH_TRY_STATUS(ensure_private_dir(parent));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(std::system_category().message(errno) + " (os error " + std::to_string(errno) + ")");
  }
  if (::lstat(dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Err("Refusing unsafe directory: " + dir.string());
  }
  return {};
}

namespace {

std::string os_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

void remove_file(const std::filesystem::path& p, bool secure, std::vector<std::string>& failures) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) failures.push_back(p.string() + ": " + os_error(errno));
    return;
  }
  if (S_ISLNK(st.st_mode)) return failures.push_back("Refusing to follow symlink: " + p.string());
  if (!S_ISREG(st.st_mode)) return failures.push_back("Expected file: " + p.string());
  if (secure) {
    if (auto r = crypto::secure_delete_file(p); !r) failures.push_back(p.string() + ": " + r.error());
  } else if (::unlink(p.c_str()) != 0) {
    failures.push_back(p.string() + ": " + os_error(errno));
  }
}

void remove_dir(const std::filesystem::path& dir, bool secure, std::vector<std::string>& failures) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) failures.push_back(dir.string() + ": " + os_error(errno));
    return;
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return failures.push_back("Refusing unsafe directory: " + dir.string());
  const std::size_t before = failures.size();
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return failures.push_back(dir.string() + ": " + ec.message());
  for (const auto& entry : entries) {
    struct stat est {};
    if (::lstat(entry.c_str(), &est) == 0 && S_ISDIR(est.st_mode)) remove_dir(entry, secure, failures);
    else remove_file(entry, secure, failures);
  }
  if (failures.size() == before && ::rmdir(dir.c_str()) != 0) failures.push_back(dir.string() + ": " + os_error(errno));
}

}  // namespace

Status delete_user_data_files(const std::filesystem::path& app_data_dir, std::string_view user_id) {
  QH_TRY_STATUS(check_user_id(user_id));
  const auto dir = app_data_dir / std::string(USERS_DIR) / std::string(user_id);
  std::vector<std::string> failures;
  for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) remove_file(dir / name, false, failures);
  remove_dir(dir / "recordings", false, failures);
  remove_dir(dir / "tmp", true, failures);
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  return Err(text);
}

}  // namespace qh::user_dir
