// The linear stretch of a Y14 frame onto 0..255 that both image libraries use for grey levels
// and palette indices: the frame's lowest sample becomes 0, its highest 255, values between
// are scaled linearly and rounded to the nearest level; a frame of one value is 0 throughout.
//
// The scalar functions are the reference. The SSE2 and AVX2 variants run the same float
// operations (subtract, convert, multiply, add one half, truncate) lane by lane, so every
// level gives the same bytes; none of them may be contracted into a fused multiply-add.
#ifndef QUILLET_SDK_Y14_STRETCH_H
#define QUILLET_SDK_Y14_STRETCH_H

#include <stdint.h>
#include <string.h>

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

// The stretch of pixel_num samples (pixel_num > 0).
inline y14_stretch_t y14_stretch_of(const uint16_t* src, int pixel_num)
{
    uint16_t low = 0xFFFF;
    uint16_t high = 0;
    for (int i = 0; i < pixel_num; i++) {
        uint16_t v = src[i];
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    return y14_stretch_between(low, high);
}

// The level of one sample of the frame the stretch was taken from.
inline uint8_t y14_stretch_level(const y14_stretch_t* s, uint16_t v)
{
    return static_cast<uint8_t>(static_cast<int>(static_cast<float>(v - s->low) * s->scale + 0.5f));
}

#if SIMD_X86

inline y14_stretch_t y14_stretch_of_sse2(const uint16_t* src, int pixel_num)
{
    // SSE2 compares 16-bit lanes as signed only: flipping the top bit keeps the order.
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    __m128i low = _mm_set1_epi16(0x7FFF);
    __m128i high = _mm_set1_epi16(static_cast<short>(0x8000));
    int i = 0;
    for (; i + 8 <= pixel_num; i += 8) {
        __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), flip);
        low = _mm_min_epi16(low, v);
        high = _mm_max_epi16(high, v);
    }
    uint16_t lows[8], highs[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lows), _mm_xor_si128(low, flip));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(highs), _mm_xor_si128(high, flip));
    uint16_t lo = 0xFFFF, hi = 0;
    for (int k = 0; k < 8; k++) {
        lo = lows[k] < lo ? lows[k] : lo;
        hi = highs[k] > hi ? highs[k] : hi;
    }
    for (; i < pixel_num; i++) {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    return y14_stretch_between(lo, hi);
}

SIMD_TARGET_AVX2 inline y14_stretch_t y14_stretch_of_avx2(const uint16_t* src, int pixel_num)
{
    __m256i low0 = _mm256_set1_epi16(-1), low1 = low0;
    __m256i high0 = _mm256_setzero_si256(), high1 = high0;
    int i = 0;
    for (; i + 32 <= pixel_num; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 16));
        low0 = _mm256_min_epu16(low0, a);
        high0 = _mm256_max_epu16(high0, a);
        low1 = _mm256_min_epu16(low1, b);
        high1 = _mm256_max_epu16(high1, b);
    }
    uint16_t lows[16], highs[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lows), _mm256_min_epu16(low0, low1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(highs), _mm256_max_epu16(high0, high1));
    uint16_t lo = 0xFFFF, hi = 0;
    for (int k = 0; k < 16; k++) {
        lo = lows[k] < lo ? lows[k] : lo;
        hi = highs[k] > hi ? highs[k] : hi;
    }
    for (; i < pixel_num; i++) {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    return y14_stretch_between(lo, hi);
}

// Eight samples' levels as 16-bit lanes.
inline __m128i y14_levels8_sse2(__m128i v, __m128i low, __m128 scale)
{
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i zero = _mm_setzero_si128();
    __m128i d = _mm_sub_epi16(v, low);
    __m128 a = _mm_cvtepi32_ps(_mm_unpacklo_epi16(d, zero));
    __m128 b = _mm_cvtepi32_ps(_mm_unpackhi_epi16(d, zero));
    __m128i ia = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(a, scale), half));
    __m128i ib = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(b, scale), half));
    return _mm_packs_epi32(ia, ib);
}

inline void y14_levels_sse2(const y14_stretch_t* s, const uint16_t* src, int count, uint8_t* levels)
{
    const __m128i low = _mm_set1_epi16(static_cast<short>(s->low));
    const __m128 scale = _mm_set1_ps(s->scale);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
        __m128i out =
            _mm_packus_epi16(y14_levels8_sse2(a, low, scale), y14_levels8_sse2(b, low, scale));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + i), out);
    }
    for (; i < count; i++) {
        levels[i] = y14_stretch_level(s, src[i]);
    }
}

// Sixteen samples' levels as 16-bit lanes, in order.
SIMD_TARGET_AVX2 inline __m256i y14_levels16_avx2(__m256i v, __m256i low, __m256 scale)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256i zero = _mm256_setzero_si256();
    __m256i d = _mm256_sub_epi16(v, low);
    // unpack and pack both work within 128-bit lanes, so the order comes back as it was
    __m256 a = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(d, zero));
    __m256 b = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(d, zero));
    __m256i ia = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(a, scale), half));
    __m256i ib = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(b, scale), half));
    return _mm256_packs_epi32(ia, ib);
}

SIMD_TARGET_AVX2 inline void y14_levels_avx2(const y14_stretch_t* s, const uint16_t* src, int count,
                                             uint8_t* levels)
{
    const __m256i low = _mm256_set1_epi16(static_cast<short>(s->low));
    const __m256 scale = _mm256_set1_ps(s->scale);
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 16));
        __m256i out =
            _mm256_packus_epi16(y14_levels16_avx2(a, low, scale), y14_levels16_avx2(b, low, scale));
        out = _mm256_permute4x64_epi64(out, 0xD8); // packus interleaved the two lanes
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + i), out);
    }
    for (; i < count; i++) {
        levels[i] = y14_stretch_level(s, src[i]);
    }
}

#endif // SIMD_X86

// The stretch of pixel_num samples (pixel_num > 0), by the instructions of level.
inline y14_stretch_t y14_stretch_at(const uint16_t* src, int pixel_num, int level)
{
#if SIMD_X86
    if (level >= SIMD_AVX2) {
        return y14_stretch_of_avx2(src, pixel_num);
    }
    if (level >= SIMD_SSE2) {
        return y14_stretch_of_sse2(src, pixel_num);
    }
#endif
    (void)level;
    return y14_stretch_of(src, pixel_num);
}

// The levels of count samples into levels (count bytes), by the instructions of level.
inline void y14_levels_at(const y14_stretch_t* s, const uint16_t* src, int count, uint8_t* levels,
                          int level)
{
#if SIMD_X86
    if (level >= SIMD_AVX2) {
        y14_levels_avx2(s, src, count, levels);
        return;
    }
    if (level >= SIMD_SSE2) {
        y14_levels_sse2(s, src, count, levels);
        return;
    }
#endif
    (void)level;
    for (int i = 0; i < count; i++) {
        levels[i] = y14_stretch_level(s, src[i]);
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

// A whole Y14 frame to 3-byte pixels through a widened palette, by the instructions of level.
inline void y14_map3_at(const uint16_t* src, int pixel_num, const uint32_t* wide, uint8_t* dst,
                        int level)
{
    y14_stretch_t s = y14_stretch_at(src, pixel_num, level);
    uint8_t levels[Y14_CHUNK];
    for (int i = 0; i < pixel_num; i += Y14_CHUNK) {
        int count = pixel_num - i < Y14_CHUNK ? pixel_num - i : Y14_CHUNK;
        y14_levels_at(&s, src + i, count, levels, level);
        if (level == SIMD_SCALAR) {
            y14_lookup3_scalar(levels, count, wide, dst + 3 * static_cast<size_t>(i));
        } else {
            y14_lookup3(levels, count, wide, dst + 3 * static_cast<size_t>(i));
        }
    }
}

#endif
