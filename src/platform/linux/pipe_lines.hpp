#pragma once
// Line-by-line reading of the pipes through which whole-program tests talk to the program.
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qh::platform::linux_desktop {

// Reads once from `fd` (again when interrupted) and hands each whole line now in `pending` to
// `on_line`, keeping the start of an unfinished line in `pending`. Answers what read answered: the
// bytes read, 0 at the pipe's end, or -1 with errno set (EAGAIN: nothing to read for now).
template <class OnLine>
ssize_t read_lines(int fd, std::string& pending, OnLine&& on_line) {
  char chunk[4096];
  ssize_t n;
  do {
    n = read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  pending.append(chunk, static_cast<size_t>(n));
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    on_line(line);
  }
  return n;
}

}  // namespace qh::platform::linux_desktop
