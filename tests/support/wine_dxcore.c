/* A stand-in for Windows' dxcore.dll, for the tests under Wine only (never beside the program).
 * ONNX Runtime 1.22 looks for graphics adapters through DXCore when it creates its environment,
 * and loads dxcore.dll (part of Windows) at that first call; Wine 8.0 has none, and the failed
 * load ends the process. This one makes no adapter factory (E_NOINTERFACE), and the runtime goes
 * on with the CPU. The tests find it on Wine's search path (WINEPATH). The function is declared
 * from its documentation; the compiler's headers have no dxcore.h. */
#include <windows.h>

__declspec(dllexport) HRESULT WINAPI DXCoreCreateAdapterFactory(REFIID riid, void** factory);

HRESULT WINAPI DXCoreCreateAdapterFactory(REFIID riid, void** factory) {
  (void)riid;
  if (factory != NULL) *factory = NULL;
  return E_NOINTERFACE;
}
