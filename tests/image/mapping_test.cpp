// Palette mapping: the stretch's ends, OpenCV's minMaxLoc + convertTo + LUT as the oracle,
// every SIMD level equal to the scalar one, the YUYV pairing, refusals.
#include "sdk/irprocess.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "irparse_kernels.h"
#include "irprocess_kernels.h"
#include "simd_level.h"

// From image_support.h, whose guarded_t this file has its own kind of.
std::vector<int> image_levels(void);
std::string image_level_name(int level);
void image_force_level(int level);
void image_reset_level(void);

namespace {

// The helpers of these tests, internal to this file.
inline std::vector<int> supported_levels()
{
    return image_levels();
}

inline std::string level_name(int level)
{
    return image_level_name(level);
}

// Makes both libraries run at one level for as long as it lives.
struct forced_level_t {
    // Holds the level for a scope. A failing ASSERT returns from the test early, and the
    // destructor still runs then, so the forced level does not leak into the next test.
    explicit forced_level_t(int level)
    {
        image_force_level(level);
    }
    ~forced_level_t()
    {
        // Calls the reset and not a restore: the object keeps no record of a level forced before
        // it, so two of them should not be nested.
        image_reset_level();
    }
    // A copy would run the destructor a second time and reset the level while the first object
    // still relies on it.
    forced_level_t(const forced_level_t&) = delete;
    forced_level_t& operator=(const forced_level_t&) = delete;
};

// A destination of size bytes with guard bytes on both sides, all filled with one value.
struct guarded_t {
    // 64 bytes on each side, so a stray store as wide as a 512-bit vector just past either end
    // still lands in memory the vector owns and shows up in guards_intact().
    static constexpr size_t guard = 64;
    static constexpr uint8_t fill = 0xa5;
    std::vector<uint8_t> bytes;

    explicit guarded_t(size_t size) : bytes(size + 2 * guard, fill) {}
    // Points past the front guard. The pointer stays good as long as bytes is not resized, which
    // nothing here does.
    uint8_t* data()
    {
        return bytes.data() + guard;
    }
    size_t size() const
    {
        return bytes.size() - 2 * guard;
    }
    // Copies the destination without its guards, so results of two buffers can be compared as
    // whole vectors.
    std::vector<uint8_t> inside() const
    {
        return std::vector<uint8_t>(bytes.begin() + guard, bytes.end() - guard);
    }
    // True when nothing outside the destination was written.
    bool guards_intact() const
    {
        // Walks both guards at once: i counts up from the first byte and down from the last, so i
        // = 0 checks the two outermost bytes and i = 63 the two next to the destination.
        for (size_t i = 0; i < guard; ++i)
            if (bytes[i] != fill || bytes[bytes.size() - 1 - i] != fill)
                return false;
        return true;
    }
    // True when nothing at all was written.
    bool untouched() const
    {
        // Covers guards and destination alike, for calls that have to fail before their first
        // write.
        for (uint8_t b : bytes)
            if (b != fill)
                return false;
        return true;
    }
};


// Entry i is (i, 255 - i, i ^ 0x5a): every entry distinct, its index readable from byte 0.
std::vector<uint8_t> test_palette()
{
    // 256 entries of three bytes each. Byte 0 being the index lets a test read back which entry a
    // pixel got: entry 10 is (10, 245, 80).
    std::vector<uint8_t> p(768);
    for (int i = 0; i < 256; ++i) {
        p[3 * i] = static_cast<uint8_t>(i);
        p[3 * i + 1] = static_cast<uint8_t>(255 - i);
        p[3 * i + 2] = static_cast<uint8_t>(i ^ 0x5a);
    }
    return p;
}

// Values lie in low to low + span, both ends included, so low + span must not exceed 65535 or the
// cast wraps. The fixed seed makes a failing frame come back on the next run.
std::vector<uint16_t> random_frame(size_t n, uint32_t low, uint32_t span, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> f(n);
    for (uint16_t& v : f)
        v = static_cast<uint16_t>(low + rng() % (span + 1));
    return f;
}

TEST(PaletteMapping, ColdestGetsEntryZeroHottestEntry255FlatFrameEntryZero)
{
    const std::vector<uint8_t> palette = test_palette();
    const std::vector<uint16_t> frame = {9000, 7000, 12000, 7000, 16383, 8000};
    guarded_t rgb(frame.size() * 3);
    ASSERT_EQ(y14_pseudocolor_mapping_rgb(frame.data(), 6, palette.data(), rgb.data()), IR_OK);
    // The range is 7000 to 16383, a span of 9383, and an index is (v - 7000) * 255 / 9383 rounded:
    // 9000 gives 54.35, so 54; 12000 gives 135.88, so 136; 8000 gives 27.18, so 27. The 12000
    // pixel would be 135 if the fraction were cut off.
    const int expected_index[] = {54, 0, 136, 0, 255, 27};
    for (size_t i = 0; i < frame.size(); ++i) {
        const uint8_t* px = rgb.data() + 3 * i;
        // The 3 is added to the pointer and not to the index, because for entry 255 palette[768]
        // would be past the vector's last element.
        EXPECT_EQ(std::vector<uint8_t>(px, px + 3),
                  std::vector<uint8_t>(&palette[3 * expected_index[i]],
                                       &palette[3 * expected_index[i]] + 3))
            << "pixel " << i;
    }
    EXPECT_TRUE(rgb.guards_intact());

    // With one value everywhere the span is zero, which leaves nothing to divide by; each pixel is
    // expected to take entry 0.
    const std::vector<uint16_t> flat(11, 4321);
    guarded_t one(33);
    ASSERT_EQ(y14_pseudocolor_mapping_rgb(flat.data(), 11, palette.data(), one.data()), IR_OK);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(std::vector<uint8_t>(one.data() + 3 * i, one.data() + 3 * i + 3),
                  std::vector<uint8_t>(palette.begin(), palette.begin() + 3));
}

// What a user would write with OpenCV; the index may differ by one where the exact stretch
// falls close to a half.
TEST(PaletteMapping, WithinOneEntryOfOpenCvStretchAndLut)
{
    const std::vector<uint8_t> palette = test_palette();
    // The Mat constructor wants a non-const pointer, hence the cast; the table is only read.
    // Neither this Mat nor y14 copies its data, so palette and frame have to outlive them.
    cv::Mat lut(1, 256, CV_8UC3, const_cast<uint8_t*>(palette.data()));
    std::vector<uint16_t> frame = random_frame(256 * 192, 3000, 9000, 3);
    cv::Mat y14(192, 256, CV_16UC1, frame.data());
    double lo = 0;
    double hi = 0;
    cv::minMaxLoc(y14, &lo, &hi);
    cv::Mat grey;
    // Scale and offset together give (v - lo) * 255 / (hi - lo), and convertTo rounds and
    // saturates to 8 bits: lo becomes 0 and hi becomes 255.
    y14.convertTo(grey, CV_8U, 255.0 / (hi - lo), -lo * 255.0 / (hi - lo));
    cv::Mat grey3;
    // cv::LUT with a three-channel table needs a source of three channels and looks each one up in
    // its own table channel. Repeating the index three times therefore yields the whole entry.
    cv::Mat channels[] = {grey, grey, grey};
    cv::merge(channels, 3, grey3);
    cv::Mat expected;
    cv::LUT(grey3, lut, expected);

    std::vector<uint8_t> rgb(frame.size() * 3);
    ASSERT_EQ(y14_pseudocolor_mapping_rgb(frame.data(), static_cast<int>(frame.size()),
                                          palette.data(), rgb.data()),
              IR_OK);
    int worst = 0;
    // Byte 0 of an entry is its index, so this difference counts palette entries and not colour
    // steps.
    for (size_t i = 0; i < frame.size(); ++i)
        worst = std::max(worst, std::abs(rgb[3 * i] - expected.data[3 * i]));
    EXPECT_LE(worst, 1);
}

// Frames of every kind of range and counts around the SIMD widths and the piece size: each
// level gives the scalar level's bytes.
TEST(PaletteMapping, EveryLevelEqualsScalar)
{
    const std::vector<uint8_t> palette = test_palette();
    struct frame_kind_t {
        uint32_t low, span;
    };
    // {40000, 1} has at most two values, which go to entries 0 and 255. {5000, 255} spans at most
    // one value per entry and {5000, 256} one more than that, where indexes start to be shared.
    // {65000, 535} reaches 65535, the top of the 16-bit range.
    const frame_kind_t kinds[] = {{0, 16383},  {0, 65535},  {40000, 1},  {100, 2},
                                  {5000, 255}, {5000, 256}, {65000, 535}};
    const int counts[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 2047, 2048, 2049, 4097, 49152};
    for (const frame_kind_t& kind : kinds) {
        for (int n : counts) {
            std::vector<uint16_t> frame = random_frame(n, kind.low, kind.span, n + kind.span);
            std::vector<uint8_t> rgb_ref;
            std::vector<uint8_t> yuv_ref;
            for (int level : supported_levels()) {
                // Declared inside the loop so that each level is reset before the next one is
                // forced.
                forced_level_t forced(level);
                guarded_t rgb(static_cast<size_t>(n) * 3);
                guarded_t yuv(static_cast<size_t>(n) * 2);
                ASSERT_EQ(y14_pseudocolor_mapping_rgb(frame.data(), n, palette.data(), rgb.data()),
                          IR_OK);
                ASSERT_EQ(
                    y14_pseudocolor_mapping_yuv422(frame.data(), n, palette.data(), yuv.data()),
                    IR_OK);
                ASSERT_TRUE(rgb.guards_intact()) << n << " " << level_name(level);
                ASSERT_TRUE(yuv.guards_intact()) << n << " " << level_name(level);
                // The scalar results become the reference, so level 0 has to come first in the
                // list; any level before it would be compared with empty vectors.
                if (level == 0) {
                    rgb_ref = rgb.inside();
                    yuv_ref = yuv.inside();
                    continue;
                }
                ASSERT_EQ(rgb.inside(), rgb_ref)
                    << n << " pixels, span " << kind.span << ", " << level_name(level);
                ASSERT_EQ(yuv.inside(), yuv_ref)
                    << n << " pixels, span " << kind.span << ", " << level_name(level);
            }
        }
    }
}

// The YUYV mapping picks the same entries as the RGB one: each pixel its entry's first byte
// as Y, each pair the rounded means of the entries' second and third bytes.
TEST(PaletteMapping, Yuv422PairsShareRoundedMeansOfTheirEntries)
{
    const std::vector<uint8_t> palette = test_palette();
    for (int n : {2, 9, 2049, 256 * 192}) {
        std::vector<uint16_t> frame = random_frame(n, 1000, 6000, n);
        std::vector<uint8_t> entries(static_cast<size_t>(n) * 3);
        // The RGB result serves as the record of which entry each pixel got, so the stretch itself
        // is not computed again here.
        ASSERT_EQ(y14_pseudocolor_mapping_rgb(frame.data(), n, palette.data(), entries.data()),
                  IR_OK);
        guarded_t yuyv(static_cast<size_t>(n) * 2);
        ASSERT_EQ(y14_pseudocolor_mapping_yuv422(frame.data(), n, palette.data(), yuyv.data()),
                  IR_OK);
        std::vector<uint8_t> expected;
        // The + 1 rounds halves up. Entries 10 and 13 have second bytes 245 and 242 and third
        // bytes 80 and 87, so the pair becomes 10, 244, 13, 84. The sums are ints and do not wrap
        // at 255.
        for (int i = 0; i + 1 < n; i += 2) {
            const uint8_t* a = &entries[3 * i];
            const uint8_t* b = &entries[3 * i + 3];
            expected.push_back(a[0]);
            expected.push_back(static_cast<uint8_t>((a[1] + b[1] + 1) / 2));
            expected.push_back(b[0]);
            expected.push_back(static_cast<uint8_t>((a[2] + b[2] + 1) / 2));
        }
        // An odd last pixel has no partner: it writes its first byte and its own second byte,
        // unaveraged, and its third byte is dropped. Nine pixels thus give 16 + 2 = 18 bytes,
        // still two per pixel.
        if (n % 2 != 0) {
            expected.push_back(entries[3 * (n - 1)]);
            expected.push_back(entries[3 * (n - 1) + 1]);
        }
        EXPECT_EQ(yuyv.inside(), expected) << n << " pixels";
        EXPECT_TRUE(yuyv.guards_intact()) << n << " pixels";
    }
}

TEST(PaletteMapping, RefusalsWriteNothing)
{
    irproc_log_register(0);
    const std::vector<uint8_t> palette = test_palette();
    const std::vector<uint16_t> frame(16, 500);
    // 48 bytes hold 16 RGB pixels, and the YUYV form needs only 32, so one buffer serves both
    // functions. It is never refilled, so the single check at the end covers all ten calls.
    guarded_t dst(48);
    for (auto fn : {y14_pseudocolor_mapping_rgb, y14_pseudocolor_mapping_yuv422}) {
        EXPECT_EQ(fn(nullptr, 16, palette.data(), dst.data()), IR_ERROR_PARAM);
        EXPECT_EQ(fn(frame.data(), 16, nullptr, dst.data()), IR_ERROR_PARAM);
        EXPECT_EQ(fn(frame.data(), 16, palette.data(), nullptr), IR_ERROR_PARAM);
        EXPECT_EQ(fn(frame.data(), 0, palette.data(), dst.data()), IR_ERROR_PARAM);
        EXPECT_EQ(fn(frame.data(), -5, palette.data(), dst.data()), IR_ERROR_PARAM);
    }
    EXPECT_TRUE(dst.untouched());
    irproc_log_register(1);
}

} // namespace

namespace {

// The one-pass export picture equals its three steps, at every level and for odd shapes.
TEST(PaletteMapping, BgrTurnedRightInOnePassEqualsTheThreeSteps)
{
    const std::vector<uint8_t> palette = test_palette();
    struct shape_t {
        uint16_t width, height;
    };
    // {1, 1} is also a flat frame. {33, 1} and {1, 33} have the same pixel count and so the same
    // seed and samples; only the shape differs between them.
    const shape_t shapes[] = {{256, 192}, {1, 1}, {3, 2}, {17, 13}, {33, 1}, {1, 33}};
    for (const shape_t& shape : shapes) {
        size_t n = static_cast<size_t>(shape.width) * shape.height;
        std::vector<uint16_t> frame = random_frame(n, 1000, 9000, static_cast<uint32_t>(n));
        image_res_t res = {shape.width, shape.height};
        std::vector<uint8_t> rgb(n * 3), bgr(n * 3), expected(n * 3);
        ASSERT_EQ(IR_OK, y14_pseudocolor_mapping_rgb(frame.data(), static_cast<int>(n), palette.data(),
                                                     rgb.data()));
        // Swaps the first and third byte of each pixel, the step between mapping and turning.
        for (size_t i = 0; i < n; i++) {
            bgr[3 * i] = rgb[3 * i + 2];
            bgr[3 * i + 1] = rgb[3 * i + 1];
            bgr[3 * i + 2] = rgb[3 * i];
        }
        // The turned picture is height wide and width high, but its byte count is unchanged, so n
        // * 3 fits both. It is built once per shape, before a level is forced, and every level is
        // held to it.
        ASSERT_EQ(IR_OK, rotate_right_90(bgr.data(), res, PIXEL_FORMAT_BGR, expected.data()));
        for (int level : supported_levels()) {
            forced_level_t forced(level);
            // The caller supplies the scratch space, one 16-bit value per pixel, and gets a fresh
            // one for each level so nothing carries over from the last.
            std::vector<uint16_t> work(n);
            guarded_t out(n * 3);
            ASSERT_EQ(IR_OK, y14_pseudocolor_mapping_bgr_rotate_right_90(frame.data(), res, palette.data(),
                                                                         work.data(), out.data()));
            ASSERT_TRUE(out.guards_intact());
            ASSERT_EQ(expected, out.inside()) << shape.width << "x" << shape.height << " " << level_name(level);
        }
    }
    // The refusals: a null work buffer, then a width of zero. Both buffers are sized for the 2 x 2
    // frame, so the bad argument is the only reason to refuse.
    std::vector<uint16_t> work(4);
    guarded_t out(12);
    image_res_t res = {2, 2};
    const uint16_t frame[4] = {1, 2, 3, 4};
    EXPECT_EQ(IR_ERROR_PARAM, y14_pseudocolor_mapping_bgr_rotate_right_90(frame, res, palette.data(), nullptr,
                                                                          out.data()));
    EXPECT_EQ(IR_ERROR_PARAM, y14_pseudocolor_mapping_bgr_rotate_right_90(frame, {0, 2}, palette.data(),
                                                                          work.data(), out.data()));
    EXPECT_TRUE(out.untouched());
}

} // namespace
