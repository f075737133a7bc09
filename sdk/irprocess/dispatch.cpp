#include "irprocess_kernels.h"

#include <atomic>

#if defined(__x86_64__) || defined(_M_X64)
#define IRPROC_X86 1
#endif

namespace
{

struct kernel_sets_t
{
    int best;
    irproc_kernels_t level[SIMD_AVX2 + 1];
};

kernel_sets_t build_kernel_sets()
{
    kernel_sets_t sets{};
    sets.best = irparse_best_level();  // one detection for both libraries
    irproc_kernels_t k{};
    irproc_fill_scalar(&k);
    sets.level[SIMD_SCALAR] = k;
#if IRPROC_X86
    irproc_fill_sse2(&k);
    sets.level[SIMD_SSE2] = k;
    irproc_fill_ssse3(&k);
    sets.level[SIMD_SSSE3] = k;
    irproc_fill_avx2(&k);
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

// Written by irproc_force_level (tests only, between calls), read by every call; atomic so
// that a read never sees a torn value. -1: the best level.
std::atomic<int> forced_level{-1};

}  // namespace

const irproc_kernels_t* irproc_kernels_for_level(int level)
{
    const kernel_sets_t& sets = kernel_sets();
    if (level < 0 || level > sets.best)
        level = sets.best;
    return &sets.level[level];
}

void irproc_force_level(int level)
{
    forced_level.store(level, std::memory_order_relaxed);
}

int irproc_current_level(void)
{
    int level = forced_level.load(std::memory_order_relaxed);
    int best = kernel_sets().best;
    return (level < 0 || level > best) ? best : level;
}

const irproc_kernels_t* irproc_kernels(void)
{
    return irproc_kernels_for_level(irproc_current_level());
}
