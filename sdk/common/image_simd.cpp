// The image kernels for every Highway target. Highway compiles this file once per target (with
// that target's instructions enabled for these functions only) and picks one at the first call.
// The scalar target, where no vector one applies, runs the scalar references themselves.
//
// Built with -ffp-contract=off: the stretch's multiply and add must stay two roundings, as in
// the scalar reference, where AVX2 and arm64 would fuse them.
#include "image_simd.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "image_simd.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

#include <string.h>

#include <atomic>

#if HWY_ARCH_ARM_A64
#include <arm_neon.h>
#endif

#include "image_scalar.h"
#include "y14_stretch.h"
#include "yuv422_rgb.h"

HWY_BEFORE_NAMESPACE();
namespace quillet {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

int64_t Target()
{
    return HWY_TARGET;
}

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128

void Y14Bounds(const uint16_t* src, int pixel_num, uint16_t* low, uint16_t* high)
{
    y14_stretch_bounds_scalar(src, pixel_num, low, high);
}

void Y14Levels(uint16_t low, float scale, const uint16_t* src, int count, uint8_t* levels)
{
    y14_levels_scalar(low, scale, src, count, levels);
}

void Grey3(const uint8_t* levels, int count, uint8_t* dst)
{
    image_grey3_scalar(levels, count, dst);
}

void Swap13(const uint8_t* src, size_t count, uint8_t* dst)
{
    image_swap13_scalar(src, count, dst);
}

void Reverse2(const uint8_t* src, size_t count, uint8_t* dst)
{
    image_reverse_scalar<2>(src, count, dst);
}

void Reverse3(const uint8_t* src, size_t count, uint8_t* dst)
{
    image_reverse_scalar<3>(src, count, dst);
}

void Turn2(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    image_turn_scalar<2>(src, w, h, clockwise, dst);
}

void Turn3(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    image_turn_scalar<3>(src, w, h, clockwise, dst);
}

void YuyvPairs(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst)
{
    image_yuyv_pairs_scalar(levels, count, wide, dst);
}

void Yuv422Rgb(const uint8_t* src, int pixel_num, uint8_t* dst, bool bgr)
{
    yuv422_rgb_scalar(src, pixel_num, dst, bgr);
}

#endif

// ---- palette lookups of bytes in registers: Arm's TBL and TBX take a table of 64 bytes, so
// four of them look a level up in a plane of 256.
#if HWY_ARCH_ARM_A64 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128

bool Lookup3TakesPlanes()
{
    return true;
}

HWY_INLINE uint8x16_t LookupPlane(const uint8_t* plane, uint8x16_t i0, uint8x16_t i1, uint8x16_t i2,
                                  uint8x16_t i3)
{
    uint8x16_t r = vqtbl4q_u8(vld1q_u8_x4(plane), i0);
    r = vqtbx4q_u8(r, vld1q_u8_x4(plane + 64), i1);
    r = vqtbx4q_u8(r, vld1q_u8_x4(plane + 128), i2);
    return vqtbx4q_u8(r, vld1q_u8_x4(plane + 192), i3);
}

// Sixteen levels a step: an index out of a table's 64 bytes leaves the byte as it was, so the
// four lookups of a plane fill each byte once.
void Lookup3(const uint8_t* levels, int count, const uint8_t* planes, bool reversed, uint8_t* dst)
{
    const uint8x16_t step = vdupq_n_u8(64);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        uint8x16_t i0;
        if (reversed) {
            uint8x16_t v = vrev64q_u8(vld1q_u8(levels + count - 16 - i));
            i0 = vextq_u8(v, v, 8);
        } else {
            i0 = vld1q_u8(levels + i);
        }
        const uint8x16_t i1 = vsubq_u8(i0, step);
        const uint8x16_t i2 = vsubq_u8(i1, step);
        const uint8x16_t i3 = vsubq_u8(i2, step);
        uint8x16x3_t out;
        out.val[0] = LookupPlane(planes, i0, i1, i2, i3);
        out.val[1] = LookupPlane(planes + 256, i0, i1, i2, i3);
        out.val[2] = LookupPlane(planes + 512, i0, i1, i2, i3);
        vst3q_u8(dst + 3 * static_cast<size_t>(i), out);
    }
    for (; i < count; i++) {
        uint8_t l = reversed ? levels[count - 1 - i] : levels[i];
        dst[3 * i] = planes[l];
        dst[3 * i + 1] = planes[256 + l];
        dst[3 * i + 2] = planes[512 + l];
    }
}

#else

bool Lookup3TakesPlanes()
{
    return false;
}

// Never called where the planes are not taken; the same bytes all the same.
void Lookup3(const uint8_t* levels, int count, const uint8_t* planes, bool reversed, uint8_t* dst)
{
    for (int i = 0; i < count; i++) {
        uint8_t l = reversed ? levels[count - 1 - i] : levels[i];
        dst[3 * i] = planes[l];
        dst[3 * i + 1] = planes[256 + l];
        dst[3 * i + 2] = planes[512 + l];
    }
}

#endif

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
#else

#if HWY_TARGET == HWY_SSSE3
// SSSE3 has no unsigned 16-bit minimum or maximum, only signed ones: with the top bit flipped
// the signed order is the unsigned one.
void Y14Bounds(const uint16_t* src, int pixel_num, uint16_t* low, uint16_t* high)
{
    const hn::Full128<int16_t> d;
    const hn::Full128<uint16_t> du;
    const auto flip = hn::Set(d, static_cast<int16_t>(-32768));
    auto low0 = hn::Set(d, 32767), high0 = hn::Set(d, -32768);
    int i = 0;
    for (; i + 8 <= pixel_num; i += 8) {
        const auto v = hn::Xor(hn::BitCast(d, hn::LoadU(du, src + i)), flip);
        low0 = hn::Min(low0, v);
        high0 = hn::Max(high0, v);
    }
    uint16_t lo = static_cast<uint16_t>(hn::GetLane(hn::MinOfLanes(d, low0)) ^ 0x8000);
    uint16_t hi = static_cast<uint16_t>(hn::GetLane(hn::MaxOfLanes(d, high0)) ^ 0x8000);
    for (; i < pixel_num; i++) {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    *low = lo;
    *high = hi;
}
#else
void Y14Bounds(const uint16_t* src, int pixel_num, uint16_t* low, uint16_t* high)
{
    const hn::ScalableTag<uint16_t> d;
    const int n = static_cast<int>(hn::Lanes(d));
    auto low0 = hn::Set(d, 0xFFFF), low1 = low0;
    auto high0 = hn::Zero(d), high1 = high0;
    int i = 0;
    for (; i + 2 * n <= pixel_num; i += 2 * n) {
        const auto a = hn::LoadU(d, src + i);
        const auto b = hn::LoadU(d, src + i + n);
        low0 = hn::Min(low0, a);
        high0 = hn::Max(high0, a);
        low1 = hn::Min(low1, b);
        high1 = hn::Max(high1, b);
    }
    uint16_t lo = hn::GetLane(hn::MinOfLanes(d, hn::Min(low0, low1)));
    uint16_t hi = hn::GetLane(hn::MaxOfLanes(d, hn::Max(high0, high1)));
    for (; i < pixel_num; i++) {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    *low = lo;
    *high = hi;
}
#endif

// The levels of one vector of 32-bit lanes, the frame's lowest sample already subtracted:
// convert, multiply, add one half, truncate, as the scalar reference does lane by lane.
// The truncation is the processor's own: every value is between 0.5 and 255.5, so none needs
// the fix-up for out-of-range values that Highway's ConvertTo adds on x86.
#if HWY_ARCH_X86
HWY_INLINE hn::Vec128<int32_t> TruncateInRange(hn::Vec128<float> f)
{
    return hn::Vec128<int32_t>{_mm_cvttps_epi32(f.raw)};
}
#if HWY_TARGET <= HWY_AVX2
HWY_INLINE hn::Vec256<int32_t> TruncateInRange(hn::Vec256<float> f)
{
    return hn::Vec256<int32_t>{_mm256_cvttps_epi32(f.raw)};
}
#endif
#if HWY_TARGET <= HWY_AVX3
HWY_INLINE hn::Vec512<int32_t> TruncateInRange(hn::Vec512<float> f)
{
    return hn::Vec512<int32_t>{_mm512_cvttps_epi32(f.raw)};
}
#endif
#else
template <class V> HWY_INLINE auto TruncateInRange(V f)
{
    return hn::ConvertTo(hn::RebindToSigned<hn::DFromV<V>>(), f);
}
#endif

template <class DI, class DF>
HWY_INLINE hn::Vec<DI> LevelsOf(DI /*di*/, DF df, hn::Vec<DI> v, hn::Vec<DF> scale)
{
    const auto f = hn::Add(hn::Mul(hn::ConvertTo(df, v), scale), hn::Set(df, 0.5f));
    return TruncateInRange(f);
}

#undef QUILLET_SVE
#if HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2 || HWY_TARGET == HWY_SVE_256 ||                \
    HWY_TARGET == HWY_SVE2_128
#define QUILLET_SVE 1
#else
#define QUILLET_SVE 0
#endif

// Two vectors of samples a step, each widened to two vectors of 32-bit lanes and narrowed back
// in order. On x86 and NEON the halves are zipped with zeros and packed again (the pack undoes
// the zip, block by block); SVE's pack interleaves, so there the even and odd samples go apart
// and come together again instead.
template <class D16>
HWY_INLINE hn::Vec<hn::RebindToSigned<D16>> LevelsOf16(D16 d16, hn::Vec<D16> v, hn::Vec<D16> lows,
                                                       hn::Vec<hn::Repartition<float, D16>> scales)
{
    const hn::Repartition<int32_t, D16> di;
    const hn::Repartition<uint32_t, D16> du32;
    const hn::Repartition<float, D16> df;
    const hn::RebindToSigned<D16> di16;
    const auto d = hn::Sub(v, lows);
#if QUILLET_SVE
    const auto wide = hn::BitCast(di, d);
    const auto even = LevelsOf(di, df, hn::And(wide, hn::Set(di, 0xFFFF)), scales);
    const auto odd =
        LevelsOf(di, df, hn::BitCast(di, hn::ShiftRight<16>(hn::BitCast(du32, d))), scales);
    (void)d16;
    return hn::ReorderDemote2To(di16, even, odd);
#else
    const auto zero = hn::Zero(d16);
    const auto lower = LevelsOf(di, df, hn::BitCast(di, hn::ZipLower(du32, d, zero)), scales);
    const auto upper = LevelsOf(di, df, hn::BitCast(di, hn::ZipUpper(du32, d, zero)), scales);
    return hn::ReorderDemote2To(di16, lower, upper);
#endif
}

// Two vectors of 16-bit lanes (0..255) as one of bytes, a's first: on x86 one pack and, for the
// wider vectors, one move of the blocks the pack interleaved.
#if HWY_ARCH_X86
HWY_INLINE hn::Vec128<uint8_t> NarrowInOrder(hn::Full128<uint8_t>, hn::Vec128<int16_t> a,
                                             hn::Vec128<int16_t> b)
{
    return hn::Vec128<uint8_t>{_mm_packus_epi16(a.raw, b.raw)};
}
#if HWY_TARGET <= HWY_AVX2
HWY_INLINE hn::Vec256<uint8_t> NarrowInOrder(hn::Full256<uint8_t>, hn::Vec256<int16_t> a,
                                             hn::Vec256<int16_t> b)
{
    return hn::Vec256<uint8_t>{_mm256_permute4x64_epi64(_mm256_packus_epi16(a.raw, b.raw), 0xD8)};
}
#endif
#if HWY_TARGET <= HWY_AVX3
HWY_INLINE hn::Vec512<uint8_t> NarrowInOrder(hn::Full512<uint8_t>, hn::Vec512<int16_t> a,
                                             hn::Vec512<int16_t> b)
{
    const __m512i blocks = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    return hn::Vec512<uint8_t>{_mm512_permutexvar_epi64(blocks, _mm512_packus_epi16(a.raw, b.raw))};
}
#endif
#else
template <class D8, class V16> HWY_INLINE hn::Vec<D8> NarrowInOrder(D8 d8, V16 a, V16 b)
{
    const hn::Half<D8> dh;
    return hn::Combine(d8, hn::DemoteTo(dh, b), hn::DemoteTo(dh, a));
}
#endif

void Y14Levels(uint16_t low, float scale, const uint16_t* src, int count, uint8_t* levels)
{
    const hn::ScalableTag<uint16_t> d16;
    const hn::Repartition<float, decltype(d16)> df;
    const hn::Repartition<uint8_t, decltype(d16)> du8;
    const int n = static_cast<int>(hn::Lanes(d16));
    const auto lows = hn::Set(d16, low);
    const auto scales = hn::Set(df, scale);
    int i = 0;
    for (; i + 2 * n <= count; i += 2 * n) {
        const auto a = LevelsOf16(d16, hn::LoadU(d16, src + i), lows, scales);
        const auto b = LevelsOf16(d16, hn::LoadU(d16, src + i + n), lows, scales);
        hn::StoreU(NarrowInOrder(du8, a, b), du8, levels + i);
    }
    y14_levels_scalar(low, scale, src + i, count - i, levels + i);
}

// Sixteen levels become 48 bytes by three byte shuffles.
void Grey3(const uint8_t* levels, int count, uint8_t* dst)
{
    const hn::Full128<uint8_t> d;
    alignas(16) static const uint8_t spread[3][16] = {
        {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5},
        {5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},
        {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15}};
    const auto first = hn::Load(d, spread[0]);
    const auto second = hn::Load(d, spread[1]);
    const auto third = hn::Load(d, spread[2]);
    int i = 0;
#if HWY_TARGET == HWY_AVX2
    // 32 levels a step as three 32-byte stores: each 16-byte half of a store is one of the
    // shuffles above of the 16 levels it needs, which a load put in that half
    const hn::Full256<uint8_t> d2;
    const auto first_second = hn::Combine(d2, second, first);
    const auto third_first = hn::Combine(d2, first, third);
    const auto second_third = hn::Combine(d2, third, second);
    for (; i + 32 <= count; i += 32) {
        uint8_t* out = dst + 3 * static_cast<size_t>(i);
        const auto low = hn::LoadDup128(d2, levels + i);
        const auto high = hn::LoadDup128(d2, levels + i + 16);
        hn::StoreU(hn::TableLookupBytes(low, first_second), d2, out);
        hn::StoreU(hn::TableLookupBytes(hn::LoadU(d2, levels + i), third_first), d2, out + 32);
        hn::StoreU(hn::TableLookupBytes(high, second_third), d2, out + 64);
    }
#endif
    for (; i + 16 <= count; i += 16) {
        const auto l = hn::LoadU(d, levels + i);
        uint8_t* out = dst + 3 * static_cast<size_t>(i);
        hn::StoreU(hn::TableLookupBytes(l, first), d, out);
        hn::StoreU(hn::TableLookupBytes(l, second), d, out + 16);
        hn::StoreU(hn::TableLookupBytes(l, third), d, out + 32);
    }
    image_grey3_scalar(levels + i, count - i, dst + 3 * static_cast<size_t>(i));
}

void Swap13(const uint8_t* src, size_t count, uint8_t* dst)
{
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    size_t i = 0;
    for (; i + n <= count; i += n) {
        hn::Vec<decltype(d)> a, b, c;
        hn::LoadInterleaved3(d, src + 3 * i, a, b, c);
        hn::StoreInterleaved3(c, b, a, d, dst + 3 * i);
    }
    image_swap13_scalar(src + 3 * i, count - i, dst + 3 * i);
}

#if HWY_TARGET == HWY_SSSE3 || HWY_TARGET == HWY_SSE4
// One byte shuffle a vector, which Highway's Reverse of 16-bit lanes is not on these targets.
void Reverse2(const uint8_t* src, size_t count, uint8_t* dst)
{
    const hn::Full128<uint8_t> d;
    alignas(16) static const uint8_t reverse_bytes[16] = {14, 15, 12, 13, 10, 11, 8, 9,
                                                          6,  7,  4,  5,  2,  3,  0, 1};
    const auto reverse = hn::Load(d, reverse_bytes);
    size_t x = 0;
    for (; x + 8 <= count; x += 8) {
        hn::StoreU(hn::TableLookupBytes(hn::LoadU(d, src + 2 * (count - 8 - x)), reverse), d,
                   dst + 2 * x);
    }
    image_reverse_scalar<2>(src, count - x, dst + 2 * x);
}
#elif HWY_TARGET == HWY_AVX2
// Pixels x .. x + 15 of the reversed row: a byte shuffle within each 16-byte half and a swap of
// the halves (Highway's Reverse of 16-bit lanes takes more than that on this target: measured a
// fifth slower mirrors).
HWY_INLINE void Reverse16(const uint8_t* src, size_t count, size_t x, hn::Vec256<uint8_t> reverse,
                          uint8_t* dst)
{
    const hn::Full256<uint8_t> d;
    const auto v = hn::TableLookupBytes(hn::LoadU(d, src + 2 * (count - 16 - x)), reverse);
    hn::StoreU(hn::Vec256<uint8_t>{_mm256_permute4x64_epi64(v.raw, 0x4E)}, d, dst + 2 * x);
}

// The stores go 32-byte aligned where the destination allows (a store across two cache lines
// costs two); the first and the last 16 pixels go unaligned, over pixels an aligned store writes
// the same.
void Reverse2(const uint8_t* src, size_t count, uint8_t* dst)
{
    if (count < 16) {
        image_reverse_scalar<2>(src, count, dst);
        return;
    }
    const hn::Full256<uint8_t> d;
    alignas(32) static const uint8_t reverse_bytes[32] = {
        14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,
        14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1};
    const auto reverse = hn::Load(d, reverse_bytes);
    const uintptr_t at = reinterpret_cast<uintptr_t>(dst);
    size_t x = (at & 1) != 0 ? 0 : ((0 - at) & 31) / 2;
    if (x != 0) {
        Reverse16(src, count, 0, reverse, dst);
    }
    for (; x + 16 <= count; x += 16) {
        Reverse16(src, count, x, reverse, dst);
    }
    if (x < count) {
        Reverse16(src, count, count - 16, reverse, dst);
    }
}
#else
void Reverse2(const uint8_t* src, size_t count, uint8_t* dst)
{
    const hn::ScalableTag<uint16_t> d;
    const hn::Repartition<uint8_t, decltype(d)> d8;
    const size_t n = hn::Lanes(d);
    size_t x = 0;
    for (; x + n <= count; x += n) {
        const auto v = hn::BitCast(d, hn::LoadU(d8, src + 2 * (count - n - x)));
        hn::StoreU(hn::BitCast(d8, hn::Reverse(d, v)), d8, dst + 2 * x);
    }
    image_reverse_scalar<2>(src, count - x, dst + 2 * x);
}
#endif

// Five pixels (15 bytes) a step, one byte shuffle each. Pixel 0 goes first on its own, so that
// every 16-byte load stays inside the row; each 16-byte store's last byte belongs to the next
// pixel, which a later store or the tail rewrites.
void Reverse3(const uint8_t* src, size_t count, uint8_t* dst)
{
    if (count < 7) {
        image_reverse_scalar<3>(src, count, dst);
        return;
    }
    const hn::Full128<uint8_t> d;
    alignas(16) static const uint8_t reverse_bytes[16] = {12, 13, 14, 9, 10, 11, 6, 7,
                                                          8,  3,  4,  5, 0,  1,  2, 0x80};
    const auto reverse = hn::Load(d, reverse_bytes);
    memcpy(dst, src + 3 * (count - 1), 3);
    size_t x = 1;
    for (; x + 6 <= count; x += 5) {
        const auto v = hn::LoadU(d, src + 3 * (count - 5 - x));
        hn::StoreU(hn::TableLookupBytesOr0(v, reverse), d, dst + 3 * x);
    }
    image_reverse_scalar<3>(src, count - x, dst + 3 * x);
}

// ---- 90-degree turns
//
// Source (x, y) of a w x h picture lands clockwise at (h - 1 - y, x), anticlockwise at
// (y, w - 1 - x). The turns move square blocks of b x b pixels in 16-byte vectors: b source rows
// are loaded (bottom row first when clockwise, so that a transposed row comes out in destination
// order), transposed in registers and stored as b destination rows. The strips the blocks do not
// cover go pixel by pixel.

template <int n>
void TurnRest(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst, int wb, int hb)
{
    for (int y = 0; y < h; y++) {
        for (int x = (y < hb ? wb : 0); x < w; x++) {
            size_t at = clockwise ? static_cast<size_t>(x) * h + (h - 1 - y)
                                  : static_cast<size_t>(w - 1 - x) * h + y;
            memcpy(dst + n * at, src + n * (static_cast<size_t>(y) * w + x), n);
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

HWY_INLINE block_t BlockAt(const uint8_t* src, int w, int h, int n, int b, bool clockwise, int x0,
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
const int turn_tile = 32;

#define QUILLET_FOR_EACH_BLOCK(bw, bh, wb, hb, x0, y0)                                             \
    for (int ty = 0; ty < (hb); ty += turn_tile)                                                   \
        for (int tx = 0; tx < (wb); tx += turn_tile)                                               \
            for (int y0 = ty; y0 < (hb) && y0 < ty + turn_tile; y0 += (bh))                        \
                for (int x0 = tx; x0 < (wb) && x0 < tx + turn_tile; x0 += (bw))

// The lower and upper halves of a and b interleaved as lanes of T, within each 16-byte block of
// vectors of D8 (named, not taken from the vectors: on SVE a vector does not know its cap).
template <typename T, class D8 = hn::Full128<uint8_t>, class V> HWY_INLINE V ZipLo(V a, V b)
{
    const D8 d8;
    const hn::Repartition<T, D8> d;
    return hn::BitCast(d8, hn::InterleaveLower(d, hn::BitCast(d, a), hn::BitCast(d, b)));
}

template <typename T, class D8 = hn::Full128<uint8_t>, class V> HWY_INLINE V ZipHi(V a, V b)
{
    const D8 d8;
    const hn::Repartition<T, D8> d;
    return hn::BitCast(d8, hn::InterleaveUpper(d, hn::BitCast(d, a), hn::BitCast(d, b)));
}

// A loaded row held in a register. Each row feeds two interleaves; on the AVX targets the
// compiler would otherwise fold the load into both, and an indexed load folded into an AVX
// instruction costs an extra micro-op each time (measured: a fifth slower turns). SSSE3 and SSE4
// cannot fold an unaligned load, and there the hold only ties the compiler's scheduling
// (measured: clockwise turns a twentieth slower).
template <class V> HWY_INLINE V InRegister(V v)
{
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SSSE3 && HWY_TARGET != HWY_SSE4
    asm("" : "+x"(v.raw));
#endif
    return v;
}

// A pointer the compiler takes as it stands: rows 4 to 7 of a block addressed from their own
// base take the same index registers as rows 0 to 3, where the compiler would otherwise keep an
// offset for each row and, short of registers, reload them from the stack at every block.
template <typename T> HWY_INLINE T* Opaque(T* p)
{
#if HWY_ARCH_X86
    asm("" : "+r"(p));
#endif
    return p;
}

// Eight rows of 2-byte pixels as loaded, eight pixels to each 16-byte block, transposed block
// by block by three rounds of interleaving and stored as eight destination rows.
template <class D, class V>
HWY_INLINE void Transpose2(D d, V a0, V a1, V a2, V a3, V a4, V a5, V a6, V a7, uint8_t* q,
                           ptrdiff_t t)
{
    const auto b0 = ZipLo<uint16_t, D>(a0, a1), b1 = ZipHi<uint16_t, D>(a0, a1);
    const auto b2 = ZipLo<uint16_t, D>(a2, a3), b3 = ZipHi<uint16_t, D>(a2, a3);
    const auto b4 = ZipLo<uint16_t, D>(a4, a5), b5 = ZipHi<uint16_t, D>(a4, a5);
    const auto b6 = ZipLo<uint16_t, D>(a6, a7), b7 = ZipHi<uint16_t, D>(a6, a7);
    const auto c0 = ZipLo<uint32_t, D>(b0, b2), c1 = ZipHi<uint32_t, D>(b0, b2);
    const auto c2 = ZipLo<uint32_t, D>(b1, b3), c3 = ZipHi<uint32_t, D>(b1, b3);
    const auto c4 = ZipLo<uint32_t, D>(b4, b6), c5 = ZipHi<uint32_t, D>(b4, b6);
    const auto c6 = ZipLo<uint32_t, D>(b5, b7), c7 = ZipHi<uint32_t, D>(b5, b7);
    uint8_t* q4 = Opaque(q + 4 * t);
    hn::StoreU(ZipLo<uint64_t, D>(c0, c4), d, q);
    hn::StoreU(ZipHi<uint64_t, D>(c0, c4), d, q + t);
    hn::StoreU(ZipLo<uint64_t, D>(c1, c5), d, q + 2 * t);
    hn::StoreU(ZipHi<uint64_t, D>(c1, c5), d, q + 3 * t);
    hn::StoreU(ZipLo<uint64_t, D>(c2, c6), d, q4);
    hn::StoreU(ZipHi<uint64_t, D>(c2, c6), d, q4 + t);
    hn::StoreU(ZipLo<uint64_t, D>(c3, c7), d, q4 + 2 * t);
    hn::StoreU(ZipHi<uint64_t, D>(c3, c7), d, q4 + 3 * t);
}

// One 8 x 8 block of 2-byte pixels.
HWY_INLINE void Turn2Block(const block_t& k)
{
    const hn::Full128<uint8_t> d;
    const uint8_t* p = k.in;
    const ptrdiff_t s = k.in_step;
    const uint8_t* p4 = Opaque(p + 4 * s);
    Transpose2(d, InRegister(hn::LoadU(d, p)), InRegister(hn::LoadU(d, p + s)),
               InRegister(hn::LoadU(d, p + 2 * s)), InRegister(hn::LoadU(d, p + 3 * s)),
               InRegister(hn::LoadU(d, p4)), InRegister(hn::LoadU(d, p4 + s)),
               InRegister(hn::LoadU(d, p4 + 2 * s)), InRegister(hn::LoadU(d, p4 + 3 * s)), k.out,
               k.out_step);
}

#if HWY_TARGET == HWY_AVX2

// Two source rows eight apart, one to each 16-byte half.
HWY_INLINE hn::Vec256<uint8_t> TwoRows(const uint8_t* p, ptrdiff_t eight_rows)
{
    const hn::Full128<uint8_t> d;
    return hn::Combine(hn::Full256<uint8_t>(), hn::LoadU(d, p + eight_rows), hn::LoadU(d, p));
}

// 16 x 8 blocks (16 source rows of 8 pixels): its upper and lower 8 x 8 blocks land side by side
// in the destination, so a 32-byte vector holds a row of each in its two halves, each round of
// interleaves transposes both, and each 32-byte store writes a destination row of both. The
// halves are filled by loads, which take no shuffle.
template <bool clockwise> void Turn2Blocks(const uint8_t* src, int w, int h, uint8_t* dst)
{
    int wb = w & ~7, hb = h & ~7, h16 = h & ~15;
    QUILLET_FOR_EACH_BLOCK(8, 16, wb, h16, x0, y0)
    {
        block_t k = BlockAt(src, w, h, 2, 16, clockwise, x0, y0, dst);
        const uint8_t* p = k.in;
        const ptrdiff_t s = k.in_step;
        Transpose2(hn::Full256<uint8_t>(), TwoRows(p, 8 * s), TwoRows(p + s, 8 * s),
                   TwoRows(p + 2 * s, 8 * s), TwoRows(p + 3 * s, 8 * s), TwoRows(p + 4 * s, 8 * s),
                   TwoRows(p + 5 * s, 8 * s), TwoRows(p + 6 * s, 8 * s), TwoRows(p + 7 * s, 8 * s),
                   k.out, k.out_step);
    }
    if (h16 < hb) {
        for (int x0 = 0; x0 < wb; x0 += 8) {
            Turn2Block(BlockAt(src, w, h, 2, 8, clockwise, x0, h16, dst));
        }
    }
    TurnRest<2>(src, w, h, clockwise, dst, wb, hb);
}

#else

// 8 x 8 blocks.
template <bool clockwise> void Turn2Blocks(const uint8_t* src, int w, int h, uint8_t* dst)
{
    int wb = w & ~7, hb = h & ~7;
    QUILLET_FOR_EACH_BLOCK(8, 8, wb, hb, x0, y0)
    {
        Turn2Block(BlockAt(src, w, h, 2, 8, clockwise, x0, y0, dst));
    }
    TurnRest<2>(src, w, h, clockwise, dst, wb, hb);
}

#endif

void Turn2(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    if (clockwise) {
        Turn2Blocks<true>(src, w, h, dst);
    } else {
        Turn2Blocks<false>(src, w, h, dst);
    }
}

// One source row of a 3-byte block: four pixels widened to 32 bits each. A 16-byte load reads
// 4 bytes past the pixels, so the last rows of the source are copied out first.
HWY_INLINE hn::Vec<hn::Full128<uint8_t>> Widen3(const uint8_t* p, const uint8_t* wide_end,
                                                hn::Vec<hn::Full128<uint8_t>> widen)
{
    const hn::Full128<uint8_t> d;
    if (p <= wide_end) {
        return hn::TableLookupBytesOr0(hn::LoadU(d, p), widen);
    }
    HWY_ALIGN uint8_t last[16] = {0};
    memcpy(last, p, 12);
    return hn::TableLookupBytesOr0(hn::Load(d, last), widen);
}

// One destination row of a 3-byte block: four 32-bit pixels narrowed and stored as exactly
// 12 bytes, so no block writes outside its pixels.
HWY_INLINE void Narrow3(uint8_t* q, hn::Vec<hn::Full128<uint8_t>> v,
                        hn::Vec<hn::Full128<uint8_t>> narrow)
{
    const hn::Full64<uint8_t> d64;
    const hn::Full128<uint32_t> d32;
    v = hn::TableLookupBytesOr0(v, narrow);
    hn::StoreU(hn::LowerHalf(v), d64, q);
    uint32_t tail = hn::ExtractLane(hn::BitCast(d32, v), 2);
    memcpy(q + 8, &tail, 4);
}

// 4 x 4 blocks of 3-byte pixels: each pixel widened to 32 bits, transposed as 32-bit lanes,
// narrowed back.
template <bool clockwise> void Turn3Blocks(const uint8_t* src, int w, int h, uint8_t* dst)
{
    const hn::Full128<uint8_t> d;
    alignas(16) static const uint8_t widen_bytes[16] = {0, 1, 2, 0x80, 3, 4,  5,  0x80,
                                                        6, 7, 8, 0x80, 9, 10, 11, 0x80};
    alignas(16) static const uint8_t narrow_bytes[16] = {0,  1,  2,  4,  5,    6,    8,    9,
                                                         10, 12, 13, 14, 0x80, 0x80, 0x80, 0x80};
    const auto widen = hn::Load(d, widen_bytes);
    const auto narrow = hn::Load(d, narrow_bytes);
    int wb = w & ~3, hb = h & ~3;
    const uint8_t* wide_end = src + 3 * static_cast<size_t>(w) * h - 16;
    QUILLET_FOR_EACH_BLOCK(4, 4, wb, hb, x0, y0)
    {
        block_t k = BlockAt(src, w, h, 3, 4, clockwise, x0, y0, dst);
        const auto r0 = Widen3(k.in, wide_end, widen);
        const auto r1 = Widen3(k.in + k.in_step, wide_end, widen);
        const auto r2 = Widen3(k.in + 2 * k.in_step, wide_end, widen);
        const auto r3 = Widen3(k.in + 3 * k.in_step, wide_end, widen);
        const auto t0 = ZipLo<uint32_t>(r0, r1), t1 = ZipLo<uint32_t>(r2, r3);
        const auto t2 = ZipHi<uint32_t>(r0, r1), t3 = ZipHi<uint32_t>(r2, r3);
        Narrow3(k.out, ZipLo<uint64_t>(t0, t1), narrow);
        Narrow3(k.out + k.out_step, ZipHi<uint64_t>(t0, t1), narrow);
        Narrow3(k.out + 2 * k.out_step, ZipLo<uint64_t>(t2, t3), narrow);
        Narrow3(k.out + 3 * k.out_step, ZipHi<uint64_t>(t2, t3), narrow);
    }
    TurnRest<3>(src, w, h, clockwise, dst, wb, hb);
}

void Turn3(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    if (clockwise) {
        Turn3Blocks<true>(src, w, h, dst);
    } else {
        Turn3Blocks<false>(src, w, h, dst);
    }
}

// ---- YUYV pairs from palette levels

// Two pairs a step as one 64-bit store; each pair's U and V are the rounded means of its two
// entries, (a + b + 1) / 2 worked out for all bytes of an entry at once. Where the target has no
// gather of its own, these plain loads beat an emulated one.
HWY_INLINE uint64_t YuyvPair(uint32_t a, uint32_t b)
{
    uint32_t mean = (a | b) - (((a ^ b) >> 1) & 0x7F7F7F7Fu);
    return (a & 0xFFu) | (mean & 0xFF00u) | (b & 0xFFu) << 16 |
           static_cast<uint64_t>(mean & 0xFF0000u) << 8;
}

HWY_INLINE void YuyvPairsWide(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst)
{
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint8_t* l = levels + i;
        uint64_t v = YuyvPair(wide[l[0]], wide[l[1]]) | YuyvPair(wide[l[2]], wide[l[3]]) << 32;
        y14_store_le64(dst + 2 * i, v);
    }
    image_yuyv_pairs_scalar(levels + i, count - i, wide, dst + 2 * i);
}

#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL ||               \
    HWY_TARGET == HWY_SVE || HWY_TARGET == HWY_SVE2 || HWY_TARGET == HWY_SVE_256 ||                \
    HWY_TARGET == HWY_SVE2_128

// A pair's output (Y0 U Y1 V) in the low half of each 64-bit lane: the entries of a pixel pair
// in its two 32-bit lanes, their bytes averaged with rounding (the same mean as (a + b + 1) / 2;
// not by AverageRound, which Highway 1.0.3's SVE target gets wrong here).
template <class D32> HWY_INLINE hn::Vec<D32> YuyvOf(D32 d32, hn::Vec<D32> e)
{
    const hn::Repartition<uint64_t, D32> d64;
    const auto e64 = hn::BitCast(d64, e);
    // the rounded mean of all bytes at once, as YuyvPair computes it
    const auto f = hn::BitCast(d32, hn::ShiftRight<32>(e64));
    const auto mean =
        hn::BitCast(d64, hn::Sub(hn::Or(e, f), hn::And(hn::ShiftRight<1>(hn::Xor(e, f)),
                                                       hn::Set(d32, 0x7F7F7F7Fu))));
    // bytes Y0 U V 0 Y1 0 0 0
    const auto mixed = hn::Or(hn::And(e64, hn::Set(d64, 0x000000FF000000FFull)),
                              hn::And(mean, hn::Set(d64, 0x0000000000FFFF00ull)));
    const auto out = hn::Or(hn::And(mixed, hn::Set(d64, 0xFFFFull)),
                            hn::Or(hn::And(hn::ShiftRight<16>(mixed), hn::Set(d64, 0xFF0000ull)),
                                   hn::And(hn::ShiftLeft<8>(mixed), hn::Set(d64, 0xFF000000ull))));
    return hn::BitCast(d32, out);
}

// The entries gathered, two vectors of pixels a step.
void YuyvPairs(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst)
{
    const hn::ScalableTag<uint32_t> d32;
    const hn::RebindToSigned<decltype(d32)> di32;
    const hn::Rebind<uint8_t, decltype(d32)> d8;
    const hn::Repartition<uint8_t, decltype(d32)> dout;
    const int n = static_cast<int>(hn::Lanes(d32));
    const int32_t* table = reinterpret_cast<const int32_t*>(wide);
    int i = 0;
    for (; i + 2 * n <= count; i += 2 * n) {
        const auto i0 = hn::BitCast(di32, hn::PromoteTo(d32, hn::LoadU(d8, levels + i)));
        const auto i1 = hn::BitCast(di32, hn::PromoteTo(d32, hn::LoadU(d8, levels + i + n)));
        const auto e0 = hn::BitCast(d32, hn::GatherIndex(di32, table, i0));
        const auto e1 = hn::BitCast(d32, hn::GatherIndex(di32, table, i1));
        const auto out = hn::ConcatEven(d32, YuyvOf(d32, e1), YuyvOf(d32, e0));
        hn::StoreU(hn::BitCast(dout, out), dout, dst + 2 * i);
    }
    YuyvPairsWide(levels + i, count - i, wide, dst + 2 * i);
}

#else

void YuyvPairs(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst)
{
    YuyvPairsWide(levels, count, wide, dst);
}

#endif

// ---- YUV422 to RGB
//
// As the scalar reference computes it: with c = 76284 (y - 16), d = u - 128, e = v - 128,
// R = (c + 104595 e + 32768) >> 16, G = (c - 25690 d - 53281 e + 32768) >> 16,
// B = (c + 132186 d + 32768) >> 16, each clamped by the saturating narrowing to bytes.

#if HWY_ARCH_X86

// x86 has no 32-bit multiply short of SSE4 (and Highway's SSSE3 target emulates one), but it has
// a 16 x 16-bit multiply whose two 32-bit products a lane pair adds (pmaddwd). Each factor above
// 65536 splits into a multiple of 65536 and a remainder that fits in 16 bits, and a multiple of
// 65536 passes through the shift whole: R = ((10748 (y - 16) - 26477 e + 32768) >> 16) + (y - 16)
// + 2e, G = ((10748 (y - 16) - 25690 d + 12255 e + 32768) >> 16) + (y - 16) - e,
// B = ((10748 (y - 16) + 1114 d + 32768) >> 16) + (y - 16) + 2d. The sums before the shift take
// the pair multiply, the rest is 16-bit arithmetic, and the result is the scalar one exactly.
//
// A pixel's 16-bit word is its Y and, for the even pixel of a pair, U, for the odd one V, so the
// words' high bytes are each pair's (d, e) side by side, as the pair multiply wants them. The
// interleaves, pair multiplies and packs all work within 128-bit blocks on x86, and the packs put
// the lower and upper interleaves' results back in pixel order.

// A factor pair for the pair multiply: lo for a pair's even lane, hi for its odd one.
template <class D16> HWY_INLINE hn::Vec<D16> Factors(D16 d16, int lo, int hi)
{
    const hn::Repartition<uint32_t, D16> d32;
    return hn::BitCast(d16, hn::Set(d32, static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16 |
                                             static_cast<uint16_t>(lo)));
}

// Two 16-bit pairs' worth of 32-bit sums narrowed to their high halves: the sums >> 16.
template <class D16, class V32> HWY_INLINE hn::Vec<D16> High16(D16 d16, V32 lo, V32 hi)
{
    return hn::ReorderDemote2To(d16, hn::ShiftRight<16>(lo), hn::ShiftRight<16>(hi));
}

void Yuv422Rgb(const uint8_t* src, int pixel_num, uint8_t* dst, bool bgr)
{
    const hn::ScalableTag<int16_t> d16;
    const hn::Repartition<int32_t, decltype(d16)> d32;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int n = static_cast<int>(hn::Lanes(d16)); // even on every target
    // the bytes of each pair's e, and of its d, in both its pixels' lanes
    alignas(64) static const uint8_t dup_bytes[2][64] = {
        {2,  3,  2,  3,  6,  7,  6,  7,  10, 11, 10, 11, 14, 15, 14, 15, 2,  3,  2,  3,  6,  7,
         6,  7,  10, 11, 10, 11, 14, 15, 14, 15, 2,  3,  2,  3,  6,  7,  6,  7,  10, 11, 10, 11,
         14, 15, 14, 15, 2,  3,  2,  3,  6,  7,  6,  7,  10, 11, 10, 11, 14, 15, 14, 15},
        {0,  1,  0,  1,  4, 5, 4,  5,  8,  9,  8, 9, 12, 13, 12, 13, 0,  1,  0,  1, 4, 5,
         4,  5,  8,  9,  8, 9, 12, 13, 12, 13, 0, 1, 0,  1,  4,  5,  4,  5,  8,  9, 8, 9,
         12, 13, 12, 13, 0, 1, 0,  1,  4,  5,  4, 5, 8,  9,  8,  9,  12, 13, 12, 13}};
    const hn::Repartition<uint8_t, decltype(d16)> db;
    const auto e_of_pair = hn::Load(db, dup_bytes[0]);
    const auto d_of_pair = hn::Load(db, dup_bytes[1]);
    // 10748 y - 139200 = 10748 (y - 16) + 32768, as the pair (y, -32) times (10748, 4350)
    const auto y_factors = Factors(d16, 10748, 4350);
    const auto minus_32 = hn::Set(d16, -32);
    const auto r_factors = Factors(d16, 0, -26477);
    const auto g_factors = Factors(d16, -25690, 12255);
    const auto b_factors = Factors(d16, 1114, 0);
    const auto zero = hn::Zero(d32);
    auto unused = zero; // the pair multiply's second sum, which x86 leaves alone
    int i = 0;
    for (; i + n <= pixel_num; i += n) {
        const auto words = hn::LoadU(d16, reinterpret_cast<const int16_t*>(src + 2 * i));
        const auto y = hn::And(words, hn::Set(d16, 0xFF));
        const auto chroma = hn::Sub(
            hn::BitCast(
                d16, hn::ShiftRight<8>(hn::BitCast(hn::RebindToUnsigned<decltype(d16)>(), words))),
            hn::Set(d16, 128));
        const auto y_lo = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d16, y, minus_32),
                                                        y_factors, zero, unused);
        const auto y_hi = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d16, y, minus_32),
                                                        y_factors, zero, unused);
        const auto r_pair = hn::ReorderWidenMulAccumulate(d32, chroma, r_factors, zero, unused);
        const auto g_pair = hn::ReorderWidenMulAccumulate(d32, chroma, g_factors, zero, unused);
        const auto b_pair = hn::ReorderWidenMulAccumulate(d32, chroma, b_factors, zero, unused);
        const auto r_hi = High16(d16, hn::Add(y_lo, hn::InterleaveLower(d32, r_pair, r_pair)),
                                 hn::Add(y_hi, hn::InterleaveUpper(d32, r_pair, r_pair)));
        const auto g_hi = High16(d16, hn::Add(y_lo, hn::InterleaveLower(d32, g_pair, g_pair)),
                                 hn::Add(y_hi, hn::InterleaveUpper(d32, g_pair, g_pair)));
        const auto b_hi = High16(d16, hn::Add(y_lo, hn::InterleaveLower(d32, b_pair, b_pair)),
                                 hn::Add(y_hi, hn::InterleaveUpper(d32, b_pair, b_pair)));
        const auto base = hn::Sub(y, hn::Set(d16, 16));
        const auto e = hn::BitCast(d16, hn::TableLookupBytes(chroma, e_of_pair));
        const auto d = hn::BitCast(d16, hn::TableLookupBytes(chroma, d_of_pair));
        const auto r8 = hn::DemoteTo(d8, hn::Add(hn::Add(r_hi, base), hn::Add(e, e)));
        const auto g8 = hn::DemoteTo(d8, hn::Sub(hn::Add(g_hi, base), e));
        const auto b8 = hn::DemoteTo(d8, hn::Add(hn::Add(b_hi, base), hn::Add(d, d)));
        uint8_t* out = dst + 3 * static_cast<size_t>(i);
        if (bgr) {
            hn::StoreInterleaved3(b8, g8, r8, d8, out);
        } else {
            hn::StoreInterleaved3(r8, g8, b8, d8, out);
        }
    }
    if (i < pixel_num) {
        yuv422_rgb_scalar(src + 2 * i, pixel_num - i, dst + 3 * static_cast<size_t>(i), bgr);
    }
}

#else

// One pixel a 32-bit lane. A pixel's 16-bit word is its Y and, for the even pixel of a pair, U,
// for the odd one V.

void Yuv422Rgb(const uint8_t* src, int pixel_num, uint8_t* dst, bool bgr)
{
    const hn::ScalableTag<int32_t> di;
    const hn::Rebind<uint16_t, decltype(di)> du16;
    const hn::Rebind<uint8_t, decltype(di)> du8;
    const int n = static_cast<int>(hn::Lanes(di)); // even on every target
    const auto low_byte = hn::Set(di, 0xFF);
    const auto half = hn::Set(di, 32768);
    int i = 0;
    for (; i + n <= pixel_num; i += n) {
        const auto words = hn::BitCast(
            di, hn::PromoteTo(di, hn::LoadU(du16, reinterpret_cast<const uint16_t*>(src + 2 * i))));
        const auto c =
            hn::Mul(hn::Sub(hn::And(words, low_byte), hn::Set(di, 16)), hn::Set(di, 76284));
        const auto chroma = hn::Sub(hn::ShiftRight<8>(words), hn::Set(di, 128));
        const auto d = hn::DupEven(chroma);
        const auto e = hn::DupOdd(chroma);
        const auto ch = hn::Add(c, half);
        const auto r = hn::ShiftRight<16>(hn::Add(ch, hn::Mul(e, hn::Set(di, 104595))));
        const auto g = hn::ShiftRight<16>(
            hn::Sub(ch, hn::Add(hn::Mul(d, hn::Set(di, 25690)), hn::Mul(e, hn::Set(di, 53281)))));
        const auto b = hn::ShiftRight<16>(hn::Add(ch, hn::Mul(d, hn::Set(di, 132186))));
        const auto r8 = hn::DemoteTo(du8, r);
        const auto g8 = hn::DemoteTo(du8, g);
        const auto b8 = hn::DemoteTo(du8, b);
        uint8_t* out = dst + 3 * static_cast<size_t>(i);
        if (bgr) {
            hn::StoreInterleaved3(b8, g8, r8, du8, out);
        } else {
            hn::StoreInterleaved3(r8, g8, b8, du8, out);
        }
    }
    if (i < pixel_num) {
        yuv422_rgb_scalar(src + 2 * i, pixel_num - i, dst + 3 * static_cast<size_t>(i), bgr);
    }
}

#endif

#endif // vector targets

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace quillet
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillet {
HWY_EXPORT(Target);
HWY_EXPORT(Y14Bounds);
HWY_EXPORT(Y14Levels);
HWY_EXPORT(Grey3);
HWY_EXPORT(Swap13);
HWY_EXPORT(Reverse2);
HWY_EXPORT(Reverse3);
HWY_EXPORT(Turn2);
HWY_EXPORT(Turn3);
HWY_EXPORT(YuyvPairs);
HWY_EXPORT(Yuv422Rgb);
HWY_EXPORT(Lookup3TakesPlanes);
HWY_EXPORT(Lookup3);

// The table index of the target every call runs. HWY_DYNAMIC_DISPATCH asks Highway's library for
// its record of the chosen target at every call, a call into a shared library, and a mirror calls
// its kernel once a row. The record stays where it is, so it is asked for once (a relaxed
// pointer: a thread that finds none yet asks itself, and all get the same one); its mask is read
// at every call, so a change of the targets (as tests and benchmarks make) takes effect at the
// next call.
static std::atomic<hwy::ChosenTarget*> chosen_record{nullptr};

[[maybe_unused]] static HWY_NOINLINE hwy::ChosenTarget* first_chosen_record(void)
{
    hwy::ChosenTarget* chosen = &hwy::GetChosenTarget();
    chosen_record.store(chosen, std::memory_order_relaxed);
    return chosen;
}

[[maybe_unused]] static HWY_INLINE size_t chosen_index(void)
{
    hwy::ChosenTarget* chosen = chosen_record.load(std::memory_order_relaxed);
    if (HWY_UNLIKELY(chosen == nullptr)) {
        chosen = first_chosen_record();
    }
    return chosen->GetIndex();
}
} // namespace quillet

// As HWY_DYNAMIC_DISPATCH, through chosen_index (where there is more than one target to choose).
#if HWY_IDE || ((HWY_TARGETS & (HWY_TARGETS - 1)) == 0)
#define QUILLET_DISPATCH(FUNC_NAME) HWY_DYNAMIC_DISPATCH(FUNC_NAME)
#else
#define QUILLET_DISPATCH(FUNC_NAME) (*(HWY_DISPATCH_TABLE(FUNC_NAME)[quillet::chosen_index()]))
#endif

void simd_y14_bounds(const uint16_t* src, int pixel_num, uint16_t* low, uint16_t* high)
{
    QUILLET_DISPATCH(quillet::Y14Bounds)(src, pixel_num, low, high);
}

void simd_y14_levels(uint16_t low, float scale, const uint16_t* src, int count, uint8_t* levels)
{
    QUILLET_DISPATCH(quillet::Y14Levels)(low, scale, src, count, levels);
}

void simd_grey3(const uint8_t* levels, int count, uint8_t* dst)
{
    QUILLET_DISPATCH(quillet::Grey3)(levels, count, dst);
}

void simd_swap13(const uint8_t* src, size_t count, uint8_t* dst)
{
    QUILLET_DISPATCH(quillet::Swap13)(src, count, dst);
}

void simd_reverse2(const uint8_t* src, size_t count, uint8_t* dst)
{
    QUILLET_DISPATCH(quillet::Reverse2)(src, count, dst);
}

void simd_reverse3(const uint8_t* src, size_t count, uint8_t* dst)
{
    QUILLET_DISPATCH(quillet::Reverse3)(src, count, dst);
}

#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX2) && (HWY_TARGETS & (HWY_AVX3 | HWY_AVX3_DL))
// The turns move 16-byte vectors on every target, and their AVX-512 builds (the same moves in
// longer encodings) measured slower than their AVX2 ones: an AVX-512 processor runs the AVX2 ones.
static bool turns_by_avx2(void)
{
    int64_t target = QUILLET_DISPATCH(quillet::Target)();
    return target == HWY_AVX3 || target == HWY_AVX3_DL;
}
#endif

void simd_turn2(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX2) && (HWY_TARGETS & (HWY_AVX3 | HWY_AVX3_DL))
    if (turns_by_avx2()) {
        quillet::N_AVX2::Turn2(src, w, h, clockwise, dst);
        return;
    }
#endif
    QUILLET_DISPATCH(quillet::Turn2)(src, w, h, clockwise, dst);
}

void simd_turn3(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
#if HWY_ARCH_X86 && (HWY_TARGETS & HWY_AVX2) && (HWY_TARGETS & (HWY_AVX3 | HWY_AVX3_DL))
    // As simd_turn2's.
    if (turns_by_avx2()) {
        quillet::N_AVX2::Turn3(src, w, h, clockwise, dst);
        return;
    }
#endif
    QUILLET_DISPATCH(quillet::Turn3)(src, w, h, clockwise, dst);
}

void simd_yuyv_pairs(const uint8_t* levels, int count, const uint32_t* wide, uint8_t* dst)
{
    QUILLET_DISPATCH(quillet::YuyvPairs)(levels, count, wide, dst);
}

void simd_yuv422_rgb(const uint8_t* src, int pixel_num, uint8_t* dst, bool bgr)
{
    QUILLET_DISPATCH(quillet::Yuv422Rgb)(src, pixel_num, dst, bgr);
}

bool simd_lookup3_takes_planes(void)
{
    return QUILLET_DISPATCH(quillet::Lookup3TakesPlanes)();
}

void simd_lookup3(const uint8_t* levels, int count, const uint8_t* planes, bool reversed,
                  uint8_t* dst)
{
    QUILLET_DISPATCH(quillet::Lookup3)(levels, count, planes, reversed, dst);
}

int64_t simd_target(void)
{
    return QUILLET_DISPATCH(quillet::Target)();
}
#endif
