// libirparse's kernel levels. Internal to the library and its tests: the public functions check
// their arguments and run the kernels of the level in use (the scalar ones, or Highway's vector
// kernels of image_simd.h); tests force each level, and each Highway target, in turn and compare
// them with the scalar one.
#ifndef QUILLET_SDK_IRPARSE_KERNELS_H
#define QUILLET_SDK_IRPARSE_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "simd_level.h"

// The first and third byte of count 3-byte pixels swapped; the portable reference.
void irparse_swap13_scalar(const uint8_t* src, size_t count, uint8_t* dst);

// The level the library's calls use: SIMD_VECTOR until a call of irparse_simd_force.
int irparse_simd_level(void);

// Makes the library's later calls use level (SIMD_SCALAR or SIMD_VECTOR) (tests and
// benchmarks only; not meant to race with calls in flight). Returns the level now in use.
int irparse_simd_force(int level);

#endif
