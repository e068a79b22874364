#include "platform/linux/xdg_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qh::platform::linux_desktop {

Status XdgOpener::open_url(const std::string& url) {
  QH_TRY_STATUS(check_web_url(url));
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Err(fmt::format("Failed to run xdg-open: {}", std::strerror(rc)));
  // xdg-open hands the address over and ends; reap it without holding up the caller.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qh::platform::linux_desktop
