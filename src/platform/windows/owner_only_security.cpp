/*
 * Reads the user and default owner SIDs from the process token and builds a one-entry access list
 * from the user's. Token data arrives as a byte buffer whose structure points to a SID inside that
 * same buffer, so the SID functions copy the bytes out before it goes. The constructor chains
 * user_, acl_, descriptor_ and attributes_ by pointer, and a nonzero error_ marks a build that
 * stopped early.
 */
#include "platform/windows/owner_only_security.hpp"

namespace qh::platform::windows {

namespace {

// One class of information of the process token, or empty with the error in `error`.
std::vector<std::uint8_t> token_information(TOKEN_INFORMATION_CLASS what, std::uint32_t& error) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error = ::GetLastError();
    return {};
  }
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  // The first call only asks for the size; the second fills the buffer.
  std::vector<std::uint8_t> information(size);
  if (size == 0 || !::GetTokenInformation(token, what, information.data(), size, &size)) {
    // Read before CloseHandle, which could overwrite the last error.
    error = ::GetLastError();
    if (error == 0) error = ERROR_INVALID_DATA;
    information.clear();
  }
  ::CloseHandle(token);
  return information;
}

// TOKEN_USER of the process token, or empty with the error in `error`.
std::vector<std::uint8_t> token_user(std::uint32_t& error) { return token_information(TokenUser, error); }

std::vector<std::uint8_t> sid_bytes(PSID sid) {
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return std::vector<std::uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

}  // namespace

std::vector<std::uint8_t> current_user_sid() {
  std::uint32_t error = 0;
  const auto user = token_user(error);
  if (user.empty()) return {};
  return sid_bytes(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

std::vector<std::uint8_t> current_default_owner_sid() {
  std::uint32_t error = 0;
  const auto owner = token_information(TokenOwner, error);
  if (owner.empty()) return {};
  return sid_bytes(reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
}

OwnerOnlySecurity::OwnerOnlySecurity(For target) {
  user_ = token_user(error_);
  if (user_.empty()) return;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  // The ACE's SidStart is already the SID's first DWORD, so it is subtracted once: with a 28-byte
  // SID, 8 + 12 - 4 + 28 = 44.
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  acl_.resize((acl_size + 3) & ~3u);
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  const DWORD inherit = target == For::Directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  // The chain stops at the first failure, so GetLastError belongs to that call. The descriptor
  // keeps a pointer to acl_, which must not be resized afterwards.
  if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
      !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    error_ = ::GetLastError();
    // Zero would make attributes() and dacl() hand out a half-built descriptor.
    if (error_ == 0) error_ = ERROR_INVALID_SECURITY_DESCR;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

}  // namespace qh::platform::windows
