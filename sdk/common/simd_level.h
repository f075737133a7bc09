// The instruction-set levels of the image libraries' kernels, and the processor's best one.
// Kernels above SSE2 are compiled with a target attribute, never with -march, so one build runs
// on every x86-64 and each library picks its kernels once at run time.
#ifndef QUILLET_SDK_SIMD_LEVEL_H
#define QUILLET_SDK_SIMD_LEVEL_H

// QUILLET_NO_SIMD builds the portable kernels alone, as for a processor other than x86-64.
#if (defined(__x86_64__) || defined(_M_X64)) && !defined(QUILLET_NO_SIMD)
#define SIMD_X86 1
#include <immintrin.h>
#define SIMD_TARGET_SSSE3 __attribute__((target("ssse3")))
#define SIMD_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define SIMD_X86 0
#endif

// Lowest first; a level runs every kernel of the levels below it.
enum {
    SIMD_SCALAR = 0, // portable C++, the reference every other level must equal
    SIMD_SSE2 = 1,   // present on every x86-64
    SIMD_SSSE3 = 2,
    SIMD_AVX2 = 3
};

// The best level this processor (and its operating system, for the AVX registers) runs.
inline int simd_level_detect(void)
{
#if SIMD_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return SIMD_AVX2;
    }
    if (__builtin_cpu_supports("ssse3")) {
        return SIMD_SSSE3;
    }
    return SIMD_SSE2;
#else
    return SIMD_SCALAR;
#endif
}

// The level to run: the wanted one, capped to what the processor has.
inline int simd_level_cap(int wanted)
{
    int best = simd_level_detect();
    if (wanted < SIMD_SCALAR) {
        return SIMD_SCALAR;
    }
    return wanted < best ? wanted : best;
}

#endif
