/*
 * Makes, prints and reads 128-bit identifiers held as 16 bytes. New ones are filled with system
 * randomness and then stamped with their version bits. Parsing first strips a "urn:uuid:" prefix
 * or braces, then chooses by the remaining length between 32 plain digits and the hyphenated form,
 * keeping the stripped length so that errors point into the caller's text.
 */
#include "core/uuid.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/os_process.hpp"

namespace qh {

void secure_random_bytes(std::uint8_t* out, size_t length) {
  if (length == 0) return;
  if (!platform::os_random_bytes(out, length)) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
}

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  secure_random_bytes(b.data(), b.size());
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xff
  // becomes 0x4f in the first and 0xbf in the second.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

bool Uuid::is_nil() const {
  for (auto v : bytes_) {
    if (v) return false;
  }
  return true;
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives digit groups of 8, 4, 4, 4 and 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 0xf];
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string invalid_character(char c, size_t index) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}", c,
      index + 1);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  size_t offset = 0;
  std::string_view body = text;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    offset = 1;
  }
  std::array<std::uint8_t, 16> bytes{};
  if (body.size() == 32) {
    for (size_t i = 0; i < 32; ++i) {
      int v = hex_value(body[i]);
      if (v < 0) return Err(invalid_character(body[i], i + offset));
      // The high digit comes first: "a7" leaves 0x0a, then 0x0a << 4 | 7 = 0xa7.
      bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
    }
    return Uuid(bytes);
  }
  if (body.size() == 36) {
    static constexpr size_t group_len[] = {8, 4, 4, 4, 12};
    size_t pos = 0, byte = 0;
    for (size_t g = 0; g < 5; ++g) {
      if (g > 0) {
        if (body[pos] != '-') {
          return Err(fmt::format("invalid group count: expected 5, found {}", g));
        }
        ++pos;
      }
      for (size_t i = 0; i < group_len[g]; ++i, ++pos) {
        int v = hex_value(body[pos]);
        if (v < 0) {
          // A hyphen here means the group ended early, so the error names the group and the `i`
          // digits found.
          if (body[pos] == '-') {
            return Err(fmt::format("invalid group length in group {}: expected {}, found {}", g, group_len[g], i));
          }
          return Err(invalid_character(body[pos], pos + offset));
        }
        bytes[byte / 2] = static_cast<std::uint8_t>(bytes[byte / 2] << 4 | v);
        ++byte;
      }
    }
    return Uuid(bytes);
  }
  // For other lengths a bad character is reported before the length, as it is the more exact
  // reason.
  for (size_t i = 0; i < body.size(); ++i) {
    if (hex_value(body[i]) < 0 && body[i] != '-') return Err(invalid_character(body[i], i + offset));
  }
  return Err(fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
}

}  // namespace qh
