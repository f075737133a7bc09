// The x86-64 kernels. Each function carries its instruction set as a target attribute, so
// the file builds with the baseline flags and nothing here runs unless the dispatcher chose
// its level for a processor that has it.
#include "irprocess_kernels.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>
#include <string.h>

#define SSSE3_FN __attribute__((target("ssse3")))
#define AVX2_FN __attribute__((target("avx2")))

namespace
{

inline __m128i load128(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store128(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// ---- SSE2 ---------------------------------------------------------------------------------

void reverse2_sse2(const uint8_t* src, size_t n, uint8_t* dst)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        __m128i v = load128(src + 2 * (n - 8 - i));
        v = _mm_shufflelo_epi16(v, 0x1b);
        v = _mm_shufflehi_epi16(v, 0x1b);
        store128(dst + 2 * i, _mm_shuffle_epi32(v, 0x4e));
    }
    for (; i < n; ++i)
        memcpy(dst + 2 * i, src + 2 * (n - 1 - i), 2);
}

void transpose2_sse2(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                     ptrdiff_t dst_stride)
{
    __m128i r[8];
    for (int k = 0; k < 8; ++k)
        r[k] = load128(src + k * src_stride);
    __m128i a[8];
    for (int k = 0; k < 4; ++k)
    {
        a[2 * k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
    }
    // a0 = 00 10 01 11 02 12 03 13, a1 = 04 14 .. 07 17, a2 = 20 30 .., and so on
    __m128i b[8];
    b[0] = _mm_unpacklo_epi32(a[0], a[2]);  // 00 10 20 30 01 11 21 31
    b[1] = _mm_unpackhi_epi32(a[0], a[2]);  // 02 .. 03 ..
    b[2] = _mm_unpacklo_epi32(a[1], a[3]);  // 04 .. 05 ..
    b[3] = _mm_unpackhi_epi32(a[1], a[3]);  // 06 .. 07 ..
    b[4] = _mm_unpacklo_epi32(a[4], a[6]);  // 40 50 60 70 41 51 61 71
    b[5] = _mm_unpackhi_epi32(a[4], a[6]);
    b[6] = _mm_unpacklo_epi32(a[5], a[7]);
    b[7] = _mm_unpackhi_epi32(a[5], a[7]);
    for (int k = 0; k < 4; ++k)
    {
        store128(dst + (2 * k) * dst_stride, _mm_unpacklo_epi64(b[k], b[k + 4]));
        store128(dst + (2 * k + 1) * dst_stride, _mm_unpackhi_epi64(b[k], b[k + 4]));
    }
}

// ---- SSSE3 --------------------------------------------------------------------------------

// Five pixels a step from a 16-byte load that starts one byte before them, stored as 16
// bytes whose last is rewritten by the next step; the ends are left to the scalar loop, so
// nothing is read or written outside the two pictures.
SSSE3_FN void reverse3_ssse3(const uint8_t* src, size_t n, uint8_t* dst)
{
    const __m128i order = _mm_setr_epi8(13, 14, 15, 10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3, -1);
    size_t i = 0;
    for (; i + 6 <= n; i += 5)
        store128(dst + 3 * i, _mm_shuffle_epi8(load128(src + 3 * (n - 5 - i) - 1), order));
    for (; i < n; ++i)
        memcpy(dst + 3 * i, src + 3 * (n - 1 - i), 3);
}

// 12 bytes of a row, moved as 8 + 4 so that no access leaves the four pixels.
SSSE3_FN inline __m128i load12(const uint8_t* p)
{
    int32_t tail;
    memcpy(&tail, p + 8, 4);
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_cvtsi32_si128(tail));
}

SSSE3_FN inline void store12(uint8_t* p, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    memcpy(p + 8, &tail, 4);
}

// Four 3-byte pixels widened to 4 bytes, transposed as 32-bit lanes, narrowed again.
SSSE3_FN void transpose3_ssse3(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                               ptrdiff_t dst_stride)
{
    const __m128i widen = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    __m128i r0 = _mm_shuffle_epi8(load12(src), widen);
    __m128i r1 = _mm_shuffle_epi8(load12(src + src_stride), widen);
    __m128i r2 = _mm_shuffle_epi8(load12(src + 2 * src_stride), widen);
    __m128i r3 = _mm_shuffle_epi8(load12(src + 3 * src_stride), widen);
    __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // a0 b0 a1 b1
    __m128i t1 = _mm_unpacklo_epi32(r2, r3);  // c0 d0 c1 d1
    __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // a2 b2 a3 b3
    __m128i t3 = _mm_unpackhi_epi32(r2, r3);  // c2 d2 c3 d3
    store12(dst, _mm_shuffle_epi8(_mm_unpacklo_epi64(t0, t1), narrow));
    store12(dst + dst_stride, _mm_shuffle_epi8(_mm_unpackhi_epi64(t0, t1), narrow));
    store12(dst + 2 * dst_stride, _mm_shuffle_epi8(_mm_unpacklo_epi64(t2, t3), narrow));
    store12(dst + 3 * dst_stride, _mm_shuffle_epi8(_mm_unpackhi_epi64(t2, t3), narrow));
}

// ---- AVX2 ---------------------------------------------------------------------------------

AVX2_FN void reverse2_avx2(const uint8_t* src, size_t n, uint8_t* dst)
{
    const __m256i order = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,
                                           14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
    {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * (n - 16 - i)));
        v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, order), 0x4e);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i), v);
    }
    for (; i < n; ++i)
        memcpy(dst + 2 * i, src + 2 * (n - 1 - i), 2);
}

// Eight entries a step by a gather; each pair's mean by a byte average of the entry with its
// odd neighbour shifted onto it; Y0 and Y1 from the entries, U and V from the means.
AVX2_FN void yuyv_pairs_avx2(const uint8_t* index, size_t pairs, const uint32_t* table,
                             uint8_t* dst)
{
    const __m256i pick_y = _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, 0, -1, 4, -1, 8, -1, 12, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1);
    const __m256i pick_uv = _mm256_setr_epi8(-1, 1, -1, 2, -1, 9, -1, 10, -1, -1, -1, -1, -1, -1,
                                             -1, -1, -1, 1, -1, 2, -1, 9, -1, 10, -1, -1, -1, -1,
                                             -1, -1, -1, -1);
    const int* base = reinterpret_cast<const int*>(table);
    size_t p = 0;
    for (; p + 4 <= pairs; p += 4)
    {
        __m256i idx = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(index + 2 * p)));
        __m256i e = _mm256_i32gather_epi32(base, idx, 4);
        __m256i mean = _mm256_avg_epu8(e, _mm256_srli_epi64(e, 32));
        __m256i out = _mm256_or_si256(_mm256_shuffle_epi8(e, pick_y),
                                      _mm256_shuffle_epi8(mean, pick_uv));
        out = _mm256_permute4x64_epi64(out, 0x08);  // quarters 0 and 2 side by side
        store128(dst + 4 * p, _mm256_castsi256_si128(out));
    }
    for (; p < pairs; ++p)
    {
        uint8_t a[4];
        uint8_t b[4];
        memcpy(a, &table[index[2 * p]], 4);
        memcpy(b, &table[index[2 * p + 1]], 4);
        uint8_t* q = dst + 4 * p;
        q[0] = a[0];
        q[1] = static_cast<uint8_t>((a[1] + b[1] + 1) >> 1);
        q[2] = b[0];
        q[3] = static_cast<uint8_t>((a[2] + b[2] + 1) >> 1);
    }
}

}  // namespace

void irproc_fill_sse2(irproc_kernels_t* k)
{
    k->reverse2 = reverse2_sse2;
    k->transpose2 = transpose2_sse2;
    k->block2 = 8;
}

void irproc_fill_ssse3(irproc_kernels_t* k)
{
    k->reverse3 = reverse3_ssse3;
    k->transpose3 = transpose3_ssse3;
    k->block3 = 4;
}

void irproc_fill_avx2(irproc_kernels_t* k)
{
    k->reverse2 = reverse2_avx2;
    k->yuyv_pairs = yuyv_pairs_avx2;
}

#endif
