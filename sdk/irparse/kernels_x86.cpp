// The x86-64 kernels. Each function carries its instruction set as a target attribute, so
// the file builds with the baseline flags and nothing here runs unless the dispatcher chose
// its level for a processor that has it.
#include "irparse_kernels.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>
#include <string.h>

#define SSSE3_FN __attribute__((target("ssse3")))
#define AVX2_FN __attribute__((target("avx2")))

namespace
{

// ---- SSE2 ---------------------------------------------------------------------------------

void min_max_u16_sse2(const uint16_t* src, size_t n, uint16_t* low, uint16_t* high)
{
    uint16_t lo = src[0];
    uint16_t hi = src[0];
    size_t i = 0;
    if (n >= 8)
    {
        // SSE2 compares signed 16-bit lanes only: flipping the top bit maps unsigned order
        // onto signed order.
        const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
        __m128i vmin = _mm_set1_epi16(0x7fff);
        __m128i vmax = _mm_set1_epi16(static_cast<short>(0x8000));
        for (; i + 8 <= n; i += 8)
        {
            __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)),
                                      bias);
            vmin = _mm_min_epi16(vmin, v);
            vmax = _mm_max_epi16(vmax, v);
        }
        alignas(16) uint16_t mins[8];
        alignas(16) uint16_t maxs[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(mins), _mm_xor_si128(vmin, bias));
        _mm_store_si128(reinterpret_cast<__m128i*>(maxs), _mm_xor_si128(vmax, bias));
        for (int j = 0; j < 8; ++j)
        {
            lo = mins[j] < lo ? mins[j] : lo;
            hi = maxs[j] > hi ? maxs[j] : hi;
        }
    }
    for (; i < n; ++i)
    {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    *low = lo;
    *high = hi;
}

// (d * scale + 0x8000) >> 16 in 16-bit lanes: scale = high * 65536 + low_part with high at
// most 255, and the result at most 255, so every partial sum fits 16 bits.
inline __m128i stretch8_sse2(__m128i v, __m128i low, __m128i scale_lo, __m128i scale_hi)
{
    __m128i d = _mm_sub_epi16(v, low);
    __m128i q = _mm_mulhi_epu16(d, scale_lo);
    q = _mm_add_epi16(q, _mm_srli_epi16(_mm_mullo_epi16(d, scale_lo), 15));
    return _mm_add_epi16(q, _mm_mullo_epi16(d, scale_hi));
}

void stretch_index_sse2(const uint16_t* src, size_t n, const y14_stretch_t* stretch,
                        uint8_t* index)
{
    const __m128i low = _mm_set1_epi16(static_cast<short>(stretch->low));
    const __m128i scale_lo = _mm_set1_epi16(static_cast<short>(stretch->scale & 0xffff));
    const __m128i scale_hi = _mm_set1_epi16(static_cast<short>(stretch->scale >> 16));
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
    {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
        __m128i q = _mm_packus_epi16(stretch8_sse2(a, low, scale_lo, scale_hi),
                                     stretch8_sse2(b, low, scale_lo, scale_hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(index + i), q);
    }
    for (; i < n; ++i)
        index[i] = static_cast<uint8_t>(((src[i] - stretch->low) * stretch->scale + 0x8000u) >> 16);
}

// ---- SSSE3 --------------------------------------------------------------------------------

// Five pixels a step: 16 bytes loaded and stored, the 16th byte is the next pixel's first
// and is rewritten by the next step; the last steps are left to the scalar loop.
SSSE3_FN void swap13_ssse3(const uint8_t* src, size_t n, uint8_t* dst)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    size_t i = 0;
    for (; i + 6 <= n; i += 5)
    {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm_shuffle_epi8(v, order));
    }
    for (; i < n; ++i)
    {
        dst[3 * i] = src[3 * i + 2];
        dst[3 * i + 1] = src[3 * i + 1];
        dst[3 * i + 2] = src[3 * i];
    }
}

// ---- AVX2 ---------------------------------------------------------------------------------

AVX2_FN void min_max_u16_avx2(const uint16_t* src, size_t n, uint16_t* low, uint16_t* high)
{
    uint16_t lo = src[0];
    uint16_t hi = src[0];
    size_t i = 0;
    if (n >= 32)
    {
        __m256i min0 = _mm256_set1_epi16(-1);
        __m256i min1 = min0;
        __m256i max0 = _mm256_setzero_si256();
        __m256i max1 = max0;
        for (; i + 32 <= n; i += 32)
        {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 16));
            min0 = _mm256_min_epu16(min0, a);
            max0 = _mm256_max_epu16(max0, a);
            min1 = _mm256_min_epu16(min1, b);
            max1 = _mm256_max_epu16(max1, b);
        }
        min0 = _mm256_min_epu16(min0, min1);
        max0 = _mm256_max_epu16(max0, max1);
        __m128i mn = _mm_min_epu16(_mm256_castsi256_si128(min0), _mm256_extracti128_si256(min0, 1));
        __m128i mx = _mm_max_epu16(_mm256_castsi256_si128(max0), _mm256_extracti128_si256(max0, 1));
        // minpos finds the lowest lane; the highest is the lowest of the complement
        lo = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(mn)));
        hi = static_cast<uint16_t>(
            ~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(mx, _mm_set1_epi16(-1)))));
    }
    for (; i < n; ++i)
    {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    *low = lo;
    *high = hi;
}

AVX2_FN inline __m256i stretch16_avx2(__m256i v, __m256i low, __m256i scale_lo, __m256i scale_hi)
{
    __m256i d = _mm256_sub_epi16(v, low);
    __m256i q = _mm256_mulhi_epu16(d, scale_lo);
    q = _mm256_add_epi16(q, _mm256_srli_epi16(_mm256_mullo_epi16(d, scale_lo), 15));
    return _mm256_add_epi16(q, _mm256_mullo_epi16(d, scale_hi));
}

AVX2_FN void stretch_index_avx2(const uint16_t* src, size_t n, const y14_stretch_t* stretch,
                                uint8_t* index)
{
    const __m256i low = _mm256_set1_epi16(static_cast<short>(stretch->low));
    const __m256i scale_lo = _mm256_set1_epi16(static_cast<short>(stretch->scale & 0xffff));
    const __m256i scale_hi = _mm256_set1_epi16(static_cast<short>(stretch->scale >> 16));
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
    {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 16));
        // packus works per 128-bit lane; the permute puts the four quarters back in order
        __m256i q = _mm256_packus_epi16(stretch16_avx2(a, low, scale_lo, scale_hi),
                                        stretch16_avx2(b, low, scale_lo, scale_hi));
        q = _mm256_permute4x64_epi64(q, 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + i), q);
    }
    for (; i < n; ++i)
        index[i] = static_cast<uint8_t>(((src[i] - stretch->low) * stretch->scale + 0x8000u) >> 16);
}

// Eight entries a step by a gather; their fourth bytes are squeezed out and the 24 bytes
// stored as 16 + 8, so nothing lands past the destination.
AVX2_FN void lookup3_avx2(const uint8_t* index, size_t n, const uint32_t* table, uint8_t* dst)
{
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1,
                                             -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1,
                                             -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const int* base = reinterpret_cast<const int*>(table);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index + i)));
        __m256i px = _mm256_i32gather_epi32(base, idx, 4);
        px = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(px, squeeze), join);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm256_castsi256_si128(px));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * i + 16),
                         _mm256_extracti128_si256(px, 1));
    }
    for (; i < n; ++i)
        memcpy(dst + 3 * i, &table[index[i]], 3);
}

}  // namespace

void irparse_fill_sse2(irparse_kernels_t* k)
{
    k->min_max_u16 = min_max_u16_sse2;
    k->stretch_index = stretch_index_sse2;
}

void irparse_fill_ssse3(irparse_kernels_t* k)
{
    k->swap13 = swap13_ssse3;
}

void irparse_fill_avx2(irparse_kernels_t* k)
{
    k->min_max_u16 = min_max_u16_avx2;
    k->stretch_index = stretch_index_avx2;
    k->lookup3 = lookup3_avx2;
}

#endif
