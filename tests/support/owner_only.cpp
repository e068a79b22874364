/*
 * Checks who may open a file or enter a directory and answers with a gtest result whose message
 * gives the reason. On Windows the access list is read and put through a chain of tests, from a
 * missing list down to the account of an entry, and both functions share that path. Elsewhere both
 * compare the permission bits from stat with one exact mode.
 */
#include "support/owner_only.hpp"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include <cstdint>

#include "platform/windows/owner_only_security.hpp"
#else
#include <sys/stat.h>
#endif

namespace qh::test {

#ifdef _WIN32
namespace {

// Wine keeps no security descriptor of a file of its own: it answers one made from the file's Unix
// mode (the user's entry, LocalSystem's, and Everyone's for any "other" bit), without the
// protected flag.
bool under_wine() {
  // Every Windows process has ntdll.dll loaded, so a lookup that takes no reference is enough;
  // Wine's ntdll exports wine_get_version and Windows' own does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

::testing::AssertionResult only_the_owner_may_open(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The list that dacl points to lies inside the block returned in sd, so sd has to outlive the
  // last look at it. The branches below set result instead of returning, so that the one LocalFree
  // is reached.
  const DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "GetNamedSecurityInfoW failed: " << rc;
  auto result = ::testing::AssertionSuccess();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const auto user = platform::windows::current_user_sid();
  std::uint8_t system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  if (user.empty() || !::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size)) {
    result = ::testing::AssertionFailure() << "cannot read the user's SID";
  } else if (dacl == nullptr) {
    result = ::testing::AssertionFailure() << "no access list: everyone may open the file";
  } else if (dacl->AceCount == 0) {
    result = ::testing::AssertionFailure() << "an empty access list: not even the owner may open the file";
  } else if (!under_wine() &&
             (!::GetSecurityDescriptorControl(sd, &control, &revision) || (control & SE_DACL_PROTECTED) == 0)) {
    result = ::testing::AssertionFailure() << "the access list takes entries from the directory";
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) {
        result = ::testing::AssertionFailure() << "unreadable entry " << i;
        break;
      }
      if (static_cast<const ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      // The account's identifier is stored in place at the end of the entry, beginning at
      // SidStart, so that field's address serves as the PSID.
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      if (!::EqualSid(sid, const_cast<std::uint8_t*>(user.data())) && !::EqualSid(sid, system_sid)) {
        result = ::testing::AssertionFailure() << "entry " << i << " allows someone other than the owner";
        break;
      }
    }
  }
  ::LocalFree(sd);
  return result;
}

::testing::AssertionResult only_the_owner_may_enter(const std::filesystem::path& p) {
  return only_the_owner_may_open(p);
}
#else
namespace {

::testing::AssertionResult has_mode(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << "cannot stat " << path;
  // The mask drops the file type and the set-id and sticky bits. The match is exact: a regular
  // file with st_mode 0100644 gives 0644 and fails against 0600, and so does the stricter 0400.
  if ((st.st_mode & 0777) != mode) {
    return ::testing::AssertionFailure() << "mode " << std::oct << (st.st_mode & 0777) << ", not " << mode;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult only_the_owner_may_open(const std::filesystem::path& path) { return has_mode(path, 0600); }

::testing::AssertionResult only_the_owner_may_enter(const std::filesystem::path& path) { return has_mode(path, 0700); }
#endif

}  // namespace qh::test
