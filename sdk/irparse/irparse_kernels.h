// libirparse's inner kernels and the one place that picks them for the processor.
//
// Each kernel exists as a portable scalar reference and, on x86-64, as SSE2, SSSE3 and AVX2
// variants; a level that has no better variant of a kernel keeps the one of the level below.
// Every variant gives the same bytes as the scalar reference. The Y14 stretch lives here
// because libirprocess's palette mapping uses the same one.
#ifndef QUILLET_SDK_IRPARSE_KERNELS_H
#define QUILLET_SDK_IRPARSE_KERNELS_H

#include <stddef.h>
#include <stdint.h>

// Instruction-set levels, each one including the ones below it.
enum { SIMD_SCALAR = 0, SIMD_SSE2 = 1, SIMD_SSSE3 = 2, SIMD_AVX2 = 3 };

// A frame's stretch: index = ((sample - low) * scale + 0x8000) >> 16, at most 255.
// scale is round(255 * 65536 / (high - low)), or 0 for a frame of one value.
typedef struct y14_stretch_t {
    uint16_t low;
    uint32_t scale;
} y14_stretch_t;

// The kernels of one instruction-set level.
typedef struct irparse_kernels_t {
    // Lowest and highest of n samples (n > 0).
    void (*min_max_u16)(const uint16_t* src, size_t n, uint16_t* low, uint16_t* high);
    // Palette index of each of n samples.
    void (*stretch_index)(const uint16_t* src, size_t n, const y14_stretch_t* stretch,
                          uint8_t* index);
    // Three bytes a pixel from a table of 256 entries (bytes 0..2 of each uint32_t, in
    // memory order), for n indices.
    void (*lookup3)(const uint8_t* index, size_t n, const uint32_t* table, uint8_t* dst);
    // Swaps bytes 0 and 2 of n 3-byte pixels.
    void (*swap13)(const uint8_t* src, size_t n, uint8_t* dst);
} irparse_kernels_t;

// The kernels of a level as far as this build and this processor have them.
const irparse_kernels_t* irparse_kernels_for_level(int level);

// The best level the processor runs (SIMD_SCALAR on builds for other processors).
int irparse_best_level(void);

// The kernels every call uses: the best level, unless a test forced another one.
const irparse_kernels_t* irparse_kernels(void);

// Test hook: makes every later call use the given level (clamped to what the processor
// runs); a negative level returns to the best one. Not for use while calls are running.
void irparse_force_level(int level);

// The level calls use now.
int irparse_current_level(void);

// Per-level kernel sets, filled in by the files of each instruction set.
void irparse_fill_scalar(irparse_kernels_t* k);
void irparse_fill_sse2(irparse_kernels_t* k);
void irparse_fill_ssse3(irparse_kernels_t* k);
void irparse_fill_avx2(irparse_kernels_t* k);

// The stretch of a frame of n > 0 samples.
y14_stretch_t irparse_y14_stretch(const uint16_t* src, size_t n);

// Stretch and palette of n > 0 samples into 3 bytes a pixel: table holds the 256 entries
// as in lookup3. Works through the frame in pieces so the indices stay in cache.
void irparse_y14_lookup3(const uint16_t* src, size_t n, const uint32_t* table, uint8_t* dst);

// A 3-byte-entry palette as the table lookup3 reads.
void irparse_palette_table(const uint8_t* palette, uint32_t* table);

#endif
