/*
 * Starts desktop programs with posix_spawnp, handing over an argument array that no shell parses,
 * and reports whether the start worked, not how the program ended. Both starting functions return
 * while the child may still be running; a detached thread waits for it, since an ended child that
 * is not waited for stays behind as a zombie. An address has to pass check_web_url before anything
 * is started for it.
 */
#include "platform/linux/xdg_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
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
  // posix_spawnp returns the error number instead of setting errno, so rc itself is turned into
  // text.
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

namespace qh::platform {

std::shared_ptr<Opener> make_desktop_opener() { return std::make_shared<linux_desktop::XdgOpener>(); }

Status open_microphone_settings() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to empty text counts as unset; either of the two is enough.
  if ((!display || !*display) && (!wayland || !*wayland)) {
    return Err("The system settings cannot be opened without a display");
  }
  // The desktop's sound settings, started and left to run on their own.
  char program[] = "gnome-control-center";
  char panel[] = "sound";
  char* argv[] = {program, panel, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) return Err(std::system_category().message(rc) + " (os error " + std::to_string(rc) + ")");
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace qh::platform
