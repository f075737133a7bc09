// libirprocess's inner kernels, one table per level: the scalar kernels, or Highway's vector
// kernels of image_simd.h. Internal to the library and its tests: the public functions check
// their arguments and call the table of the level in use; tests force each level, and each
// Highway target, in turn and compare them with the scalar one.
#ifndef QUILLET_SDK_IRPROCESS_KERNELS_H
#define QUILLET_SDK_IRPROCESS_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "simd_level.h"

typedef struct irprocess_kernels_t {
    // count pixels of 2 or 3 bytes in reverse order (a mirrored row, or a whole picture turned by
    // 180)
    void (*reverse2)(const uint8_t* src, size_t count, uint8_t* dst);
    void (*reverse3)(const uint8_t* src, size_t count, uint8_t* dst);
    // a w x h picture turned by 90 degrees, clockwise or not
    void (*turn2)(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst);
    void (*turn3)(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst);
    // count (even) palette levels to YUYV through a widened YUV palette
    void (*yuyv_pairs)(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst);
} irprocess_kernels_t;

// The portable kernels, also the reference of every other level.
void irprocess_reverse2_scalar(const uint8_t* src, size_t count, uint8_t* dst);
void irprocess_reverse3_scalar(const uint8_t* src, size_t count, uint8_t* dst);
void irprocess_turn2_scalar(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst);
void irprocess_turn3_scalar(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst);
void irprocess_yuyv_pairs_scalar(const uint8_t* levels, int count, const uint32_t* wide,
                                 uint8_t* dst);

// The kernel table of a level.
const irprocess_kernels_t* irprocess_kernels_of(int level);

// The level the library's calls use: SIMD_VECTOR until a call of irprocess_simd_force.
int irprocess_simd_level(void);

// Makes the library's later calls use level (SIMD_SCALAR or SIMD_VECTOR) (tests and
// benchmarks only; not meant to race with calls in flight). Returns the level now in use.
int irprocess_simd_force(int level);

#endif
