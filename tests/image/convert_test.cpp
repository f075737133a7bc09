// The stretch and palette mappings, the grey and YUV conversions, rgb_to_bgr and raw_data_cut:
// known values, OpenCV where it has the same conversion, every instruction-set level equal to
// the scalar one, refusals, and nothing written outside the destination.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_support.h"
#include "sdk/irparse.h"
#include "sdk/irprocess.h"

namespace {

// Entry i is (i, 255 - i, i ^ 0x5A): its first byte tells which entry a pixel got.
std::vector<uint8_t> test_palette(void)
{
    std::vector<uint8_t> p(256 * 3);
    for (int i = 0; i < 256; i++) {
        p[3 * i] = static_cast<uint8_t>(i);
        p[3 * i + 1] = static_cast<uint8_t>(255 - i);
        // The second and third bytes both follow from the first, so a pixel put together from two
        // entries can be recognised. Entry 1, for example, is (1, 254, 91).
        p[3 * i + 2] = static_cast<uint8_t>(i ^ 0x5A);
    }
    return p;
}

// The seed fixes the samples, so calling this again with the same arguments in one run gives the
// same frame; the comparisons between levels rest on that. Both bounds are inclusive, low must not
// exceed high, and both must fit 0..65535 or the cast would wrap.
std::vector<uint16_t> random_frame(size_t n, uint32_t seed, int low, int high)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> sample(low, high);
    std::vector<uint16_t> f(n);
    for (uint16_t& s : f) {
        s = static_cast<uint16_t>(sample(gen));
    }
    return f;
}

// Keeps the low 8 bits of each generator output, so all byte values can occur and a seed gives the
// same bytes each time.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) {
        x = static_cast<uint8_t>(gen());
    }
    return b;
}

// Counts around every kernel's step (8, 16, 32, 48, 96 pixels, the 1024-pixel chunk) and the
// product's frame.
const int counts[] = {1,  2,  3,  5,  7,  8,  15,   16,   17,   31,   32,    33,   47,
                      48, 49, 95, 96, 97, 98, 1023, 1024, 1025, 2049, 49152, 49153};

// The palette entry of each pixel of y14_pseudocolor_mapping_rgb's result.
std::vector<int> entries_of(const std::vector<uint16_t>& frame)
{
    std::vector<uint8_t> palette = test_palette();
    std::vector<uint8_t> out(frame.size() * 3);
    // EXPECT is used because gtest's fatal ASSERT macros need a function returning void, and this
    // one returns the entries.
    EXPECT_EQ(y14_pseudocolor_mapping_rgb(frame.data(), static_cast<int>(frame.size()),
                                          palette.data(), out.data()),
              IR_OK);
    std::vector<int> entries(frame.size());
    for (size_t i = 0; i < frame.size(); i++) {
        entries[i] = out[3 * i];
        EXPECT_EQ(out[3 * i + 1], 255 - out[3 * i]) << "pixel " << i << " is no whole entry";
        EXPECT_EQ(out[3 * i + 2], out[3 * i] ^ 0x5A) << "pixel " << i << " is no whole entry";
    }
    return entries;
}

TEST(ImageStretch, ColdestIsEntryZeroHottestEntry255)
{
    for_each_level([](int) {
        // 1020 apart: a step of 4 is one level exactly, so the midpoint's rounding is known
        std::vector<uint16_t> frame = {2020, 2020, 1000, 1004, 1510, 1509, 1002, 2016};
        std::vector<int> entries = entries_of(frame);
        // The frame spans 1000..2020, so an entry is (value - 1000) * 255 / 1020, rounded to
        // nearest with halves going up. 1510 gives 127.5 and so 128, 1509 gives 127.25 and so 127,
        // 1002 gives 0.5 and so 1, and 2016 gives 254.
        EXPECT_EQ(entries, (std::vector<int>{255, 255, 0, 1, 128, 127, 1, 254}));
        // The span is now 2000, so 2020 maps to 1020 * 255 / 2000 = 130.05, entry 130. The range
        // must be taken afresh from each frame.
        frame[0] = 3000; // now 3000 is the hottest, and 2020 a little over half way
        entries = entries_of(frame);
        EXPECT_EQ(entries[0], 255);
        EXPECT_EQ(entries[1], 130);
    });
}

TEST(ImageStretch, OneValueFrameIsEntryZero)
{
    for_each_level([](int) {
        // With minimum equal to maximum the span is zero and there is nothing to divide by; the
        // mapping must still succeed and give entry 0. 37 pixels is no multiple of 8, 16 or 32, so
        // a remainder after the vector steps is covered too.
        for (uint16_t v : {0, 4000, 65535}) {
            std::vector<uint16_t> frame(37, v);
            EXPECT_EQ(entries_of(frame), std::vector<int>(37, 0)) << "value " << v;
        }
    });
}

TEST(ImageStretch, HotterIsNeverLowerAcrossTheWholeRange)
{
    for_each_level([](int) {
        std::vector<uint16_t> frame = random_frame(4099, 3, 0, 65535);
        // Pinning both extremes makes the span the full 65535, the largest the scaling has to
        // carry, and tells which pixels must get entries 0 and 255.
        frame[17] = 0;
        frame[4000] = 65535;
        std::vector<int> entries = entries_of(frame);
        EXPECT_EQ(entries[17], 0);
        EXPECT_EQ(entries[4000], 255);
        for (size_t i = 0; i < frame.size(); i++) {
            // Each pixel is compared with the ones 1 and 7 places on instead of with all others.
            // These pairs fall both within one vector step and across the edge of two, where
            // differing arithmetic could break the order.
            for (size_t j : {i + 1, i + 7}) {
                if (j < frame.size() && frame[i] < frame[j]) {
                    // Equal entries are allowed, since 65536 values share 256 entries, about 257
                    // values to each.
                    ASSERT_LE(entries[i], entries[j]) << frame[i] << " against " << frame[j];
                }
            }
        }
    });
}

// Every function of a frame or a count of pixels, by name, writing its result into dst.
struct conversion_t {
    const char* name;
    size_t out_per_pixel;
    // The input is made inside run from count and seed alone, so calls with the same two arguments
    // convert the same pixels whatever level is active. The lambdas in the table capture nothing,
    // which is what lets them convert to this plain pointer.
    int (*run)(int count, uint32_t seed, uint8_t* dst);
};

// Built once on first use and then shared, so every level maps through the same palette.
const std::vector<uint8_t>& shared_palette(void)
{
    static const std::vector<uint8_t> p = random_bytes(256 * 3, 99);
    return p;
}

// A row added here is run at every count and every level by the test below. out_per_pixel must
// match what the function writes, because it sizes the guarded destination.
const conversion_t conversions[] = {
    {"y14_pseudocolor_mapping_rgb", 3,
     [](int n, uint32_t seed, uint8_t* dst) {
         std::vector<uint16_t> f = random_frame(n, seed, 1500, 14000);
         return y14_pseudocolor_mapping_rgb(f.data(), n, shared_palette().data(), dst);
     }},
    {"y14_pseudocolor_mapping_yuv422", 2,
     [](int n, uint32_t seed, uint8_t* dst) {
         // The full 16-bit range is drawn here, against 1500..14000 in the row above, so the two
         // mappings meet different spans.
         std::vector<uint16_t> f = random_frame(n, seed, 0, 65535);
         return y14_pseudocolor_mapping_yuv422(f.data(), n, shared_palette().data(), dst);
     }},
    {"y14_to_rgb", 3,
     [](int n, uint32_t seed, uint8_t* dst) {
         std::vector<uint16_t> f = random_frame(n, seed, 200, 9000);
         return y14_to_rgb(f.data(), n, dst);
     }},
    {"y14_to_yuv444", 3,
     [](int n, uint32_t seed, uint8_t* dst) {
         std::vector<uint16_t> f = random_frame(n, seed, 200, 9000);
         return y14_to_yuv444(f.data(), n, dst);
     }},
    {"rgb_to_bgr", 3,
     [](int n, uint32_t seed, uint8_t* dst) {
         std::vector<uint8_t> src = random_bytes(3 * static_cast<size_t>(n), seed);
         return rgb_to_bgr(src.data(), n, dst);
     }},
    {"yuv444_to_yuv422", 2,
     [](int n, uint32_t seed, uint8_t* dst) {
         std::vector<uint8_t> src = random_bytes(3 * static_cast<size_t>(n), seed);
         return yuv444_to_yuv422(src.data(), n, dst);
     }},
    {"yuv422_to_rgb", 3,
     [](int n, uint32_t seed, uint8_t* dst) {
         // Two bytes a pixel means that an odd count ends in a Y and a U with no V after them. For
         // 3 pixels the source is the 6 bytes Y U Y V Y U, and a read of a V for the last pixel
         // would go past the end.
         std::vector<uint8_t> src = random_bytes(2 * static_cast<size_t>(n), seed);
         return yuv422_to_rgb(src.data(), n, dst);
     }},
};

TEST(ImageConversions, EveryLevelEqualsScalarAndStaysInside)
{
    for (const conversion_t& c : conversions) {
        for (int n : counts) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(n) + " pixels");
            size_t bytes = c.out_per_pixel * n;
            std::vector<std::vector<uint8_t>> results;
            for_each_level([&](int) {
                // Each level gets a fresh buffer, so bytes left by one level cannot hide something
                // another failed to write.
                guarded_t dst = guarded(bytes);
                // The count doubles as the seed, so all levels see the same input for a given n.
                ASSERT_EQ(c.run(n, static_cast<uint32_t>(n), guarded_data(&dst)), IR_OK);
                EXPECT_TRUE(guards_intact(dst));
                results.push_back(guarded_bytes(dst));
            });
            // Results were pushed in the order the levels ran, so the index serves as the level
            // number and entry 0 is the scalar reference.
            for (size_t level = 1; level < results.size(); level++) {
                ASSERT_EQ(results[level], results[0])
                    << "level " << image_level_name(static_cast<int>(level));
            }
        }
    }
}

TEST(ImageConversions, RgbToBgrEqualsOpenCV)
{
    for_each_level([](int) {
        for (int n : counts) {
            SCOPED_TRACE(std::to_string(n) + " pixels");
            std::vector<uint8_t> src = random_bytes(3 * static_cast<size_t>(n), 5);
            cv::Mat expected;
            // The Mat wraps src without copying it, as one row of n pixels.
            cv::cvtColor(cv::Mat(1, n, CV_8UC3, src.data()), expected, cv::COLOR_RGB2BGR);
            guarded_t dst = guarded(src.size());
            ASSERT_EQ(rgb_to_bgr(src.data(), n, guarded_data(&dst)), IR_OK);
            EXPECT_TRUE(guards_intact(dst));
            // A picture of one row has no padding between rows, so all 3 * n bytes can be compared
            // in one go.
            ASSERT_TRUE(std::memcmp(guarded_data(&dst), expected.data, src.size()) == 0);
        }
    });
}

TEST(ImageConversions, PaletteMappingYuv422PairsShareRoundedChroma)
{
    // entry i: Y = i, U = i ^ 0x33, V = 255 - i
    std::vector<uint8_t> palette(256 * 3);
    for (int i = 0; i < 256; i++) {
        palette[3 * i] = static_cast<uint8_t>(i);
        palette[3 * i + 1] = static_cast<uint8_t>(i ^ 0x33);
        palette[3 * i + 2] = static_cast<uint8_t>(255 - i);
    }
    for_each_level([&](int) {
        // entries 0, 255, 128 (1510 of 1000..2020), 1 (1004), and an odd last pixel, entry 0
        std::vector<uint16_t> frame = {1000, 2020, 1510, 1004, 1000};
        // Five pixels at two bytes each: two full pairs and a lone Y and U.
        guarded_t dst = guarded(10);
        ASSERT_EQ(
            y14_pseudocolor_mapping_yuv422(frame.data(), 5, palette.data(), guarded_data(&dst)),
            IR_OK);
        // The first pair has U 51 and 204, mean 127.5, and V 255 and 0, mean 127.5; both round up
        // to 128. The second has U 179 and 50, giving 115, and V 127 and 254, giving 191. The odd
        // last pixel has no partner, so it keeps its own U of 51 and its V is dropped.
        std::vector<uint8_t> want = {
            0,   static_cast<uint8_t>((0x33 + (255 ^ 0x33) + 1) / 2),
            255, static_cast<uint8_t>((255 + 0 + 1) / 2),
            128, static_cast<uint8_t>(((128 ^ 0x33) + (1 ^ 0x33) + 1) / 2),
            1,   static_cast<uint8_t>((127 + 254 + 1) / 2),
            0,   0x33,
        };
        EXPECT_EQ(guarded_bytes(dst), want);
        EXPECT_TRUE(guards_intact(dst));
    });
}

TEST(ImageConversions, Y14ToGreyRgbAndYuv444)
{
    for_each_level([](int) {
        std::vector<uint16_t> frame = {500, 1520, 1010,
                                       500}; // 1020 apart: 1010 is 127.5, rounded up
        guarded_t rgb = guarded(12);
        ASSERT_EQ(y14_to_rgb(frame.data(), 4, guarded_data(&rgb)), IR_OK);
        EXPECT_EQ(guarded_bytes(rgb),
                  (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 128, 128, 128, 0, 0, 0}));
        EXPECT_TRUE(guards_intact(rgb));

        guarded_t yuv = guarded(12);
        ASSERT_EQ(y14_to_yuv444(frame.data(), 4, guarded_data(&yuv)), IR_OK);
        std::vector<uint8_t> got = guarded_bytes(yuv);
        EXPECT_EQ(got[0], 16);  // black
        EXPECT_EQ(got[3], 235); // white
        // Grey 128 lands at 16 + 109.93 = 125.93 in the 16..235 luma range. The tolerance of 1
        // accepts 125 or 126, so the test does not settle how the two scalings are rounded
        // together.
        EXPECT_NEAR(got[6], 16 + 128 * 219 / 255.0, 1.0);
        for (int i = 0; i < 4; i++) {
            // 128 is the zero point of both chroma channels, so each pixel stays grey whatever its
            // luma.
            EXPECT_EQ(got[3 * i + 1], 128);
            EXPECT_EQ(got[3 * i + 2], 128);
        }
        EXPECT_TRUE(guards_intact(yuv));
    });
}

TEST(ImageConversions, Yuv422ToRgbKnownColoursAndByteOrder)
{
    struct colour_t {
        const char* name;
        uint8_t y, u, v;
        int r, g, b;
    };
    // These are the usual 8-bit studio-range codes of the pure colours. They are rounded to whole
    // numbers, so converting back need not give exactly 0 or 255, hence the tolerance of 2 below.
    const colour_t colours[] = {
        {"white", 235, 128, 128, 255, 255, 255}, {"black", 16, 128, 128, 0, 0, 0},
        {"red", 81, 90, 240, 255, 0, 0},         {"green", 145, 54, 34, 0, 255, 0},
        {"blue", 41, 240, 110, 0, 0, 255},
    };
    for (const colour_t& c : colours) {
        SCOPED_TRACE(c.name);
        // Y0 U Y1 V: the first pixel is the colour, the second black with the same chroma
        // (so only the colour's own pixel is checked exactly)
        uint8_t src[4] = {c.y, c.u, c.y, c.v};
        guarded_t dst = guarded(6);
        ASSERT_EQ(yuv422_to_rgb(src, 2, guarded_data(&dst)), IR_OK);
        std::vector<uint8_t> got = guarded_bytes(dst);
        // Offsets 0 and 3 are the first bytes of the two pixels. Both have the luma c.y and share
        // one U and V, so both must come out as the named colour.
        for (int i : {0, 3}) {
            EXPECT_NEAR(got[i], c.r, 2);
            EXPECT_NEAR(got[i + 1], c.g, 2);
            EXPECT_NEAR(got[i + 2], c.b, 2);
        }
        EXPECT_TRUE(guards_intact(dst));
    }
    // the two lumas of a pair land in their own pixels
    uint8_t pair[4] = {235, 128, 16, 128};
    uint8_t out[6];
    ASSERT_EQ(yuv422_to_rgb(pair, 2, out), IR_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
}

TEST(ImageConversions, Yuv422ToRgbAgreesWithOpenCV)
{
    // within the legal ranges (Y 16..235, U and V 16..240): below 16 OpenCV clamps Y - 16 at 0
    std::vector<uint8_t> src = random_bytes(2 * 64 * 8, 11);
    for (size_t i = 0; i < src.size(); i++) {
        // Even bytes are Y and odd ones U or V. The remainders 0..219 and 0..224 give 16..235 and
        // 16..240.
        src[i] = static_cast<uint8_t>(16 + src[i] % (i % 2 == 0 ? 220 : 225));
    }
    cv::Mat expected;
    // Two channels an element match the two bytes a pixel. The library under test takes the same 8
    // rows of 64 as one run of 512 pixels, which works because no row has padding.
    cv::cvtColor(cv::Mat(8, 64, CV_8UC2, src.data()), expected, cv::COLOR_YUV2RGB_YUYV);
    std::vector<uint8_t> out(64 * 8 * 3);
    ASSERT_EQ(yuv422_to_rgb(src.data(), 64 * 8, out.data()), IR_OK);
    for (size_t i = 0; i < out.size(); i++) {
        // The two conversions may round their sums differently, so they agree within 2 and not
        // byte for byte.
        ASSERT_NEAR(out[i], expected.data[i], 2) << "byte " << i;
    }
}

// The vector conversion works the fixed-point sums in split coefficients: every Y, U and V
// there is, in both pixels of a pair, must give the scalar bytes.
TEST(ImageConversions, Yuv422ToRgbEveryLevelEqualsScalarForEveryColour)
{
    // One picture per U: pairs (Y, U, Y ^ 0x55, V) for every Y and V.
    const int pixels = 256 * 256 * 2;
    std::vector<uint8_t> src(2 * static_cast<size_t>(pixels));
    // Holds the scalar picture of each U for the later levels to compare with. All 256 together
    // take about 96 MiB, so a larger picture raises the test's memory use directly.
    std::vector<std::vector<uint8_t>> reference(256);
    std::vector<uint8_t> out(3 * static_cast<size_t>(pixels));
    for_each_level([&](int level) {
        for (int u = 0; u < 256; u++) {
            for (int v = 0; v < 256; v++) {
                for (int y = 0; y < 256; y++) {
                    // Pairs are 4 bytes and ordered by V, then Y: V = 1 and Y = 2 is pair 258, at
                    // byte 1032.
                    uint8_t* pair = &src[4 * (static_cast<size_t>(v) * 256 + y)];
                    pair[0] = static_cast<uint8_t>(y);
                    pair[1] = static_cast<uint8_t>(u);
                    // XOR with a constant only reorders 0..255, so the second pixel also meets
                    // every Y with every U and V. It never equals the first pixel's Y, so mixing
                    // up the two lumas shows.
                    pair[2] = static_cast<uint8_t>(y ^ 0x55);
                    pair[3] = static_cast<uint8_t>(v);
                }
            }
            ASSERT_EQ(yuv422_to_rgb(src.data(), pixels, out.data()), IR_OK);
            // An empty entry marks the first level to reach this U, so the level order matters:
            // the scalar level has to run before the others.
            if (reference[u].empty()) {
                reference[u] = out; // the first level is the scalar one
            } else if (out != reference[u]) {
                FAIL() << "U " << u << " differs at level " << image_level_name(level);
            }
        }
    });
}

TEST(ImageConversions, Yuv444ToYuv422IsYuyv)
{
    uint8_t src[9] = {10, 100, 200, 20, 101, 50, 30, 77, 88};
    guarded_t dst = guarded(6);
    ASSERT_EQ(yuv444_to_yuv422(src, 3, guarded_data(&dst)), IR_OK);
    // Y0 U Y1 V with the pair's rounded mean chroma; the odd last pixel keeps Y and its U
    EXPECT_EQ(guarded_bytes(dst), (std::vector<uint8_t>{10, 101, 20, 125, 30, 77}));
    EXPECT_TRUE(guards_intact(dst));
}

TEST(ImageConversions, GreyRoundTripThroughYuv)
{
    // 1001 is odd, so the last pixel passes through the 4:2:2 step without a V and must still come
    // back grey. The samples fill the 14-bit range.
    std::vector<uint16_t> frame = random_frame(1001, 21, 0, 16383);
    std::vector<uint8_t> grey(1001 * 3), yuv444(1001 * 3), yuyv(1001 * 2), rgb(1001 * 3);
    ASSERT_EQ(y14_to_rgb(frame.data(), 1001, grey.data()), IR_OK);
    ASSERT_EQ(y14_to_yuv444(frame.data(), 1001, yuv444.data()), IR_OK);
    ASSERT_EQ(yuv444_to_yuv422(yuv444.data(), 1001, yuyv.data()), IR_OK);
    ASSERT_EQ(yuv422_to_rgb(yuyv.data(), 1001, rgb.data()), IR_OK);
    for (size_t i = 0; i < rgb.size(); i++) {
        // Luma has 220 codes for 256 greys, so some greys share a code and cannot come back
        // exactly. One code is about 1.16 grey levels wide, which keeps the rounding error within
        // 1.
        ASSERT_NEAR(rgb[i], grey[i], 1) << "byte " << i;
    }
}

TEST(ImageConversions, RawDataCutCopiesBothHalves)
{
    // The frame is exactly 60 + 40 bytes: the first part must go to image and the rest, from byte
    // 60, to temp.
    std::vector<uint8_t> frame = random_bytes(100, 1);
    guarded_t image = guarded(60), temp = guarded(40);
    ASSERT_EQ(raw_data_cut(frame.data(), 60, 40, guarded_data(&image), guarded_data(&temp)), IR_OK);
    EXPECT_EQ(guarded_bytes(image), std::vector<uint8_t>(frame.begin(), frame.begin() + 60));
    EXPECT_EQ(guarded_bytes(temp), std::vector<uint8_t>(frame.begin() + 60, frame.end()));
    EXPECT_TRUE(guards_intact(image));
    EXPECT_TRUE(guards_intact(temp));

    // an empty half needs no buffer
    guarded_t only = guarded(100);
    // A null pointer is accepted only because the size that goes with it is 0; the refusal test
    // below passes null with a size of 4 and expects an error.
    ASSERT_EQ(raw_data_cut(frame.data(), 100, 0, guarded_data(&only), nullptr), IR_OK);
    EXPECT_EQ(guarded_bytes(only), frame);
}

TEST(ImageConversions, RefusalsWriteNothing)
{
    std::vector<uint16_t> frame = random_frame(16, 2, 0, 1000);
    // 64 bytes cover the largest 8-bit source used with 16 pixels, 48 bytes, and the 60 + 4 bytes
    // of the raw_data_cut call at the end.
    std::vector<uint8_t> bytes = random_bytes(64, 3);
    std::vector<uint8_t> palette = test_palette();
    // Taking the source as const void* lets functions of 16-bit and 8-bit samples share one table.
    // Each lambda casts back to the type its row's src really has, so the two must be changed
    // together.
    typedef int (*count_fn_t)(const void* src, int n, uint8_t* dst);
    struct counted_t {
        const char* name;
        const void* src;
        count_fn_t fn;
    };
    const counted_t counted[] = {
        {"y14_to_rgb", frame.data(),
         [](const void* s, int n, uint8_t* d) {
             return y14_to_rgb(static_cast<const uint16_t*>(s), n, d);
         }},
        {"y14_to_yuv444", frame.data(),
         [](const void* s, int n, uint8_t* d) {
             return y14_to_yuv444(static_cast<const uint16_t*>(s), n, d);
         }},
        {"yuv444_to_yuv422", bytes.data(),
         [](const void* s, int n, uint8_t* d) {
             return yuv444_to_yuv422(static_cast<const uint8_t*>(s), n, d);
         }},
        {"yuv422_to_rgb", bytes.data(),
         [](const void* s, int n, uint8_t* d) {
             return yuv422_to_rgb(static_cast<const uint8_t*>(s), n, d);
         }},
        {"rgb_to_bgr", bytes.data(),
         [](const void* s, int n, uint8_t* d) {
             return rgb_to_bgr(static_cast<const uint8_t*>(s), n, d);
         }},
    };
    for (const counted_t& c : counted) {
        SCOPED_TRACE(c.name);
        // The negative counts must be refused while still signed: converted to size_t first, they
        // would become huge lengths.
        for (int n : {0, -1, -49152}) {
            guarded_t dst = guarded(48);
            EXPECT_EQ(c.fn(c.src, n, guarded_data(&dst)), IR_ERROR_PARAM) << "count " << n;
            EXPECT_TRUE(untouched(dst)) << "count " << n;
        }
        guarded_t dst = guarded(48);
        // 48 bytes is what 16 pixels need at three bytes each, so the null source is the only
        // thing wrong with this call.
        EXPECT_EQ(c.fn(nullptr, 16, guarded_data(&dst)), IR_ERROR_PARAM);
        EXPECT_TRUE(untouched(dst));
        EXPECT_EQ(c.fn(c.src, 16, nullptr), IR_ERROR_PARAM);
    }

    typedef int (*map_fn_t)(const uint16_t*, int, const uint8_t*, uint8_t*);
    // The two mappings have the same signature, so one loop covers both. The palette adds a third
    // pointer that has to be checked besides source and destination.
    for (map_fn_t map : {y14_pseudocolor_mapping_rgb, y14_pseudocolor_mapping_yuv422}) {
        for (int n : {0, -1}) {
            guarded_t dst = guarded(48);
            EXPECT_EQ(map(frame.data(), n, palette.data(), guarded_data(&dst)), IR_ERROR_PARAM);
            EXPECT_TRUE(untouched(dst));
        }
        guarded_t dst = guarded(48);
        EXPECT_EQ(map(nullptr, 16, palette.data(), guarded_data(&dst)), IR_ERROR_PARAM);
        EXPECT_EQ(map(frame.data(), 16, nullptr, guarded_data(&dst)), IR_ERROR_PARAM);
        EXPECT_EQ(map(frame.data(), 16, palette.data(), nullptr), IR_ERROR_PARAM);
        // One buffer serves both calls that were given a destination; a write by either would show
        // here.
        EXPECT_TRUE(untouched(dst));
    }

    guarded_t image = guarded(60), temp = guarded(40);
    EXPECT_EQ(raw_data_cut(nullptr, 60, 40, guarded_data(&image), guarded_data(&temp)),
              IR_ERROR_PARAM);
    // Only temp is at fault here, yet image must stay untouched as well. Both halves therefore
    // have to be checked before the first copy, not each just before its own.
    EXPECT_EQ(raw_data_cut(bytes.data(), 60, 4, guarded_data(&image), nullptr), IR_ERROR_PARAM);
    // The same rule the other way round: a missing image buffer must also keep temp from being
    // written.
    EXPECT_EQ(raw_data_cut(bytes.data(), 6, 4, nullptr, guarded_data(&temp)), IR_ERROR_PARAM);
    EXPECT_TRUE(untouched(image));
    EXPECT_TRUE(untouched(temp));
}

} // namespace
