#include "core/os_process.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "platform/windows/thread_description.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform {

namespace windows {

// Thread descriptions (Windows 10 1607 and later) are looked up in kernel32 at run time; the
// compiler's headers do not declare them.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, wchar_t**);

template <class Fn>
Fn kernel32_function(const char* name) {
  const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

std::optional<std::wstring> current_thread_description() {
  static const auto get = kernel32_function<GetThreadDescriptionFn>("GetThreadDescription");
  wchar_t* text = nullptr;
  if (get == nullptr || FAILED(get(::GetCurrentThread(), &text)) || text == nullptr) return std::nullopt;
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

}  // namespace windows

void set_current_thread_os_name(std::string_view name) {
  // Windows keeps the whole name; the other systems' 15 characters are kept for the same look.
  static const auto set = windows::kernel32_function<windows::SetThreadDescriptionFn>("SetThreadDescription");
  if (set == nullptr) return;
  const std::wstring wide = windows::widen(name.substr(0, 15));
  set(::GetCurrentThread(), wide.c_str());
}

unsigned affinity_cpu_count() {
  const auto cpus = affinity_cpus();
  if (!cpus.empty()) return static_cast<unsigned>(cpus.size());
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<unsigned> affinity_cpus() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  std::vector<unsigned> out;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) return out;
  for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8; ++cpu) {
    if ((process_mask >> cpu) & 1) out.push_back(cpu);
  }
  return out;
}

bool os_random_bytes(std::uint8_t* out, std::size_t length) { return kernel_random_bytes(out, length) == 0; }

int kernel_random_bytes(std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(length, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return EIO;
    out += chunk;
    length -= chunk;
  }
  return 0;
}

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = windows::widen(name);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;  // not set (an empty value answers 1: its terminating null)
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length >= size) return std::nullopt;  // changed meanwhile and grew; none rather than a torn value
  value.resize(length);
  return windows::narrow(value);
}

}  // namespace qh::platform
