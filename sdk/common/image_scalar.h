// The portable image kernels both image libraries run at their scalar level: the reference every
// vector target must equal byte for byte, and what Highway's scalar target runs.
#ifndef QUILLET_SDK_IMAGE_SCALAR_H
#define QUILLET_SDK_IMAGE_SCALAR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The first and third byte of count 3-byte pixels swapped.
inline void image_swap13_scalar(const uint8_t* src, size_t count, uint8_t* dst)
{
    for (size_t i = 0; i < count; i++) {
        dst[3 * i] = src[3 * i + 2];
        dst[3 * i + 1] = src[3 * i + 1];
        dst[3 * i + 2] = src[3 * i];
    }
}

// count grey levels as 3-byte pixels of that level.
inline void image_grey3_scalar(const uint8_t* levels, int count, uint8_t* dst)
{
    for (int i = 0; i < count; i++) {
        dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = levels[i];
    }
}

// One pixel of n bytes, moved as a unit.
template <int n> struct image_pixel_t {
    uint8_t b[n];
};

// count pixels of n bytes in reverse order.
template <int n> inline void image_reverse_scalar(const uint8_t* src, size_t count, uint8_t* dst)
{
    const image_pixel_t<n>* in = reinterpret_cast<const image_pixel_t<n>*>(src);
    image_pixel_t<n>* out = reinterpret_cast<image_pixel_t<n>*>(dst);
    for (size_t i = 0; i < count; i++) {
        out[i] = in[count - 1 - i];
    }
}

// A w x h picture of n-byte pixels turned by 90 degrees: the result is h wide and w high.
// Clockwise, source (x, y) lands at (h - 1 - y, x); anticlockwise at (y, w - 1 - x). In square
// tiles, so that both tiles stay in the first-level cache.
template <int n>
inline void image_turn_scalar(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    const int tile = 32;
    const image_pixel_t<n>* in = reinterpret_cast<const image_pixel_t<n>*>(src);
    image_pixel_t<n>* out = reinterpret_cast<image_pixel_t<n>*>(dst);
    for (int y0 = 0; y0 < h; y0 += tile) {
        int y1 = y0 + tile < h ? y0 + tile : h;
        for (int x0 = 0; x0 < w; x0 += tile) {
            int x1 = x0 + tile < w ? x0 + tile : w;
            for (int x = x0; x < x1; x++) {
                image_pixel_t<n>* row = clockwise ? out + static_cast<size_t>(x) * h + (h - 1)
                                                  : out + static_cast<size_t>(w - 1 - x) * h;
                for (int y = y0; y < y1; y++) {
                    const image_pixel_t<n>& p = in[static_cast<size_t>(y) * w + x];
                    if (clockwise) {
                        *(row - y) = p;
                    } else {
                        row[y] = p;
                    }
                }
            }
        }
    }
}

// count (even) palette levels to YUYV through a widened YUV palette: each pixel its entry's Y,
// a pixel pair the rounded means of its two entries' U and V.
inline void image_yuyv_pairs_scalar(const uint8_t* levels, int count, const uint32_t* wide,
                                    uint8_t* dst)
{
    for (int i = 0; i + 1 < count; i += 2) {
        uint32_t a = wide[levels[i]], b = wide[levels[i + 1]];
        uint8_t* out = dst + 2 * i;
        out[0] = static_cast<uint8_t>(a);
        out[1] = static_cast<uint8_t>(((a >> 8 & 0xFF) + (b >> 8 & 0xFF) + 1) / 2);
        out[2] = static_cast<uint8_t>(b);
        out[3] = static_cast<uint8_t>(((a >> 16 & 0xFF) + (b >> 16 & 0xFF) + 1) / 2);
    }
}

#endif
