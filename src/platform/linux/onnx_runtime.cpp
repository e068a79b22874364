// The ONNX Runtime API on Linux (platform/onnx_runtime.hpp): the program links the runtime.

#include "platform/onnx_runtime.hpp"

#include <onnxruntime_c_api.h>

namespace qh::platform {

Result<const OrtApi*> onnx_runtime_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (api == nullptr) return Err("The speech runtime does not offer the interface this program needs");
  return api;
}

}  // namespace qh::platform
