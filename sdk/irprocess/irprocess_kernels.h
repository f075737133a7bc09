// libirprocess's inner kernels and the one place that picks them for the processor.
//
// As in libirparse: a portable scalar reference and, on x86-64, SSE2, SSSE3 and AVX2
// variants that give the same bytes; a level without a better variant of a kernel keeps the
// one of the level below. The instruction-set levels are libirparse's (SIMD_*).
#ifndef QUILLET_SDK_IRPROCESS_KERNELS_H
#define QUILLET_SDK_IRPROCESS_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "irparse_kernels.h"

// The kernels of one instruction-set level.
typedef struct irproc_kernels_t {
    // dst pixel i = src pixel n-1-i, for n pixels of 2 or of 3 bytes.
    void (*reverse2)(const uint8_t* src, size_t n, uint8_t* dst);
    void (*reverse3)(const uint8_t* src, size_t n, uint8_t* dst);
    // Transposes a square block of block2 (block3) pixels of 2 (3) bytes: pixel k of
    // destination row m is pixel m of source row k. Strides are in bytes and may be negative.
    void (*transpose2)(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                       ptrdiff_t dst_stride);
    void (*transpose3)(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                       ptrdiff_t dst_stride);
    int block2;
    int block3;
    // YUYV pairs from palette indices: each pixel its entry's Y, each pair the rounded mean
    // of its two entries' U and V; table entries are Y, U, V in bytes 0..2. pairs > 0.
    void (*yuyv_pairs)(const uint8_t* index, size_t pairs, const uint32_t* table, uint8_t* dst);
} irproc_kernels_t;

// The kernels of a level as far as this build and this processor have them.
const irproc_kernels_t* irproc_kernels_for_level(int level);

// The kernels every call uses: the best level, unless a test forced another one.
const irproc_kernels_t* irproc_kernels(void);

// Test hook: makes every later call use the given level (clamped to what the processor
// runs); a negative level returns to the best one. Not for use while calls are running.
// The Y14 stretch inside the mapping follows irparse_force_level.
void irproc_force_level(int level);

// The level calls use now.
int irproc_current_level(void);

// Per-level kernel sets, filled in by the files of each instruction set.
void irproc_fill_scalar(irproc_kernels_t* k);
void irproc_fill_sse2(irproc_kernels_t* k);
void irproc_fill_ssse3(irproc_kernels_t* k);
void irproc_fill_avx2(irproc_kernels_t* k);

#endif
