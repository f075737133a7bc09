#include "irparse_kernels.h"

#include <atomic>

#if defined(__x86_64__) || defined(_M_X64)
#define IRPARSE_X86 1
#endif

namespace
{

struct kernel_sets_t
{
    int best;
    irparse_kernels_t level[SIMD_AVX2 + 1];
};

int detect_best_level()
{
#if IRPARSE_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return SIMD_AVX2;
    if (__builtin_cpu_supports("ssse3"))
        return SIMD_SSSE3;
    return SIMD_SSE2;  // part of every x86-64
#else
    return SIMD_SCALAR;
#endif
}

kernel_sets_t build_kernel_sets()
{
    kernel_sets_t sets{};
    sets.best = detect_best_level();
    irparse_kernels_t k{};
    irparse_fill_scalar(&k);
    sets.level[SIMD_SCALAR] = k;
#if IRPARSE_X86
    irparse_fill_sse2(&k);
    sets.level[SIMD_SSE2] = k;
    irparse_fill_ssse3(&k);
    sets.level[SIMD_SSSE3] = k;
    irparse_fill_avx2(&k);
    sets.level[SIMD_AVX2] = k;
#endif
    return sets;
}

// Built once, on the first call from any thread (a function-local static is initialised
// under the compiler's guard), and read-only afterwards.
const kernel_sets_t& kernel_sets()
{
    static const kernel_sets_t sets = build_kernel_sets();
    return sets;
}

// Written by irparse_force_level (tests only, between calls), read by every call; atomic so
// that a read never sees a torn value. -1: the best level.
std::atomic<int> forced_level{-1};

}  // namespace

int irparse_best_level(void)
{
    return kernel_sets().best;
}

const irparse_kernels_t* irparse_kernels_for_level(int level)
{
    const kernel_sets_t& sets = kernel_sets();
    if (level < 0 || level > sets.best)
        level = sets.best;
    return &sets.level[level];
}

void irparse_force_level(int level)
{
    forced_level.store(level, std::memory_order_relaxed);
}

int irparse_current_level(void)
{
    int level = forced_level.load(std::memory_order_relaxed);
    int best = irparse_best_level();
    return (level < 0 || level > best) ? best : level;
}

const irparse_kernels_t* irparse_kernels(void)
{
    return irparse_kernels_for_level(irparse_current_level());
}
