/*
 * Seals and opens byte blobs with the system's data protection. Both directions share one helper
 * and differ in the system call alone, so their remaining arguments stay matched.
 */
#include "platform/windows/dpapi_protection.hpp"

#include <windows.h>
#include <dpapi.h>

#include <limits>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

Result<std::vector<std::uint8_t>> run(const std::vector<std::uint8_t>& input, bool seal) {
  // The blob's length field is a DWORD; a larger size would be cut short by the cast below.
  if (input.size() > std::numeric_limits<DWORD>::max()) return Err("The data is too large to protect.");
  // An empty input still needs a valid pointer (a null one is refused as invalid data).
  BYTE none = 0;
  DATA_BLOB in{static_cast<DWORD>(input.size()), input.empty() ? &none : const_cast<BYTE*>(input.data())};
  DATA_BLOB out{};
  const BOOL ok = seal ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                       : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return Err(error_text(::GetLastError()));
  // The system allocated the output, so it is copied into a vector first, then zeroed and given
  // back with LocalFree.
  std::vector<std::uint8_t> result(out.pbData, out.pbData + out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return result;
}

}  // namespace

Result<std::vector<std::uint8_t>> DpapiProtection::protect(const std::vector<std::uint8_t>& plain) {
  return run(plain, true);
}

Result<std::vector<std::uint8_t>> DpapiProtection::unprotect(const std::vector<std::uint8_t>& sealed) {
  return run(sealed, false);
}

}  // namespace qh::platform::windows

namespace qh::platform {

std::shared_ptr<DataProtection> system_data_protection() { return std::make_shared<windows::DpapiProtection>(); }

}  // namespace qh::platform
