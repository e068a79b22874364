#pragma once
// One running instance per user: the first launch listens on a private Unix socket; a later launch
// hands its arguments and working directory to it and ends. Only processes of the same user are
// heard (peer credentials), and the socket lives in a directory only that user can enter.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qh::platform::linux_desktop {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // The guard of this, the first, instance; or nothing when a running instance took `args` (this
  // process should then end with status 0).
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                         const std::vector<std::string>& args);
  ~SingleInstance();

  int fd() const { return fd_; }
  // Takes one waiting connection; nothing when it was not a valid hand-over from this user.
  std::optional<Handover> accept_one();

  // Where the socket of `identifier` lives for this user.
  static Result<std::filesystem::path> socket_path(const std::string& identifier);

 private:
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace qh::platform::linux_desktop
