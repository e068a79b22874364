#pragma once
// The ONNX Runtime API the speech engines stand on (the Parakeet recognizer, the Silero voice
// detector). On Linux the program links the runtime. On Windows the runtime's DLL needs the Visual
// C++ runtime, which a clean system lacks: the program does not import it, but loads it from its
// own folder when a speech engine first needs it, so that the program starts anyway and only
// these engines answer with an error that says what to install (platform/windows/onnx_runtime.cpp).

#include <string>

#include "core/result.hpp"

struct OrtApi;

namespace qh::platform {

// The runtime's API table, loaded on the first call; afterwards the same answer every time. On
// Windows, when the Visual C++ runtime is missing, the error names its missing DLLs and says what to
// install.
Result<const OrtApi*> onnx_runtime_api();

}  // namespace qh::platform
