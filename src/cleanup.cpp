/*
 * Deletes temporary recordings and a user's data files, looking at what each path really is before
 * touching it. The two remove functions do the deleting and stop at their first failure. The
 * clean-up functions above them call them for separate targets, gather the failures with
 * push_cleanup_error and join them at the end, so one stuck folder does not keep the others from
 * being tried.
 */
#include "cleanup.hpp"

#include <cerrno>
#include <system_error>

#include "audio_toolkit/audio/chunk_store.hpp"
#include "core/private_dir.hpp"
#include "crypto.hpp"
#include "managers/user_dir.hpp"
#include "platform/app_handle.hpp"

namespace qh::cleanup {
namespace fs = std::filesystem;
namespace {

std::string os_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

// What is at `path` (a link is not followed); anything but a link or a directory counts as a file.
Result<PathKind> examine(const fs::path& path, PathStatus* out = nullptr) {
  auto st = examine_nofollow(path);
  if (!st) return Err(path.string() + ": " + os_error(st.error().code));
  if (out) *out = *st;
  // Callers see sockets, pipes and the like as files, while `out` keeps the kind as it was found.
  return st->kind == PathKind::Other ? PathKind::File : st->kind;
}

}  // namespace

Status remove_file_safely(const fs::path& path, bool secure) {
  const auto kind = QH_TRY(examine(path));
  switch (kind) {
    case PathKind::Missing:
      return {};
    case PathKind::Link:
      return Err("Refusing to follow symlink: " + path.string());
    case PathKind::Directory:
      return Err("Expected file: " + path.string());
    case PathKind::File:
    case PathKind::Other:
      break;
  }
  // The secure route hands deletion over completely and returns its result unchanged.
  if (secure) return crypto::secure_delete_file(path);
  // The file may vanish between the look and the removal; ENOENT then counts as success, like a
  // path missing from the start.
  if (auto removed = remove_file(path); !removed && removed.error().code != ENOENT) {
    return Err(path.string() + ": " + os_error(removed.error().code));
  }
  return {};
}

// Deletes depth first: the contents go, then the emptied folder. What was deleted before a failure
// stays deleted, so a failed call can leave a partial tree.
Status remove_dir_recursive_safely(const fs::path& path, bool secure) {
  const auto kind = QH_TRY(examine(path));
  if (kind == PathKind::Missing) return {};
  if (kind != PathKind::Directory) return Err("Refusing unsafe directory: " + path.string());
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return Err(path.string() + ": " + ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    auto entry_kind = examine(entry);
    if (!entry_kind) return Err(entry_kind.error());
    switch (*entry_kind) {
      // Unlike a missing root, an entry that disappears after being listed is an error, because
      // something else is changing the tree during the walk.
      case PathKind::Missing:
        return Err(entry.string() + ": " + os_error(ENOENT));
      case PathKind::Link:
        return Err("Refusing to follow symlink: " + entry.string());
      case PathKind::Directory:
        QH_TRY_STATUS(remove_dir_recursive_safely(entry, secure));
        break;
      case PathKind::File:
      case PathKind::Other:
        QH_TRY_STATUS(remove_file_safely(entry, secure));
        break;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops. Without
  // this check a listing cut short would pass for a complete one.
  if (ec) return Err(path.string() + ": " + ec.message());
  if (auto removed = remove_directory(path); !removed)
    return Err(path.string() + ": " + os_error(removed.error().code));
  return {};
}

void push_cleanup_error(const Status& status, std::vector<std::string>& errors) {
  if (!status) errors.push_back(status.error());
}

Status combine_cleanup_errors(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  std::string text;
  // The errors "a" and "b" become "a; b".
  for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
  return Err(text);
}

Status cleanup_temp_chunk_dirs(const std::optional<fs::path>& temp_root) {
  std::error_code ec;
  const fs::path root = temp_root ? *temp_root : fs::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  fs::directory_iterator it(root, ec);
  if (ec) return Err(root.string() + ": " + ec.message());
  std::vector<std::string> errors;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(kChunkDirPrefix)) continue;
    // Ours only: a plain folder of this user that nobody else can write into. A look-alike
    // planted by someone else (file, link, foreign or open folder) stays where it is.
    PathStatus st;
    // Kind, owner and write permission come from the same look at the path, so they describe the
    // same object.
    auto kind = examine(entry, &st);
    if (!kind) {
      errors.push_back(kind.error());
      continue;
    }
    // Other programs use the temporary folder too, so an entry that vanished since the listing is
    // no failure.
    if (*kind == PathKind::Missing) continue;
    if (*kind != PathKind::Directory || !st.owned_by_user || st.others_may_write) {
      errors.push_back("Refusing unsafe directory: " + entry.string());
      continue;
    }
    // A folder that a living process holds (a recording of another instance of this user, on
    // another data directory or headless) is in use; it is removed under our own hold otherwise.
    auto hold = audio_toolkit::audio::HeldDirectory::take(entry);
    // There are three outcomes: an error is recorded, an empty hold means the folder is in use and
    // is skipped without an error, and a real hold allows removal. The hold lives until the end of
    // this pass of the loop and so covers the whole removal.
    if (!hold) {
      errors.push_back(hold.error());
      continue;
    }
    if (!*hold) continue;
    push_cleanup_error(remove_dir_recursive_safely(entry, true), errors);
  }
  if (ec) errors.push_back(root.string() + ": " + ec.message());
  return combine_cleanup_errors(errors);
}

Status cleanup_temporary_files(const fs::path& app_data_dir, const std::optional<fs::path>& temp_root) {
  std::vector<std::string> errors;
  push_cleanup_error(cleanup_temp_chunk_dirs(temp_root), errors);
  const fs::path users = app_data_dir / std::string(user_dir::USERS_DIR);
  auto kind = examine(users);
  if (!kind) {
    errors.push_back(kind.error());
  } else if (*kind == PathKind::Directory) {
    std::error_code ec;
    fs::directory_iterator it(users, ec);
    if (ec) return Err(users.string() + ": " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      auto entry_kind = examine(entry);
      if (!entry_kind) {
        errors.push_back(entry_kind.error());
        continue;
      }
      // A vanished entry is reported here, whereas the shared temporary folder's loop passes over
      // it.
      if (*entry_kind == PathKind::Missing) {
        errors.push_back(entry.string() + ": " + os_error(ENOENT));
        continue;
      }
      // Files and links lying directly in the users folder are left alone without an error. A user
      // without a "tmp" folder is fine, since a missing root counts as success.
      if (*entry_kind == PathKind::Directory)
        push_cleanup_error(remove_dir_recursive_safely(entry / "tmp", true), errors);
    }
    if (ec) errors.push_back(users.string() + ": " + ec.message());
  } else if (*kind != PathKind::Missing) {
    // A link or a file in place of the users folder is refused, so the walk cannot be led to
    // another place.
    errors.push_back("Refusing unsafe users directory: " + users.string());
  }
  return combine_cleanup_errors(errors);
}

Status cleanup_temporary_files(const AppHandle& app) { return cleanup_temporary_files(app.app_data_dir()); }

Result<fs::path> user_data_dir(const fs::path& app_data_dir, std::string_view user_id) {
  // The id becomes a path component, so it has to pass the check before the path is built.
  QH_TRY_STATUS(user_dir::check_user_id(user_id));
  return app_data_dir / std::string(user_dir::USERS_DIR) / std::string(user_id);
}

Status cleanup_user_temp_dir(const fs::path& app_data_dir, std::string_view user_id) {
  const auto dir = QH_TRY(user_data_dir(app_data_dir, user_id));
  return remove_dir_recursive_safely(dir / "tmp", true);
}

Status delete_user_data_files(const fs::path& app_data_dir, std::string_view user_id) {
  const auto dir = QH_TRY(user_data_dir(app_data_dir, user_id));
  std::vector<std::string> errors;
  // SQLite can hold recent writes in the "-wal" file, so removing only the main database could
  // leave user data behind. Each file is tried even if the one before it failed.
  for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
    push_cleanup_error(remove_file_safely(dir / name, false), errors);
  }
  push_cleanup_error(remove_dir_recursive_safely(dir / "recordings", false), errors);
  // Only "tmp" is removed securely; the history and recordings are deleted without overwriting.
  // The user's own folder stays.
  push_cleanup_error(remove_dir_recursive_safely(dir / "tmp", true), errors);
  return combine_cleanup_errors(errors);
}

}  // namespace qh::cleanup
