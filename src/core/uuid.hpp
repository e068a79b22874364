#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qh {

// A 128-bit identifier. Version 4 values come from the operating system's secure random source.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid new_v4();
  static Uuid nil() { return Uuid(); }
  // Accepts the hyphenated, simple (32 digits), braced and "urn:uuid:" forms, in either case.
  // Errors are the reason texts ("invalid length: ...", "invalid character: ...").
  static Result<Uuid> parse(std::string_view text);

  // Hyphenated lower-case form, 36 characters.
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Fills `out` from the secure random source; aborts the process if the source fails (there is no
// safe fallback for key and nonce material).
void secure_random_bytes(std::uint8_t* out, size_t length);

}  // namespace qh
