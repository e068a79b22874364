#pragma once
// Symbolic links made by tests. Creating one on Windows takes a privilege (or developer mode) that
// an account may lack, and Wine makes none at all: there the reason comes back and the test skips
// what needs the link. Elsewhere a link that cannot be made is an error of the test's own (thrown).

#include <filesystem>
#include <optional>
#include <string>

namespace qh::test {

enum class LinkTo { File, Directory };

// Makes `link` point at `target`; answers why it could not, where links may be out of reach.
inline std::optional<std::string> make_link(const std::filesystem::path& target, const std::filesystem::path& link,
                                            LinkTo kind = LinkTo::File) {
#ifdef _WIN32
  std::error_code ec;
  if (kind == LinkTo::Directory) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  if (ec) return "cannot create a symbolic link here: " + ec.message();
#else
  if (kind == LinkTo::Directory) {
    std::filesystem::create_directory_symlink(target, link);
  } else {
    std::filesystem::create_symlink(target, link);
  }
#endif
  return std::nullopt;
}

}  // namespace qh::test
