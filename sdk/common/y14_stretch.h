// The linear stretch of a Y14 frame onto 0..255 that both image libraries use for grey levels
// and palette indices: the frame's lowest sample becomes 0, its highest 255, values between
// are scaled linearly and rounded to the nearest level; a frame of one value is 0 throughout.
//
// The scalar functions are the reference. The vector kernels (image_simd.h) run the same float
// operations (subtract, convert, multiply, add one half, truncate) lane by lane, so every
// target gives the same bytes; none of them may be contracted into a fused multiply-add, so
// everything that includes this header builds with -ffp-contract=off.
#ifndef QUILLET_SDK_Y14_STRETCH_H
#define QUILLET_SDK_Y14_STRETCH_H

#include <stdint.h>
#include <string.h>

#include "image_simd.h"
#include "simd_level.h"

typedef struct y14_stretch_t {
    uint16_t low; // the frame's lowest sample
    float scale;  // 255 / (highest - lowest), 0 for a one-value frame
} y14_stretch_t;

// Pixels whose levels are worked out at a time: small enough for the stack, large enough that
// the per-chunk overhead vanishes.
enum { Y14_CHUNK = 1024 };

inline y14_stretch_t y14_stretch_between(uint16_t low, uint16_t high)
{
    y14_stretch_t s;
    s.low = low;
    s.scale = high > low ? 255.0f / static_cast<float>(high - low) : 0.0f;
    return s;
}

// The lowest and highest of pixel_num samples.
inline void y14_stretch_bounds_scalar(const uint16_t* src, int pixel_num, uint16_t* low,
                                      uint16_t* high)
{
    uint16_t lo = 0xFFFF;
    uint16_t hi = 0;
    for (int i = 0; i < pixel_num; i++) {
        uint16_t v = src[i];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    *low = lo;
    *high = hi;
}

// The stretch of pixel_num samples (pixel_num > 0).
inline y14_stretch_t y14_stretch_of(const uint16_t* src, int pixel_num)
{
    uint16_t low = 0, high = 0;
    y14_stretch_bounds_scalar(src, pixel_num, &low, &high);
    return y14_stretch_between(low, high);
}

// The level of one sample of the frame the stretch was taken from.
inline uint8_t y14_stretch_level(const y14_stretch_t* s, uint16_t v)
{
    return static_cast<uint8_t>(static_cast<int>(static_cast<float>(v - s->low) * s->scale + 0.5f));
}

// The levels of count samples of the frame whose stretch is (low, scale).
inline void y14_levels_scalar(uint16_t low, float scale, const uint16_t* src, int count,
                              uint8_t* levels)
{
    y14_stretch_t s;
    s.low = low;
    s.scale = scale;
    for (int i = 0; i < count; i++) {
        levels[i] = y14_stretch_level(&s, src[i]);
    }
}

// The stretch of pixel_num samples (pixel_num > 0), by the kernels of level.
inline y14_stretch_t y14_stretch_at(const uint16_t* src, int pixel_num, int level)
{
    if (level == SIMD_SCALAR) {
        return y14_stretch_of(src, pixel_num);
    }
    uint16_t low = 0, high = 0;
    simd_y14_bounds(src, pixel_num, &low, &high);
    return y14_stretch_between(low, high);
}

// The levels of count samples into levels (count bytes), by the kernels of level.
inline void y14_levels_at(const y14_stretch_t* s, const uint16_t* src, int count, uint8_t* levels,
                          int level)
{
    if (level == SIMD_SCALAR) {
        y14_levels_scalar(s->low, s->scale, src, count, levels);
    } else {
        simd_y14_levels(s->low, s->scale, src, count, levels);
    }
}

// A 3-byte palette widened to one 32-bit value an entry: first byte in the low 8 bits.
inline void y14_widen_palette(const uint8_t* palette, uint32_t* wide)
{
    for (int i = 0; i < 256; i++) {
        wide[i] = palette[3 * i] | static_cast<uint32_t>(palette[3 * i + 1]) << 8 |
                  static_cast<uint32_t>(palette[3 * i + 2]) << 16;
    }
}

// Eight bytes stored first byte lowest, whatever the processor's byte order.
inline void y14_store_le64(uint8_t* dst, uint64_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (int k = 0; k < 8; k++) {
        dst[k] = static_cast<uint8_t>(v >> (8 * k));
    }
#else
    memcpy(dst, &v, 8);
#endif
}

// count levels to their 3-byte entries, one pixel at a time: the reference.
inline void y14_lookup3_scalar(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst)
{
    for (int i = 0; i < count; i++) {
        uint32_t e = wide[levels[i]];
        dst[3 * i] = static_cast<uint8_t>(e);
        dst[3 * i + 1] = static_cast<uint8_t>(e >> 8);
        dst[3 * i + 2] = static_cast<uint8_t>(e >> 16);
    }
}

// count levels to their 3-byte entries, eight pixels as three 64-bit stores. Stores that
// overlap (a pixel as four bytes, the next one a byte further on) or gathers were both
// measured slower: the processor commits overlapping stores one by one.
inline void y14_lookup3(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst)
{
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t* l = levels + i;
        uint64_t e0 = wide[l[0]], e1 = wide[l[1]], e2 = wide[l[2]], e3 = wide[l[3]];
        uint64_t e4 = wide[l[4]], e5 = wide[l[5]], e6 = wide[l[6]], e7 = wide[l[7]];
        uint8_t* out = dst + 3 * i;
        y14_store_le64(out, e0 | e1 << 24 | e2 << 48);
        y14_store_le64(out + 8, e2 >> 16 | e3 << 8 | e4 << 32 | e5 << 56);
        y14_store_le64(out + 16, e5 >> 8 | e6 << 16 | e7 << 40);
    }
    y14_lookup3_scalar(levels + i, count - i, wide, dst + 3 * i);
}

// count levels, last first, to their 3-byte entries: y14_lookup3 of the reversed levels,, eight
// pixels as three 64-bit stores.
inline void y14_lookup3_reversed(const uint8_t* levels, int count, const uint32_t* wide,
                                 uint8_t* dst)
{
    const uint8_t* last = levels + count - 1;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t* l = last - i;
        uint64_t e0 = wide[l[0]], e1 = wide[l[-1]], e2 = wide[l[-2]], e3 = wide[l[-3]];
        uint64_t e4 = wide[l[-4]], e5 = wide[l[-5]], e6 = wide[l[-6]], e7 = wide[l[-7]];
        uint8_t* out = dst + 3 * i;
        y14_store_le64(out, e0 | e1 << 24 | e2 << 48);
        y14_store_le64(out + 8, e2 >> 16 | e3 << 8 | e4 << 32 | e5 << 56);
        y14_store_le64(out + 16, e5 >> 8 | e6 << 16 | e7 << 40);
    }
    for (; i < count; i++) {
        uint32_t e = wide[last[-i]];
        dst[3 * i] = static_cast<uint8_t>(e);
        dst[3 * i + 1] = static_cast<uint8_t>(e >> 8);
        dst[3 * i + 2] = static_cast<uint8_t>(e >> 16);
    }
}

// A widened palette's bytes as three planes of 256 (first bytes, second, third), for the vector
// kernels that look bytes up in registers; null where the kernels of level do not.
inline const uint8_t* y14_planes_at(const uint32_t* wide, uint8_t* planes, int level)
{
    if (level == SIMD_SCALAR || !simd_lookup3_takes_planes()) {
        return nullptr;
    }
    for (int i = 0; i < 256; i++) {
        planes[i] = static_cast<uint8_t>(wide[i]);
        planes[256 + i] = static_cast<uint8_t>(wide[i] >> 8);
        planes[512 + i] = static_cast<uint8_t>(wide[i] >> 16);
    }
    return planes;
}

// count levels (last first when reversed) to their 3-byte entries, by the kernels of level;
// planes as y14_planes_at gave them.
inline void y14_lookup3_at(const uint8_t* levels, int count, const uint32_t* wide,
                           const uint8_t* planes, bool reversed, uint8_t* dst, int level)
{
    if (level == SIMD_SCALAR) {
        if (reversed) {
            y14_lookup3_reversed(levels, count, wide, dst);
        } else {
            y14_lookup3_scalar(levels, count, wide, dst);
        }
    } else if (planes != nullptr) {
        simd_lookup3(levels, count, planes, reversed, dst);
    } else if (reversed) {
        y14_lookup3_reversed(levels, count, wide, dst);
    } else {
        y14_lookup3(levels, count, wide, dst);
    }
}

// A whole Y14 frame to 3-byte pixels through a widened palette, by the kernels of level.
inline void y14_map3_at(const uint16_t* src, int pixel_num, const uint32_t* wide, uint8_t* dst,
                        int level)
{
    y14_stretch_t s = y14_stretch_at(src, pixel_num, level);
    uint8_t levels[Y14_CHUNK];
    uint8_t planes[3 * 256];
    const uint8_t* byte_planes = y14_planes_at(wide, planes, level);
    for (int i = 0; i < pixel_num; i += Y14_CHUNK) {
        int count = pixel_num - i < Y14_CHUNK ? pixel_num - i : Y14_CHUNK;
        y14_levels_at(&s, src + i, count, levels, level);
        y14_lookup3_at(levels, count, wide, byte_planes, false, dst + 3 * static_cast<size_t>(i),
                       level);
    }
}

#endif
