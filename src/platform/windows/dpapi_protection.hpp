#pragma once

// Data protection on Windows: the Data Protection API for the current user (CryptProtectData),
// without any prompt. Sealed data opens only for the same user on the same machine.

#include "platform/data_protection.hpp"

namespace qh::platform::windows {

class DpapiProtection final : public DataProtection {
 public:
  Result<std::vector<std::uint8_t>> protect(const std::vector<std::uint8_t>& plain) override;
  Result<std::vector<std::uint8_t>> unprotect(const std::vector<std::uint8_t>& sealed) override;
};

}  // namespace qh::platform::windows
