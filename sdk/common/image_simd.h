// The image libraries' vector kernels, written once with Highway and compiled for each of its
// targets; every call runs the best target this processor has (hwy::SetSupportedTargetsForTest
// narrows the choice for tests and benchmarks). Each kernel gives the bytes of its scalar
// reference (image_scalar.h, y14_stretch.h, yuv422_rgb.h) on every target.
#ifndef QUILLET_SDK_IMAGE_SIMD_H
#define QUILLET_SDK_IMAGE_SIMD_H

#include <stddef.h>
#include <stdint.h>

// The lowest and highest of pixel_num samples (pixel_num > 0).
void simd_y14_bounds(const uint16_t* src, int pixel_num, uint16_t* low, uint16_t* high);

// The stretched levels of count samples: (uint8_t)(int)((float)(v - low) * scale + 0.5f).
void simd_y14_levels(uint16_t low, float scale, const uint16_t* src, int count, uint8_t* levels);

void simd_grey3(const uint8_t* levels, int count, uint8_t* dst);
void simd_swap13(const uint8_t* src, size_t count, uint8_t* dst);
void simd_reverse2(const uint8_t* src, size_t count, uint8_t* dst);
void simd_reverse3(const uint8_t* src, size_t count, uint8_t* dst);
void simd_turn2(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst);
void simd_turn3(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst);
void simd_yuyv_pairs(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst);
void simd_yuv422_rgb(const uint8_t* src, int pixel_num, uint8_t* dst, bool bgr);

// Whether simd_lookup3 runs on this target (Arm's byte lookups in registers); where it does not,
// the palette lookups stay scalar, which beats the emulated or slow gathers of the other targets.
bool simd_lookup3_takes_planes(void);

// count levels (last first when reversed) to their 3-byte entries: planes holds each entry's
// first, second and third bytes as three planes of 256.
void simd_lookup3(const uint8_t* levels, int count, const uint8_t* planes, bool reversed,
                  uint8_t* dst);

// The Highway target the kernels run on now (an HWY_* bit).
int64_t simd_target(void);

#endif
