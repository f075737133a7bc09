// libirprocess's x86 kernels: SSE2 (every x86-64), SSSE3 and AVX2, each equal byte for byte to
// the scalar kernel it stands in for. Compiled for the baseline; the SSSE3 and AVX2 functions
// carry target attributes and run only where the processor has them.
#include "irprocess_kernels.h"

#if SIMD_X86

#include <cstring>

namespace {

inline __m128i load128(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store128(uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// ---- reversal of 2-byte pixels

inline __m128i reverse8x16_sse2(__m128i v)
{
    v = _mm_shufflelo_epi16(v, 0x1B);
    v = _mm_shufflehi_epi16(v, 0x1B);
    return _mm_shuffle_epi32(v, 0x4E);
}

void reverse2_sse2(const uint8_t* src, size_t count, uint8_t* dst)
{
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        store128(dst + 2 * x, reverse8x16_sse2(load128(src + 2 * (count - 8 - x))));
    }
    irprocess_reverse2_scalar(src, count - x, dst + 2 * x);
}

SIMD_TARGET_AVX2 void reverse2_avx2(const uint8_t* src, size_t count, uint8_t* dst)
{
    const __m256i reverse = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,
                                             14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m256i v =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * (count - 16 - x)));
        v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, reverse), 0x4E);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * x), v);
    }
    reverse2_sse2(src, count - x, dst + 2 * x);
}

// ---- reversal of 3-byte pixels

// Five pixels (15 bytes) a step. Pixel 0 goes first on its own, so that every 16-byte load
// stays inside the row; each 16-byte store's last byte belongs to the next pixel, which a later
// store or the tail rewrites.
SIMD_TARGET_SSSE3 void reverse3_ssse3(const uint8_t* src, size_t count, uint8_t* dst)
{
    if (count < 7) {
        irprocess_reverse3_scalar(src, count, dst);
        return;
    }
    const __m128i reverse = _mm_setr_epi8(12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2, -1);
    std::memcpy(dst, src + 3 * (count - 1), 3);
    size_t x = 1;
    for (; x + 6 <= count; x += 5) {
        store128(dst + 3 * x, _mm_shuffle_epi8(load128(src + 3 * (count - 5 - x)), reverse));
    }
    irprocess_reverse3_scalar(src, count - x, dst + 3 * x);
}

// ---- 90-degree turns

// Source (x, y) of a w x h picture lands clockwise at (h - 1 - y, x), anticlockwise at
// (y, w - 1 - x). The turns move square blocks of b x b pixels: b source rows are loaded
// (bottom row first when clockwise, so that a transposed row comes out in destination order),
// transposed in registers and stored as b destination rows. The strips the blocks do not
// cover go pixel by pixel.
template <int n>
void turn_rest(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst, int wb, int hb)
{
    for (int y = 0; y < h; y++) {
        for (int x = (y < hb ? wb : 0); x < w; x++) {
            size_t at = clockwise ? static_cast<size_t>(x) * h + (h - 1 - y)
                                  : static_cast<size_t>(w - 1 - x) * h + y;
            std::memcpy(dst + n * at, src + n * (static_cast<size_t>(y) * w + x), n);
        }
    }
}

// Block (x0, y0)'s first source row as loaded (its bottom row when clockwise) with the step to
// the next one, and its first destination row with the step to the next, all in bytes.
struct block_t {
    const uint8_t* in;
    ptrdiff_t in_step;
    uint8_t* out;
    ptrdiff_t out_step;
};

inline block_t block_at(const uint8_t* src, int w, int h, int n, int b, bool clockwise, int x0,
                        int y0, uint8_t* dst)
{
    block_t k;
    ptrdiff_t row = static_cast<ptrdiff_t>(w) * n;
    ptrdiff_t column = static_cast<ptrdiff_t>(h) * n;
    if (clockwise) {
        k.in = src + (y0 + b - 1) * row + x0 * n;
        k.in_step = -row;
        k.out = dst + x0 * column + (h - b - y0) * n;
        k.out_step = column;
    } else {
        k.in = src + y0 * row + x0 * n;
        k.in_step = row;
        k.out = dst + (w - 1 - x0) * column + y0 * n;
        k.out_step = -column;
    }
    return k;
}

// Blocks go tile by tile, so that a tile's source rows and destination rows stay in the
// first-level cache while its blocks are moved.
const int tile = 32;

#define FOR_EACH_BLOCK(b, wb, hb, x0, y0)                                                          \
    for (int ty = 0; ty < (hb); ty += tile)                                                        \
        for (int tx = 0; tx < (wb); tx += tile)                                                    \
            for (int y0 = ty; y0 < (hb) && y0 < ty + tile; y0 += (b))                              \
                for (int x0 = tx; x0 < (wb) && x0 < tx + tile; x0 += (b))

template <bool clockwise> void turn2_blocks_sse2(const uint8_t* src, int w, int h, uint8_t* dst)
{
    int wb = w & ~7, hb = h & ~7;
    FOR_EACH_BLOCK(8, wb, hb, x0, y0)
    {
        block_t k = block_at(src, w, h, 2, 8, clockwise, x0, y0, dst);
        const uint8_t* p = k.in;
        __m128i a0 = load128(p), a1 = load128(p + k.in_step), a2 = load128(p + 2 * k.in_step);
        __m128i a3 = load128(p + 3 * k.in_step), a4 = load128(p + 4 * k.in_step);
        __m128i a5 = load128(p + 5 * k.in_step), a6 = load128(p + 6 * k.in_step);
        __m128i a7 = load128(p + 7 * k.in_step);
        __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
        __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
        __m128i b4 = _mm_unpacklo_epi16(a4, a5), b5 = _mm_unpackhi_epi16(a4, a5);
        __m128i b6 = _mm_unpacklo_epi16(a6, a7), b7 = _mm_unpackhi_epi16(a6, a7);
        __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
        __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
        __m128i c4 = _mm_unpacklo_epi32(b4, b6), c5 = _mm_unpackhi_epi32(b4, b6);
        __m128i c6 = _mm_unpacklo_epi32(b5, b7), c7 = _mm_unpackhi_epi32(b5, b7);
        uint8_t* q = k.out;
        ptrdiff_t step = k.out_step;
        store128(q, _mm_unpacklo_epi64(c0, c4));
        store128(q + step, _mm_unpackhi_epi64(c0, c4));
        store128(q + 2 * step, _mm_unpacklo_epi64(c1, c5));
        store128(q + 3 * step, _mm_unpackhi_epi64(c1, c5));
        store128(q + 4 * step, _mm_unpacklo_epi64(c2, c6));
        store128(q + 5 * step, _mm_unpackhi_epi64(c2, c6));
        store128(q + 6 * step, _mm_unpacklo_epi64(c3, c7));
        store128(q + 7 * step, _mm_unpackhi_epi64(c3, c7));
    }
    turn_rest<2>(src, w, h, clockwise, dst, wb, hb);
}

void turn2_sse2(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    if (clockwise) {
        turn2_blocks_sse2<true>(src, w, h, dst);
    } else {
        turn2_blocks_sse2<false>(src, w, h, dst);
    }
}

// One source row of a 3-byte block: four pixels widened to 32 bits each. A 16-byte load reads
// 4 bytes past the pixels, so the last bytes of the source are loaded exactly.
SIMD_TARGET_SSSE3 inline __m128i widen3(const uint8_t* p, const uint8_t* wide_end, __m128i widen)
{
    __m128i v;
    if (p <= wide_end) {
        v = load128(p);
    } else {
        int32_t tail;
        std::memcpy(&tail, p + 8, 4);
        v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                               _mm_cvtsi32_si128(tail));
    }
    return _mm_shuffle_epi8(v, widen);
}

// One destination row of a 3-byte block: four 32-bit pixels narrowed and stored as exactly
// 12 bytes, so no block writes outside its pixels.
SIMD_TARGET_SSSE3 inline void narrow3(uint8_t* q, __m128i v, __m128i narrow)
{
    v = _mm_shuffle_epi8(v, narrow);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q), v);
    int32_t tail = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    std::memcpy(q + 8, &tail, 4);
}

// 4 x 4 blocks of 3-byte pixels: each pixel widened to 32 bits, transposed as 32-bit lanes,
// narrowed back.
template <bool clockwise>
SIMD_TARGET_SSSE3 void turn3_blocks_ssse3(const uint8_t* src, int w, int h, uint8_t* dst)
{
    const __m128i widen = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int wb = w & ~3, hb = h & ~3;
    const uint8_t* wide_end = src + 3 * static_cast<size_t>(w) * h - 16;
    FOR_EACH_BLOCK(4, wb, hb, x0, y0)
    {
        block_t k = block_at(src, w, h, 3, 4, clockwise, x0, y0, dst);
        __m128i r0 = widen3(k.in, wide_end, widen);
        __m128i r1 = widen3(k.in + k.in_step, wide_end, widen);
        __m128i r2 = widen3(k.in + 2 * k.in_step, wide_end, widen);
        __m128i r3 = widen3(k.in + 3 * k.in_step, wide_end, widen);
        __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
        __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
        narrow3(k.out, _mm_unpacklo_epi64(t0, t1), narrow);
        narrow3(k.out + k.out_step, _mm_unpackhi_epi64(t0, t1), narrow);
        narrow3(k.out + 2 * k.out_step, _mm_unpacklo_epi64(t2, t3), narrow);
        narrow3(k.out + 3 * k.out_step, _mm_unpackhi_epi64(t2, t3), narrow);
    }
    turn_rest<3>(src, w, h, clockwise, dst, wb, hb);
}

SIMD_TARGET_SSSE3 void turn3_ssse3(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    if (clockwise) {
        turn3_blocks_ssse3<true>(src, w, h, dst);
    } else {
        turn3_blocks_ssse3<false>(src, w, h, dst);
    }
}

// ---- YUYV pairs from palette levels

// Two pairs a step as one 64-bit store; each pair's U and V are the rounded means of its two
// entries' (a + b + 1) / 2, worked out for all bytes of an entry at once. An AVX2 gather of the
// entries was measured slower than these plain loads.
inline uint64_t yuyv_pair(uint32_t a, uint32_t b)
{
    uint32_t mean = (a | b) - (((a ^ b) >> 1) & 0x7F7F7F7Fu);
    return (a & 0xFFu) | (mean & 0xFF00u) | (b & 0xFFu) << 16 | (mean & 0xFF0000u) << 8;
}

void yuyv_pairs_wide(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst)
{
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint8_t* l = levels + i;
        uint64_t v = yuyv_pair(wide[l[0]], wide[l[1]]) | yuyv_pair(wide[l[2]], wide[l[3]]) << 32;
        std::memcpy(dst + 2 * i, &v, 8); // x86 only: little-endian
    }
    irprocess_yuyv_pairs_scalar(levels + i, count - i, wide, dst + 2 * i);
}

// Eight pixels a step: their entries gathered, each pair's U and V averaged with pavgb (the
// same rounded mean as (a + b + 1) / 2), and Y0 U Y1 V picked out.
SIMD_TARGET_AVX2 void yuyv_pairs_avx2(const uint8_t* levels, int count, const uint32_t* wide,
                                      uint8_t* dst)
{
    const __m256i keep_y = _mm256_set1_epi64x(0x000000FF000000FFll);
    const __m256i keep_uv = _mm256_set1_epi64x(0x0000000000FFFF00ll);
    const __m256i order =
        _mm256_setr_epi8(0, 1, 4, 2, 8, 9, 12, 10, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 2, 8, 9,
                         12, 10, -1, -1, -1, -1, -1, -1, -1, -1);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i index =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(levels + i)));
        __m256i e = _mm256_i32gather_epi32(reinterpret_cast<const int*>(wide), index, 4);
        __m256i mean = _mm256_avg_epu8(e, _mm256_srli_epi64(e, 32));
        __m256i mixed =
            _mm256_or_si256(_mm256_and_si256(e, keep_y), _mm256_and_si256(mean, keep_uv));
        __m256i out = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(mixed, order), 0x08);
        store128(dst + 2 * i, _mm256_castsi256_si128(out));
    }
    irprocess_yuyv_pairs_scalar(levels + i, count - i, wide, dst + 2 * i);
}

irprocess_kernels_t sse2_kernels(const irprocess_kernels_t* scalar)
{
    irprocess_kernels_t k = *scalar;
    k.reverse2 = reverse2_sse2;
    k.turn2 = turn2_sse2;
    k.yuyv_pairs = yuyv_pairs_wide;
    return k;
}

irprocess_kernels_t ssse3_kernels(const irprocess_kernels_t* scalar)
{
    irprocess_kernels_t k = sse2_kernels(scalar);
    k.reverse3 = reverse3_ssse3;
    k.turn3 = turn3_ssse3;
    return k;
}

irprocess_kernels_t avx2_kernels(const irprocess_kernels_t* scalar)
{
    irprocess_kernels_t k = ssse3_kernels(scalar);
    k.reverse2 = reverse2_avx2;
    k.yuyv_pairs = yuyv_pairs_avx2;
    return k;
}

} // namespace

const irprocess_kernels_t* irprocess_x86_kernels_of(int level, const irprocess_kernels_t* scalar)
{
    // built on first use from the scalar table; function-local statics are initialised once,
    // thread-safely, and only read afterwards
    static const irprocess_kernels_t sse2 = sse2_kernels(scalar);
    static const irprocess_kernels_t ssse3 = ssse3_kernels(scalar);
    static const irprocess_kernels_t avx2 = avx2_kernels(scalar);
    if (level >= SIMD_AVX2) {
        return &avx2;
    }
    return level >= SIMD_SSSE3 ? &ssse3 : &sse2;
}

#endif // SIMD_X86
