#pragma once

// Protection of small secrets at rest for the current user (the Windows Data Protection API).
// Linux has no equivalent, so there is no linux backend: where none is available, callers keep
// such secrets off the disk. The sim backend serves the tests of the callers' logic.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.hpp"

namespace qh::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual Result<std::vector<std::uint8_t>> protect(const std::vector<std::uint8_t>& plain) = 0;
  virtual Result<std::vector<std::uint8_t>> unprotect(const std::vector<std::uint8_t>& sealed) = 0;
};

// This system's protection (DPAPI on Windows), none where the system has none.
std::shared_ptr<DataProtection> system_data_protection();

}  // namespace qh::platform
