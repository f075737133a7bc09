// Every vector kernel against its scalar reference, on random and edge inputs, for every Highway
// target compiled in, one test a target; a target this processor lacks is skipped by name.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_scalar.h"
#include "image_simd.h"
#include "y14_stretch.h"
#include "yuv422_rgb.h"

namespace {

// Every target Highway compiled the kernels for, best first.
std::vector<int64_t> compiled_targets()
{
    std::vector<int64_t> targets;
    for (int64_t bits = HWY_TARGETS; bits != 0; bits &= bits - 1) {
        targets.push_back(bits & -bits);
    }
    return targets;
}

std::string target_name(int64_t target)
{
    std::string name = hwy::TargetName(target);
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// Pixel counts around every vector width and the blocks the kernels move (up to 64 bytes a
// vector, 16 pixels a block side), and a camera frame.
const int counts[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,   15,  16,  17,  31,  32,  33,   47,
                      48, 49, 63, 64, 65, 95, 96, 97, 127, 128, 129, 255, 256, 257, 1023, 49152};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        b = static_cast<uint8_t>(byte(gen));
    }
    return v;
}

// A destination with guard bytes before and after, offset by one byte so that no kernel may
// count on aligned buffers.
struct dest_t {
    static constexpr size_t guard = 67;
    std::vector<uint8_t> bytes;
    size_t size;
    explicit dest_t(size_t n) : bytes(n + 2 * guard, 0x5A), size(n) {}
    uint8_t* data()
    {
        return bytes.data() + guard;
    }
    std::vector<uint8_t> inside() const
    {
        return std::vector<uint8_t>(bytes.begin() + guard, bytes.begin() + guard + size);
    }
    bool guards_intact() const
    {
        for (size_t i = 0; i < guard; i++) {
            if (bytes[i] != 0x5A || bytes[guard + size + i] != 0x5A) {
                return false;
            }
        }
        return true;
    }
};

// A source of n bytes starting at an odd address, ending at the end of its allocation so that
// a read past it is caught by the address sanitizer.
struct source_t {
    std::vector<uint8_t> bytes;
    explicit source_t(const std::vector<uint8_t>& v) : bytes(v.size() + 1)
    {
        if (!v.empty()) {
            std::memcpy(bytes.data() + 1, v.data(), v.size());
        }
    }
    const uint8_t* data() const
    {
        return bytes.data() + 1;
    }
};

class VectorKernels : public ::testing::TestWithParam<int64_t> {
  protected:
    void SetUp() override
    {
        int64_t target = GetParam();
        if ((hwy::SupportedTargets() & target) == 0) {
            GTEST_SKIP() << "this processor lacks " << hwy::TargetName(target);
        }
        hwy::SetSupportedTargetsForTest(target);
        ASSERT_EQ(simd_target(), target);
    }
    void TearDown() override
    {
        hwy::SetSupportedTargetsForTest(0);
    }
};

TEST_P(VectorKernels, BoundsAndLevelsEqualScalar)
{
    struct frame_t {
        uint16_t low, span;
    };
    // full range, both ends of the sample range, one value, a span of one level
    const frame_t frames[] = {{0, 65535}, {0, 16383}, {65000, 535}, {40000, 0}, {100, 1}, {7, 255}};
    for (const frame_t& f : frames) {
        for (int n : counts) {
            std::mt19937 gen(static_cast<uint32_t>(n * 7 + f.span));
            std::uniform_int_distribution<int> sample(f.low, f.low + f.span);
            std::vector<uint16_t> src(static_cast<size_t>(n));
            for (uint16_t& v : src) {
                v = static_cast<uint16_t>(sample(gen));
            }
            // the extremes at the last lane, where a reduction that drops the tail misses them
            src.back() = static_cast<uint16_t>(f.low + f.span);
            src[src.size() / 2] = f.low;
            uint16_t low_ref = 0, high_ref = 0, low = 1, high = 1;
            y14_stretch_bounds_scalar(src.data(), n, &low_ref, &high_ref);
            simd_y14_bounds(src.data(), n, &low, &high);
            ASSERT_EQ(low, low_ref) << n << " samples from " << f.low;
            ASSERT_EQ(high, high_ref) << n << " samples from " << f.low;
            y14_stretch_t s = y14_stretch_between(low_ref, high_ref);
            std::vector<uint8_t> ref(static_cast<size_t>(n));
            dest_t out(static_cast<size_t>(n));
            y14_levels_scalar(s.low, s.scale, src.data(), n, ref.data());
            simd_y14_levels(s.low, s.scale, src.data(), n, out.data());
            ASSERT_EQ(out.inside(), ref) << n << " samples from " << f.low << " span " << f.span;
            ASSERT_TRUE(out.guards_intact()) << n;
        }
    }
}

// The byte kernels of n pixels: each run on the same source as its reference, into a guarded
// destination.
TEST_P(VectorKernels, PixelKernelsEqualScalar)
{
    struct kernel_t {
        const char* name;
        size_t in_per_pixel, out_per_pixel;
        void (*vector)(const uint8_t*, int, uint8_t*);
        void (*scalar)(const uint8_t*, int, uint8_t*);
    };
    const kernel_t kernels[] = {
        {"grey3", 1, 3, [](const uint8_t* s, int n, uint8_t* d) { simd_grey3(s, n, d); },
         [](const uint8_t* s, int n, uint8_t* d) { image_grey3_scalar(s, n, d); }},
        {"swap13", 3, 3, [](const uint8_t* s, int n, uint8_t* d) { simd_swap13(s, n, d); },
         [](const uint8_t* s, int n, uint8_t* d) { image_swap13_scalar(s, n, d); }},
        {"reverse2", 2, 2, [](const uint8_t* s, int n, uint8_t* d) { simd_reverse2(s, n, d); },
         [](const uint8_t* s, int n, uint8_t* d) { image_reverse_scalar<2>(s, n, d); }},
        {"reverse3", 3, 3, [](const uint8_t* s, int n, uint8_t* d) { simd_reverse3(s, n, d); },
         [](const uint8_t* s, int n, uint8_t* d) { image_reverse_scalar<3>(s, n, d); }},
        {"yuv422 to rgb", 2, 3,
         [](const uint8_t* s, int n, uint8_t* d) { simd_yuv422_rgb(s, n, d, false); },
         [](const uint8_t* s, int n, uint8_t* d) { yuv422_rgb_scalar(s, n, d, false); }},
        {"yuv422 to bgr", 2, 3,
         [](const uint8_t* s, int n, uint8_t* d) { simd_yuv422_rgb(s, n, d, true); },
         [](const uint8_t* s, int n, uint8_t* d) { yuv422_rgb_scalar(s, n, d, true); }},
    };
    for (const kernel_t& k : kernels) {
        for (int n : counts) {
            source_t src(random_bytes(k.in_per_pixel * n, static_cast<uint32_t>(n)));
            std::vector<uint8_t> ref(k.out_per_pixel * n);
            dest_t out(k.out_per_pixel * n);
            k.scalar(src.data(), n, ref.data());
            k.vector(src.data(), n, out.data());
            ASSERT_EQ(out.inside(), ref) << k.name << " of " << n << " pixels";
            ASSERT_TRUE(out.guards_intact()) << k.name << " of " << n << " pixels";
        }
    }
}

// The reversals into a destination at every address modulo 32, from sources at two: a kernel
// that aligns its stores starts differently at each, and must still write exactly its pixels.
TEST_P(VectorKernels, ReversalsAtEveryAlignmentEqualScalar)
{
    const int widths[] = {1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 256};
    for (int bytes : {2, 3}) {
        for (int n : widths) {
            size_t size = static_cast<size_t>(bytes) * n;
            for (size_t from : {size_t{0}, size_t{1}}) {
                std::vector<uint8_t> in = random_bytes(size + 1, static_cast<uint32_t>(n));
                const uint8_t* src = in.data() + from;
                std::vector<uint8_t> ref(size);
                if (bytes == 2) {
                    image_reverse_scalar<2>(src, static_cast<size_t>(n), ref.data());
                } else {
                    image_reverse_scalar<3>(src, static_cast<size_t>(n), ref.data());
                }
                for (size_t offset = 0; offset < 32; offset++) {
                    std::vector<uint8_t> out(size + 96, 0x5A);
                    uintptr_t start = reinterpret_cast<uintptr_t>(out.data()) + 32;
                    uint8_t* dst = out.data() + ((start + 31) / 32 * 32 - start) + 32 + offset;
                    if (bytes == 2) {
                        simd_reverse2(src, static_cast<size_t>(n), dst);
                    } else {
                        simd_reverse3(src, static_cast<size_t>(n), dst);
                    }
                    ASSERT_EQ(std::vector<uint8_t>(dst, dst + size), ref)
                        << n << " pixels of " << bytes << " bytes at " << offset << " from "
                        << from;
                    for (uint8_t* b = out.data(); b < dst; b++) {
                        ASSERT_EQ(*b, 0x5A) << "written before, at " << offset;
                    }
                    for (uint8_t* b = dst + size; b < out.data() + out.size(); b++) {
                        ASSERT_EQ(*b, 0x5A) << "written after, at " << offset;
                    }
                }
            }
        }
    }
}

// Every colour a YUV pair can have, so that every clamp at both ends is crossed.
TEST_P(VectorKernels, Yuv422EveryChromaEqualsScalar)
{
    std::vector<uint8_t> pairs;
    for (int u = 0; u < 256; u++) {
        for (int v = 0; v < 256; v += 3) {
            pairs.insert(pairs.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(u),
                                       static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v)});
        }
    }
    int n = static_cast<int>(pairs.size() / 2);
    for (bool bgr : {false, true}) {
        std::vector<uint8_t> ref(3 * static_cast<size_t>(n)), out(ref.size());
        yuv422_rgb_scalar(pairs.data(), n, ref.data(), bgr);
        simd_yuv422_rgb(pairs.data(), n, out.data(), bgr);
        ASSERT_EQ(out, ref) << (bgr ? "bgr" : "rgb");
    }
}

TEST_P(VectorKernels, YuyvPairsEqualScalar)
{
    std::vector<uint8_t> palette = random_bytes(3 * 256, 99);
    uint32_t wide[256];
    y14_widen_palette(palette.data(), wide);
    for (int n : counts) {
        int even = n & ~1;
        source_t levels(random_bytes(static_cast<size_t>(n), static_cast<uint32_t>(n)));
        std::vector<uint8_t> ref(2 * static_cast<size_t>(even));
        dest_t out(2 * static_cast<size_t>(even));
        image_yuyv_pairs_scalar(levels.data(), even, wide, ref.data());
        simd_yuyv_pairs(levels.data(), even, wide, out.data());
        ASSERT_EQ(out.inside(), ref) << even << " levels";
        ASSERT_TRUE(out.guards_intact()) << even << " levels";
    }
}

// Palette lookups forwards and backwards, where the target looks bytes up in registers.
TEST_P(VectorKernels, LookupsEqualScalar)
{
    if (!simd_lookup3_takes_planes()) {
        GTEST_SKIP() << hwy::TargetName(GetParam()) << " looks palette entries up one by one";
    }
    std::vector<uint8_t> palette = random_bytes(3 * 256, 5);
    uint32_t wide[256];
    y14_widen_palette(palette.data(), wide);
    uint8_t planes[3 * 256];
    ASSERT_EQ(y14_planes_at(wide, planes, SIMD_VECTOR), planes);
    for (int n : counts) {
        // every level, the ends of each 64-entry table among them
        std::vector<uint8_t> bytes = random_bytes(static_cast<size_t>(n), static_cast<uint32_t>(n));
        for (int k = 0; k < n && k < 256; k++) {
            bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(k * 63);
        }
        source_t levels(bytes);
        for (bool reversed : {false, true}) {
            std::vector<uint8_t> ref(3 * static_cast<size_t>(n));
            dest_t out(3 * static_cast<size_t>(n));
            if (reversed) {
                y14_lookup3_reversed(levels.data(), n, wide, ref.data());
            } else {
                y14_lookup3_scalar(levels.data(), n, wide, ref.data());
            }
            simd_lookup3(levels.data(), n, planes, reversed, out.data());
            ASSERT_EQ(out.inside(), ref) << n << " levels" << (reversed ? ", reversed" : "");
            ASSERT_TRUE(out.guards_intact()) << n;
        }
    }
}

// Both turns of pictures of 2- and 3-byte pixels, odd and even sides, thin and square, each side
// around the block and tile sizes.
TEST_P(VectorKernels, TurnsEqualScalar)
{
    const int sides[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 65};
    for (int bytes : {2, 3}) {
        for (int w : sides) {
            for (int h : sides) {
                for (bool clockwise : {false, true}) {
                    size_t size = static_cast<size_t>(w) * h * bytes;
                    source_t src(random_bytes(size, static_cast<uint32_t>(w * 100 + h)));
                    std::vector<uint8_t> ref(size);
                    dest_t out(size);
                    if (bytes == 2) {
                        image_turn_scalar<2>(src.data(), w, h, clockwise, ref.data());
                        simd_turn2(src.data(), w, h, clockwise, out.data());
                    } else {
                        image_turn_scalar<3>(src.data(), w, h, clockwise, ref.data());
                        simd_turn3(src.data(), w, h, clockwise, out.data());
                    }
                    ASSERT_EQ(out.inside(), ref) << w << "x" << h << " of " << bytes << " bytes, "
                                                 << (clockwise ? "clockwise" : "anticlockwise");
                    ASSERT_TRUE(out.guards_intact()) << w << "x" << h;
                }
            }
        }
    }
    // a camera frame both ways
    for (int bytes : {2, 3}) {
        for (bool clockwise : {false, true}) {
            size_t size = 256 * 192 * static_cast<size_t>(bytes);
            source_t src(random_bytes(size, 7));
            std::vector<uint8_t> ref(size), out(size);
            if (bytes == 2) {
                image_turn_scalar<2>(src.data(), 256, 192, clockwise, ref.data());
                simd_turn2(src.data(), 256, 192, clockwise, out.data());
            } else {
                image_turn_scalar<3>(src.data(), 256, 192, clockwise, ref.data());
                simd_turn3(src.data(), 256, 192, clockwise, out.data());
            }
            ASSERT_EQ(out, ref) << "256x192 of " << bytes << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, VectorKernels, ::testing::ValuesIn(compiled_targets()),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                             return target_name(info.param);
                         });

} // namespace
