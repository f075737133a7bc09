// YUV422 (YUYV) to RGB or BGR, BT.601 limited range in 16.16 fixed point, results clamped to
// 0..255: the conversion both image libraries use (libirparse's yuv422_to_rgb, libirprocess's
// display sweep). A pixel pair Y0 U Y1 V shares its U and V; an odd last pixel has its own Y and
// U and a neutral V.
//
// The scalar function is the reference. The SSSE3 one gives the same bytes: it splits each
// coefficient K into 65536 * Kh + Kl with Kl in the 16-bit range, so that the sums are exact in
// 32-bit lanes, (a * K + ... + 32768) >> 16 = (a * Kh + ...) + ((a * Kl + ... + 32768) >> 16).
#ifndef QUILLET_SDK_YUV422_RGB_H
#define QUILLET_SDK_YUV422_RGB_H

#include <stdint.h>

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

#if SIMD_X86

// A 32-bit lane of two 16-bit coefficients: lo multiplies the lane's low half, hi its high one.
inline int yuv422_pair(int lo, int hi)
{
    return static_cast<int>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF));
}

// With a = y - 16, d = u - 128, e = v - 128: R = 76284 a + 104595 e, G = 76284 a - 25690 d -
// 53281 e, B = 76284 a + 132186 d, split as 76284 = 65536 + 10748, 104595 = 2 * 65536 - 26477,
// -53281 = -65536 + 12255, 132186 = 2 * 65536 + 1114. The (d, e) lanes take the chroma parts
// by one multiply-add each; a's parts are shared by the three channels.
#define YUV422_R_HI yuv422_pair(0, 2)
#define YUV422_R_LO yuv422_pair(0, -26477)
#define YUV422_G_HI yuv422_pair(0, -1)
#define YUV422_G_LO yuv422_pair(-25690, 12255)
#define YUV422_B_HI yuv422_pair(2, 0)
#define YUV422_B_LO yuv422_pair(1114, 0)

// Output byte 3p + k is channel k of pixel p: the shuffles that spread 16 bytes of one channel
// over three 16-byte blocks (-1 leaves a byte 0).
#define YUV422_SPREAD_R0 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5
#define YUV422_SPREAD_G0 -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1
#define YUV422_SPREAD_B0 -1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1
#define YUV422_SPREAD_R1 -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1
#define YUV422_SPREAD_G1 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10
#define YUV422_SPREAD_B1 -1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1
#define YUV422_SPREAD_R2 -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1
#define YUV422_SPREAD_G2 -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1
#define YUV422_SPREAD_B2 10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15

// One channel of four pixels: a (32-bit), c_lo = 10748 a + 32768 and the (d, e) lanes.
SIMD_TARGET_SSSE3 inline __m128i yuv422_channel_ssse3(__m128i a, __m128i c_lo, __m128i de,
                                                      __m128i k_hi, __m128i k_lo)
{
    __m128i hi = _mm_add_epi32(a, _mm_madd_epi16(de, k_hi));
    __m128i lo = _mm_add_epi32(c_lo, _mm_madd_epi16(de, k_lo));
    return _mm_add_epi32(hi, _mm_srai_epi32(lo, 16));
}

// Sixteen pixels (32 bytes of src) to 48 bytes of dst.
SIMD_TARGET_SSSE3 inline void yuv422_rgb16_ssse3(const uint8_t* src, uint8_t* dst, bool bgr)
{
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i y_off = _mm_set1_epi16(16);
    const __m128i c_off = _mm_set1_epi16(128);
    // (a, 16384) lanes times (10748, 2): 10748 a + 32768 in one multiply-add
    const __m128i half_lanes = _mm_set1_epi16(16384);
    const __m128i a_k = _mm_set1_epi32(yuv422_pair(10748, 2));
    const __m128i r_hi = _mm_set1_epi32(YUV422_R_HI), r_lo = _mm_set1_epi32(YUV422_R_LO);
    const __m128i g_hi = _mm_set1_epi32(YUV422_G_HI), g_lo = _mm_set1_epi32(YUV422_G_LO);
    const __m128i b_hi = _mm_set1_epi32(YUV422_B_HI), b_lo = _mm_set1_epi32(YUV422_B_LO);

    __m128i channel[3][2]; // R, G, B as 8 x 16 bits, for pixels 0..7 and 8..15
    for (int half = 0; half < 2; half++) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * half));
        __m128i y = _mm_sub_epi16(_mm_and_si128(v, low_bytes), y_off);
        __m128i uv = _mm_sub_epi16(_mm_srli_epi16(v, 8), c_off); // d0 e0 d1 e1 d2 e2 d3 e3
        // each pixel's (d, e): the pair's, twice
        __m128i de[2] = {_mm_unpacklo_epi32(uv, uv), _mm_unpackhi_epi32(uv, uv)};
        __m128i a2[2] = {_mm_unpacklo_epi16(y, half_lanes), _mm_unpackhi_epi16(y, half_lanes)};
        __m128i out4[3][2];
        for (int q = 0; q < 2; q++) {
            __m128i c_lo = _mm_madd_epi16(a2[q], a_k);
            __m128i a = _mm_srai_epi32(_mm_slli_epi32(a2[q], 16), 16);
            out4[0][q] = yuv422_channel_ssse3(a, c_lo, de[q], r_hi, r_lo);
            out4[1][q] = yuv422_channel_ssse3(a, c_lo, de[q], g_hi, g_lo);
            out4[2][q] = yuv422_channel_ssse3(a, c_lo, de[q], b_hi, b_lo);
        }
        for (int k = 0; k < 3; k++) {
            channel[k][half] = _mm_packs_epi32(out4[k][0], out4[k][1]);
        }
    }
    // clamped to 0..255 by the unsigned saturation of the pack
    __m128i r = _mm_packus_epi16(channel[0][0], channel[0][1]);
    __m128i g = _mm_packus_epi16(channel[1][0], channel[1][1]);
    __m128i b = _mm_packus_epi16(channel[2][0], channel[2][1]);
    if (bgr) {
        __m128i t = r;
        r = b;
        b = t;
    }
    __m128i out0 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(r, _mm_setr_epi8(YUV422_SPREAD_R0)),
                     _mm_shuffle_epi8(g, _mm_setr_epi8(YUV422_SPREAD_G0))),
        _mm_shuffle_epi8(b, _mm_setr_epi8(YUV422_SPREAD_B0)));
    __m128i out1 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(r, _mm_setr_epi8(YUV422_SPREAD_R1)),
                     _mm_shuffle_epi8(g, _mm_setr_epi8(YUV422_SPREAD_G1))),
        _mm_shuffle_epi8(b, _mm_setr_epi8(YUV422_SPREAD_B1)));
    __m128i out2 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(r, _mm_setr_epi8(YUV422_SPREAD_R2)),
                     _mm_shuffle_epi8(g, _mm_setr_epi8(YUV422_SPREAD_G2))),
        _mm_shuffle_epi8(b, _mm_setr_epi8(YUV422_SPREAD_B2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), out1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), out2);
}

SIMD_TARGET_AVX2 inline __m256i yuv422_channel_avx2(__m256i a, __m256i c_lo, __m256i de,
                                                    __m256i k_hi, __m256i k_lo)
{
    __m256i hi = _mm256_add_epi32(a, _mm256_madd_epi16(de, k_hi));
    __m256i lo = _mm256_add_epi32(c_lo, _mm256_madd_epi16(de, k_lo));
    return _mm256_add_epi32(hi, _mm256_srai_epi32(lo, 16));
}

// Thirty-two pixels (64 bytes of src) to 96 bytes of dst: the SSSE3 steps in both 128-bit
// lanes at once, the low lane on pixels 0..15, the high one on 16..31.
SIMD_TARGET_AVX2 inline void yuv422_rgb32_avx2(const uint8_t* src, uint8_t* dst, bool bgr)
{
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i y_off = _mm256_set1_epi16(16);
    const __m256i c_off = _mm256_set1_epi16(128);
    const __m256i half_lanes = _mm256_set1_epi16(16384);
    const __m256i a_k = _mm256_set1_epi32(yuv422_pair(10748, 2));
    const __m256i r_hi = _mm256_set1_epi32(YUV422_R_HI), r_lo = _mm256_set1_epi32(YUV422_R_LO);
    const __m256i g_hi = _mm256_set1_epi32(YUV422_G_HI), g_lo = _mm256_set1_epi32(YUV422_G_LO);
    const __m256i b_hi = _mm256_set1_epi32(YUV422_B_HI), b_lo = _mm256_set1_epi32(YUV422_B_LO);

    __m256i channel[3][2];
    for (int half = 0; half < 2; half++) {
        __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * half))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32 + 16 * half)), 1);
        __m256i y = _mm256_sub_epi16(_mm256_and_si256(v, low_bytes), y_off);
        __m256i uv = _mm256_sub_epi16(_mm256_srli_epi16(v, 8), c_off);
        __m256i de[2] = {_mm256_unpacklo_epi32(uv, uv), _mm256_unpackhi_epi32(uv, uv)};
        __m256i a2[2] = {_mm256_unpacklo_epi16(y, half_lanes), _mm256_unpackhi_epi16(y, half_lanes)};
        __m256i out8[3][2];
        for (int q = 0; q < 2; q++) {
            __m256i c_lo = _mm256_madd_epi16(a2[q], a_k);
            __m256i a = _mm256_srai_epi32(_mm256_slli_epi32(a2[q], 16), 16);
            out8[0][q] = yuv422_channel_avx2(a, c_lo, de[q], r_hi, r_lo);
            out8[1][q] = yuv422_channel_avx2(a, c_lo, de[q], g_hi, g_lo);
            out8[2][q] = yuv422_channel_avx2(a, c_lo, de[q], b_hi, b_lo);
        }
        for (int k = 0; k < 3; k++) {
            channel[k][half] = _mm256_packs_epi32(out8[k][0], out8[k][1]);
        }
    }
    __m256i r = _mm256_packus_epi16(channel[0][0], channel[0][1]);
    __m256i g = _mm256_packus_epi16(channel[1][0], channel[1][1]);
    __m256i b = _mm256_packus_epi16(channel[2][0], channel[2][1]);
    if (bgr) {
        __m256i t = r;
        r = b;
        b = t;
    }
    __m256i out0 = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(r, _mm256_setr_epi8(YUV422_SPREAD_R0, YUV422_SPREAD_R0)),
                        _mm256_shuffle_epi8(g, _mm256_setr_epi8(YUV422_SPREAD_G0, YUV422_SPREAD_G0))),
        _mm256_shuffle_epi8(b, _mm256_setr_epi8(YUV422_SPREAD_B0, YUV422_SPREAD_B0)));
    __m256i out1 = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(r, _mm256_setr_epi8(YUV422_SPREAD_R1, YUV422_SPREAD_R1)),
                        _mm256_shuffle_epi8(g, _mm256_setr_epi8(YUV422_SPREAD_G1, YUV422_SPREAD_G1))),
        _mm256_shuffle_epi8(b, _mm256_setr_epi8(YUV422_SPREAD_B1, YUV422_SPREAD_B1)));
    __m256i out2 = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(r, _mm256_setr_epi8(YUV422_SPREAD_R2, YUV422_SPREAD_R2)),
                        _mm256_shuffle_epi8(g, _mm256_setr_epi8(YUV422_SPREAD_G2, YUV422_SPREAD_G2))),
        _mm256_shuffle_epi8(b, _mm256_setr_epi8(YUV422_SPREAD_B2, YUV422_SPREAD_B2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(out0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm256_castsi256_si128(out1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm256_castsi256_si128(out2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), _mm256_extracti128_si256(out0, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 64), _mm256_extracti128_si256(out1, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 80), _mm256_extracti128_si256(out2, 1));
}

SIMD_TARGET_SSSE3 inline void yuv422_rgb_ssse3(const uint8_t* src, int pixel_num, uint8_t* dst,
                                               bool bgr)
{
    int i = 0;
    for (; i + 16 <= pixel_num; i += 16) {
        yuv422_rgb16_ssse3(src + 2 * i, dst + 3 * i, bgr);
    }
    if (i < pixel_num) {
        yuv422_rgb_scalar(src + 2 * i, pixel_num - i, dst + 3 * i, bgr);
    }
}

SIMD_TARGET_AVX2 inline void yuv422_rgb_avx2(const uint8_t* src, int pixel_num, uint8_t* dst,
                                             bool bgr)
{
    int i = 0;
    for (; i + 32 <= pixel_num; i += 32) {
        yuv422_rgb32_avx2(src + 2 * i, dst + 3 * i, bgr);
    }
    yuv422_rgb_ssse3(src + 2 * i, pixel_num - i, dst + 3 * i, bgr);
}

#endif // SIMD_X86

// The conversion at an instruction-set level (SSSE3 and AVX2 have vector kernels).
inline void yuv422_rgb_at(const uint8_t* src, int pixel_num, uint8_t* dst, bool bgr, int level)
{
#if SIMD_X86
    if (level >= SIMD_AVX2) {
        yuv422_rgb_avx2(src, pixel_num, dst, bgr);
        return;
    }
    if (level >= SIMD_SSSE3) {
        yuv422_rgb_ssse3(src, pixel_num, dst, bgr);
        return;
    }
#endif
    (void)level;
    yuv422_rgb_scalar(src, pixel_num, dst, bgr);
}

#endif
