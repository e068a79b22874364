#pragma once

// A security descriptor that lets only the current user reach a new file or directory: a
// protected DACL (nothing inherited from the parent) with one entry granting the user full
// access. It is what the Linux code's 0600 files and 0700 directories mean on Windows.

#include <windows.h>

#include <cstdint>
#include <vector>

namespace qh::platform::windows {

class OwnerOnlySecurity {
 public:
  enum class For { File, Directory };  // a directory passes the entry on to what is made inside it

  explicit OwnerOnlySecurity(For target = For::File);
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // For CreateFileW / CreateDirectoryW; nullptr when the descriptor could not be built (then
  // `error()` holds the GetLastError() value and nothing must be created without it).
  SECURITY_ATTRIBUTES* attributes() { return error_ == 0 ? &attributes_ : nullptr; }
  // The access list alone, for SetSecurityInfo on what exists already; nullptr as above.
  ACL* dacl() { return error_ == 0 ? reinterpret_cast<ACL*>(acl_.data()) : nullptr; }
  std::uint32_t error() const { return error_; }

 private:
  std::vector<std::uint8_t> user_;  // TOKEN_USER of the process token, which holds the user's SID
  std::vector<std::uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  std::uint32_t error_ = 0;
};

// The current user's SID (from the process token) as bytes; empty when it cannot be read.
std::vector<std::uint8_t> current_user_sid();

// The SID that owns what the process creates (the token's default owner: the user, or the
// Administrators group in an elevated process) as bytes; empty when it cannot be read.
std::vector<std::uint8_t> current_default_owner_sid();

}  // namespace qh::platform::windows
