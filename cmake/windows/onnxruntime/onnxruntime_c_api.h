// ONNX Runtime's C API header as MinGW's GCC reads it. On Windows the header is written for MSVC:
// it names the calling convention `_stdcall`, which GCC knows only in its GNU language modes (this
// build compiles strict C++), and it uses one SAL annotation outside the part it defines away for
// other compilers (MinGW's sal.h defines the annotations away). This folder comes before the
// header's own on the Windows build's include path; the header itself follows unchanged.
#pragma once

#include <sal.h>

#ifndef _stdcall
#define _stdcall __stdcall
#endif

#include_next <onnxruntime_c_api.h>
