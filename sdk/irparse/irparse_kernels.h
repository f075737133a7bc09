// libirparse's inner kernels by instruction-set level. Internal to the library and its tests:
// the public functions check their arguments and run the kernels of the level in use; tests
// force each level in turn and compare it with the scalar one.
#ifndef QUILLET_SDK_IRPARSE_KERNELS_H
#define QUILLET_SDK_IRPARSE_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "simd_level.h"

// The first and third byte of count 3-byte pixels swapped; the portable reference.
void irparse_swap13_scalar(const uint8_t* src, size_t count, uint8_t* dst);

#if SIMD_X86
void irparse_swap13_sse2(const uint8_t* src, size_t count, uint8_t* dst);
void irparse_swap13_avx2(const uint8_t* src, size_t count, uint8_t* dst);

// count grey levels as 3-byte pixels of that level, without a table (SSSE3 and up).
void irparse_grey3_ssse3(const uint8_t* levels, int count, uint8_t* dst);
#endif

// The level the library's calls use: the processor's best until a call of irparse_simd_force.
int irparse_simd_level(void);

// Makes the library's later calls use level, capped to the processor's best (tests and
// benchmarks only; not meant to race with calls in flight). Returns the level now in use.
int irparse_simd_force(int level);

#endif
