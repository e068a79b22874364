/*
 * Puts a child's ending into words, a signal taking precedence over the code.
 */
#include "platform/child_process.hpp"

#include <fmt/format.h>

namespace qh::platform {

std::string ExitStatus::describe() const {
  if (signalled) return fmt::format("signal: {}", signal);
  // Unsigned, so a negative code such as -2147483645 prints as 0x80000003.
  const auto bits = static_cast<unsigned>(code);
  if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", code);
}

}  // namespace qh::platform
