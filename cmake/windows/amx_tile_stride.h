// Force-included into ggml's AMX module of the Windows build. GCC 12's AMX tile load and store
// macros pass the row stride as `long`, which has 32 bits on 64-bit Windows, and the assembler
// refuses a 32-bit index register beside a 64-bit base. These forms pass a 64-bit stride.
#pragma once
#include <immintrin.h>

#undef _tile_loadd_internal
#define _tile_loadd_internal(dst, base, stride)                                                      \
  __asm__ volatile("{tileloadd\t(%0,%1,1), %%tmm" #dst "|tileloadd\t%%tmm" #dst ", [%0+%1*1]}" :: \
                       "r"((const void*)(base)), "r"((long long)(stride)))
#undef _tile_stream_loadd_internal
#define _tile_stream_loadd_internal(dst, base, stride)                                                   \
  __asm__ volatile("{tileloaddt1\t(%0,%1,1), %%tmm" #dst "|tileloaddt1\t%%tmm" #dst ", [%0+%1*1]}" :: \
                       "r"((const void*)(base)), "r"((long long)(stride)))
#undef _tile_stored_internal
#define _tile_stored_internal(src, base, stride)                                                    \
  __asm__ volatile("{tilestored\t%%tmm" #src ", (%0,%1,1)|tilestored\t[%0+%1*1], %%tmm" #src "}" :: \
                       "r"((void*)(base)), "r"((long long)(stride))                                 \
                   : "memory")
