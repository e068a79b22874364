// The ONNX Runtime API on Windows (platform/onnx_runtime.hpp): onnxruntime.dll is loaded from the
// program's own folder on first use, its dependencies from there and from the system folder only
// (never the current folder or PATH). The DLL imports the Visual C++ runtime, which only the
// Visual C++ Redistributable installs: when that is missing, the answer names the missing DLLs and
// what to install, and the program goes on without the engines that need the runtime. The same
// for a Windows 10 older than version 2004, which lacks the runtime's dxcore.dll.

#include "platform/onnx_runtime.hpp"

#include <windows.h>

#include <onnxruntime_c_api.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/shell.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform {

namespace {

constexpr const char* kLogTarget = "platform::onnx_runtime";
constexpr const wchar_t* kRuntimeDll = L"onnxruntime.dll";
constexpr const char* kVisualCppRuntimeDlls[] = {"MSVCP140.dll", "MSVCP140_1.dll", "VCRUNTIME140.dll",
                                                 "VCRUNTIME140_1.dll"};
constexpr DWORD kSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// The Visual C++ runtime's DLLs that cannot be loaded from the system folder, comma-separated.
std::string missing_visual_cpp_runtime() {
  std::string missing;
  for (const char* name : kVisualCppRuntimeDlls) {
    HMODULE module = ::LoadLibraryExW(windows::widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
      ::FreeLibrary(module);
      continue;
    }
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

Result<const OrtApi*> load() {
  const auto exe = current_executable_path();
  if (!exe) return Err("The speech runtime cannot be found: the program's folder is unknown");
  const std::filesystem::path dll = exe->parent_path() / kRuntimeDll;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dll, ec)) {
    return Err(
        fmt::format("The speech runtime ({}) is missing. Install Quillharbor again.", windows::narrow(dll.wstring())));
  }
  // The runtime loads dxcore.dll (Windows 10 version 2004 and later) when it creates its
  // environment, and cannot go on without it. Looked for as data only: no code of it runs here.
  if (HMODULE dxcore = ::LoadLibraryExW(L"dxcore.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE); dxcore != nullptr) {
    ::FreeLibrary(dxcore);
  } else {
    return Err("The speech runtime cannot start: it needs Windows 10 version 2004 or later, or Windows 11.");
  }
  HMODULE module = ::LoadLibraryExW(dll.c_str(), nullptr, kSearch);
  if (module == nullptr) {
    const DWORD code = ::GetLastError();
    QH_WARN(kLogTarget, "could not load {} (error {})", windows::narrow(dll.wstring()), code);
    if (const auto missing = missing_visual_cpp_runtime(); !missing.empty()) {
      return Err(fmt::format(
          "The speech runtime cannot start: the Microsoft Visual C++ Redistributable (x64, for Visual Studio "
          "2015-2022) is not installed ({} missing). Install it from Microsoft (vc_redist.x64.exe), then start "
          "Quillharbor again.",
          missing));
    }
    return Err(fmt::format("The speech runtime ({}) cannot be loaded (Windows error {}).",
                           windows::narrow(dll.wstring()), code));
  }
  // The module stays loaded for the life of the process.
  using GetApiBase = const OrtApiBase*(ORT_API_CALL*)();
  const auto get_api_base =
      reinterpret_cast<GetApiBase>(reinterpret_cast<void*>(::GetProcAddress(module, "OrtGetApiBase")));
  const OrtApiBase* base = get_api_base != nullptr ? get_api_base() : nullptr;
  const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (api == nullptr) return Err("The speech runtime does not offer the interface this program needs");
  QH_INFO(kLogTarget, "speech runtime {} loaded", base->GetVersionString());
  return api;
}

}  // namespace

Result<const OrtApi*> onnx_runtime_api() {
  static const Result<const OrtApi*> loaded = load();
  return loaded;
}

}  // namespace qh::platform
