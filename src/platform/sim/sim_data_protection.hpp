#pragma once

// Stand-in for the Windows Data Protection API in tests: a reversible sealing with a fixed header
// and a per-instance mask. It protects nothing; it only lets the callers' logic be exercised.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/data_protection.hpp"

namespace qh::platform::sim {

class SimDataProtection final : public DataProtection {
 public:
  explicit SimDataProtection(std::uint8_t mask = 0x5a) : mask_(mask) {}

  Result<std::vector<std::uint8_t>> protect(const std::vector<std::uint8_t>& plain) override {
    std::vector<std::uint8_t> out{'S', 'I', 'M', 'D', 'P'};
    for (auto b : plain) out.push_back(static_cast<std::uint8_t>(b ^ mask_));
    return out;
  }

  Result<std::vector<std::uint8_t>> unprotect(const std::vector<std::uint8_t>& sealed) override {
    static constexpr std::uint8_t header[] = {'S', 'I', 'M', 'D', 'P'};
    if (sealed.size() < sizeof header || !std::equal(header, header + sizeof header, sealed.begin())) {
      return Err("The data is invalid.");
    }
    std::vector<std::uint8_t> out;
    for (auto it = sealed.begin() + sizeof header; it != sealed.end(); ++it)
      out.push_back(static_cast<std::uint8_t>(*it ^ mask_));
    return out;
  }

 private:
  std::uint8_t mask_;
};

}  // namespace qh::platform::sim
