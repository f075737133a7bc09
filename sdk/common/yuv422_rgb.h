// YUV422 (YUYV) to RGB or BGR, BT.601 limited range in 16.16 fixed point, results clamped to
// 0..255: the conversion both image libraries use (libirparse's yuv422_to_rgb, libirprocess's
// display sweep). A pixel pair Y0 U Y1 V shares its U and V; an odd last pixel has its own Y and
// U and a neutral V.
//
// The scalar function is the reference; the vector kernel (image_simd.h) computes the same
// integer sums lane by lane.
#ifndef QUILLET_SDK_YUV422_RGB_H
#define QUILLET_SDK_YUV422_RGB_H

#include <stdint.h>

#include "image_simd.h"
#include "simd_level.h"

inline uint8_t yuv422_clamp_u8(int v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One pixel: red, green, blue at rgb[r], rgb[1], rgb[2 - r] (r = 0 for RGB, 2 for BGR).
inline void yuv422_pixel(int y, int u, int v, uint8_t* rgb, int r)
{
    int c = (y - 16) * 76284;
    int d = u - 128;
    int e = v - 128;
    rgb[r] = yuv422_clamp_u8((c + 104595 * e + 32768) >> 16);
    rgb[1] = yuv422_clamp_u8((c - 25690 * d - 53281 * e + 32768) >> 16);
    rgb[2 - r] = yuv422_clamp_u8((c + 132186 * d + 32768) >> 16);
}

// pixel_num pixels of src (pixel_num > 0) to 3-byte pixels; bgr swaps red and blue.
inline void yuv422_rgb_scalar(const uint8_t* src, int pixel_num, uint8_t* dst, bool bgr)
{
    const int r = bgr ? 2 : 0;
    int i = 0;
    for (; i + 1 < pixel_num; i += 2) {
        const uint8_t* in = src + 2 * i;
        yuv422_pixel(in[0], in[1], in[3], dst + 3 * i, r);
        yuv422_pixel(in[2], in[1], in[3], dst + 3 * i + 3, r);
    }
    if (i < pixel_num) {
        const uint8_t* in = src + 2 * i;
        yuv422_pixel(in[0], in[1], 128, dst + 3 * i, r);
    }
}

// The conversion by the kernels of level.
inline void yuv422_rgb_at(const uint8_t* src, int pixel_num, uint8_t* dst, bool bgr, int level)
{
    if (level == SIMD_SCALAR) {
        yuv422_rgb_scalar(src, pixel_num, dst, bgr);
    } else {
        simd_yuv422_rgb(src, pixel_num, dst, bgr);
    }
}

#endif
