// display_convert_orient against the steps it stands for (the conversion call, then mirror or
// flip, then the turn, each into a picture of its own): the same bytes for every input and
// output format, with and without the palettes, every mirror/flip and turn, odd and even sizes,
// at every instruction-set level; nothing written outside the destination; refusals.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_support.h"
#include "sdk/irparse.h"
#include "sdk/irprocess.h"

namespace {

// Fills 256 entries of three bytes, each the low byte of one generator number. Different seeds
// give the RGB and YUV palettes different contents, so a mapping that reads the wrong one shows.
std::vector<uint8_t> palette_of(uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> p(256 * 3);
    for (uint8_t& b : p) {
        b = static_cast<uint8_t>(gen());
    }
    return p;
}

int bytes_of(int format)
{
    // Relies on the order of the format constants: Y14 and YUV422 come first with two bytes a
    // pixel, and the later ones take three.
    return format <= PIXEL_FORMAT_YUV422 ? 2 : 3;
}

// The steps one after the other, as the display ran them before the sweep.
std::vector<uint8_t> by_steps(const std::vector<uint8_t>& src, image_res_t res,
                              const display_sweep_t& how)
{
    const int n = res.width * res.height;
    const size_t out_bytes = static_cast<size_t>(n) * bytes_of(how.out_format);
    // Picture a holds the result so far and b receives the next step, since each step writes into
    // a picture other than its source. Both have three bytes a pixel, enough for the widest
    // format, whichever one is asked for.
    std::vector<uint8_t> a(3 * static_cast<size_t>(n)), b(3 * static_cast<size_t>(n));
    const uint16_t* y14 = reinterpret_cast<const uint16_t*>(src.data());
    if (how.in_format == PIXEL_FORMAT_Y14) {
        switch (how.out_format) {
        case PIXEL_FORMAT_Y14:
            std::memcpy(a.data(), src.data(), out_bytes);
            break;
        case PIXEL_FORMAT_YUV422:
            // The palette flag counts only for Y14 input going to YUV422, RGB or BGR; the other
            // conversions never look at it.
            if (how.palette != 0) {
                y14_pseudocolor_mapping_yuv422(y14, n, how.yuv_palette, a.data());
            } else {
                // Without a palette, YUV422 is reached through YUV444 held in b, in two calls.
                y14_to_yuv444(y14, n, b.data());
                yuv444_to_yuv422(b.data(), n, a.data());
            }
            break;
        case PIXEL_FORMAT_YUV444:
            y14_to_yuv444(y14, n, a.data());
            break;
        default:
            // RGB and BGR share this branch: the picture is made as RGB in b, then either has its
            // bytes swapped into a or is copied there.
            if (how.palette != 0) {
                y14_pseudocolor_mapping_rgb(y14, n, how.rgb_palette, b.data());
            } else {
                y14_to_rgb(y14, n, b.data());
            }
            if (how.out_format == PIXEL_FORMAT_BGR) {
                rgb_to_bgr(b.data(), n, a.data());
            } else {
                a = b;
            }
            break;
        }
    } else if (how.out_format == PIXEL_FORMAT_YUV422) {
        // YUV422 to YUV422 is a plain copy, so the picture changes only through the orientation
        // steps below.
        std::memcpy(a.data(), src.data(), out_bytes);
    } else {
        yuv422_to_rgb(src.data(), n, b.data());
        if (how.out_format == PIXEL_FORMAT_BGR) {
            rgb_to_bgr(b.data(), n, a.data());
        } else {
            a = b;
        }
    }
    const int f = how.out_format;
    // 1 mirrors, 2 flips and 3 does both; other values leave the picture as it is. This comes
    // before the turn, and the order matters: mirror then left turn gives another picture than
    // left turn then mirror.
    switch (how.mirror_flip) {
    case 1:
        mirror(a.data(), res, f, b.data());
        a = b;
        break;
    case 2:
        flip(a.data(), res, f, b.data());
        a = b;
        break;
    case 3:
        // Two steps go from a to b and back to a, so the result is already in place and needs no
        // copy.
        mirror(a.data(), res, f, b.data());
        flip(b.data(), res, f, a.data());
        break;
    default:
        break;
    }
    // 1 turns left, 2 turns right and 3 turns by 180 degrees. Mirror and flip keep width and
    // height, so res still describes the picture in a.
    switch (how.rotate) {
    case 1:
        rotate_left_90(a.data(), res, f, b.data());
        a = b;
        break;
    case 2:
        rotate_right_90(a.data(), res, f, b.data());
        a = b;
        break;
    case 3:
        rotate_180(a.data(), res, f, b.data());
        a = b;
        break;
    default:
        break;
    }
    // Two-byte formats fill just the first 2 * n of the 3 * n bytes; the rest is cut off because
    // the caller compares whole vectors, length included.
    a.resize(out_bytes);
    return a;
}

struct formats_t {
    int in;
    int out;
};

// YUV422 input to Y14 or to YUV444 is left out, since RefusalsWriteNothing expects those two pairs
// to be refused.
const formats_t formats[] = {
    {PIXEL_FORMAT_Y14, PIXEL_FORMAT_Y14},       {PIXEL_FORMAT_Y14, PIXEL_FORMAT_YUV422},
    {PIXEL_FORMAT_Y14, PIXEL_FORMAT_YUV444},    {PIXEL_FORMAT_Y14, PIXEL_FORMAT_RGB},
    {PIXEL_FORMAT_Y14, PIXEL_FORMAT_BGR},       {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_YUV422},
    {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_RGB},    {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_BGR},
};

// The product's picture, odd sizes (an odd last pixel of a YUV pair, kernels' remainders) and
// sizes around the vector kernels' steps.
const image_res_t sizes[] = {{256, 192}, {5, 3}, {1, 1}, {33, 17}, {17, 64}, {48, 31}};

TEST(DisplaySweep, EqualsTheStepsForEveryFormatOrientationAndLevel)
{
    const std::vector<uint8_t> rgb_palette = palette_of(1);
    const std::vector<uint8_t> yuv_palette = palette_of(2);
    for (const image_res_t& res : sizes) {
        const int n = res.width * res.height;
        std::mt19937 gen(static_cast<uint32_t>(n));
        std::vector<uint8_t> y14(2 * static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            // Samples lie between 1000 and 9999; the generator is seeded with the pixel count, so
            // each size has its own repeatable picture.
            uint16_t v = static_cast<uint16_t>(1000 + gen() % 9000);
            // The source is kept as bytes so that Y14 and YUYV pictures share one type; memcpy
            // stores the sample in the processor's own byte order, which is how by_steps reads it
            // back.
            std::memcpy(&y14[2 * static_cast<size_t>(i)], &v, 2);
        }
        std::vector<uint8_t> yuyv(2 * static_cast<size_t>(n));
        for (uint8_t& b : yuyv) {
            b = static_cast<uint8_t>(gen());
        }
        for (const formats_t& f : formats) {
            for (int palette = 0; palette < 2; palette++) {
                // 4 is one past the last defined value, here and for the turn; by_steps treats it
                // as no change and the sweep has to do the same.
                for (int mirror_flip = 0; mirror_flip <= 4; mirror_flip++) {
                    for (int rotate = 0; rotate <= 4; rotate++) {
                        // Both palettes are passed even when the flag is 0 or the format has no
                        // use for them, so a sweep that applied one wrongly would differ from the
                        // steps.
                        display_sweep_t how = {f.in,        f.out,       palette,
                                               rgb_palette.data(), yuv_palette.data(),
                                               mirror_flip, rotate};
                        const std::vector<uint8_t>& src =
                            f.in == PIXEL_FORMAT_Y14 ? y14 : yuyv;
                        SCOPED_TRACE(std::to_string(res.width) + "x" + std::to_string(res.height) +
                                     " format " + std::to_string(f.in) + " to " +
                                     std::to_string(f.out) + " palette " + std::to_string(palette) +
                                     " mirror/flip " + std::to_string(mirror_flip) + " turn " +
                                     std::to_string(rotate));
                        for_each_level([&](int level) {
                            // Worked out inside the check, so the single steps run at the same
                            // forced level as the sweep they are compared with.
                            const std::vector<uint8_t> expected = by_steps(src, res, how);
                            // Three bytes per pixel of work area for each format pair, the
                            // two-byte ones included.
                            std::vector<uint8_t> work(3 * static_cast<size_t>(n));
                            guarded_t dst = guarded(expected.size());
                            ASSERT_EQ(display_convert_orient(src.data(), res, &how, work.data(),
                                                             guarded_data(&dst)),
                                      IR_OK);
                            ASSERT_EQ(guarded_bytes(dst), expected)
                                << "level " << image_level_name(level);
                            ASSERT_TRUE(guards_intact(dst));
                        });
                    }
                }
            }
        }
    }
}

// Mirror then a left turn is a move across the diagonal, which no single step makes: drawn
// out on a 3 x 2 picture of letters (Y14 samples, copied).
TEST(DisplaySweep, MirrorThenTurnCrossesTheDiagonal)
{
    // a b c
    // d e f
    const uint16_t picture[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    struct case_t {
        int mirror_flip;
        int rotate;
        const char* rows; // the result, 2 wide and 3 high
    };
    const case_t cases[] = {
        {1, 1, "ad be cf"}, // mirrored (c b a / f e d), turned left
        {2, 2, "ad be cf"}, // flipped (d e f / a b c), turned right
        {1, 2, "fc eb da"}, // mirrored, turned right
        {2, 1, "fc eb da"}, // flipped, turned left
        {3, 1, "da eb fc"}, // turned by 180, then left: turned right
    };
    for (const case_t& c : cases) {
        // Null palettes are accepted here because the palette flag is 0; with the flag set,
        // RefusalsWriteNothing expects a missing one to be refused.
        display_sweep_t how = {PIXEL_FORMAT_Y14, PIXEL_FORMAT_Y14, 0, nullptr, nullptr,
                               c.mirror_flip, c.rotate};
        uint16_t out[6] = {};
        // Three bytes for each of the 6 pixels, the same work size as in the test above.
        uint8_t work[18];
        ASSERT_EQ(display_convert_orient(picture, {3, 2}, &how, work, out), IR_OK);
        std::string rows;
        for (int i = 0; i < 6; i++) {
            rows += static_cast<char>(out[i]);
            // A space follows the second sample of the first two rows but not of the last, so the
            // samples a d b e c f read "ad be cf".
            if (i % 2 == 1 && i < 5) {
                rows += ' ';
            }
        }
        EXPECT_EQ(rows, c.rows) << "mirror/flip " << c.mirror_flip << " turn " << c.rotate;
    }
}

TEST(DisplaySweep, RefusalsWriteNothing)
{
    std::vector<uint8_t> src(2 * 16, 7), work(3 * 16);
    const std::vector<uint8_t> palette = palette_of(3);
    struct refusal_t {
        const char* what;
        display_sweep_t how;
        image_res_t res;
        bool null_src;
    };
    // Each case breaks one thing. "no palette" asks for BGR with the flag set and hands over just
    // the YUV palette, so the check has to look at the palette that this output needs.
    const refusal_t refusals[] = {
        {"YUV422 to Y14", {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_Y14, 0, nullptr, nullptr, 0, 0}, {4, 4}, false},
        {"YUV422 to YUV444", {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_YUV444, 0, nullptr, nullptr, 0, 0}, {4, 4}, false},
        {"unknown input", {7, PIXEL_FORMAT_RGB, 0, nullptr, nullptr, 0, 0}, {4, 4}, false},
        {"unknown output", {PIXEL_FORMAT_Y14, 5, 0, nullptr, nullptr, 0, 0}, {4, 4}, false},
        {"no palette", {PIXEL_FORMAT_Y14, PIXEL_FORMAT_BGR, 1, nullptr, palette.data(), 0, 0}, {4, 4}, false},
        {"zero width", {PIXEL_FORMAT_Y14, PIXEL_FORMAT_BGR, 0, nullptr, nullptr, 0, 0}, {0, 4}, false},
        {"no source", {PIXEL_FORMAT_Y14, PIXEL_FORMAT_BGR, 0, nullptr, nullptr, 0, 0}, {4, 4}, true},
    };
    for (const refusal_t& r : refusals) {
        SCOPED_TRACE(r.what);
        // A new destination for each case, so a stray write is reported under the case that made
        // it; 48 bytes hold a 4 x 4 picture in the widest format.
        guarded_t dst = guarded(3 * 16);
        EXPECT_EQ(display_convert_orient(r.null_src ? nullptr : src.data(), r.res, &r.how,
                                         work.data(), guarded_data(&dst)),
                  IR_ERROR_PARAM);
        EXPECT_TRUE(untouched(dst));
    }
    // A null description does not fit the table, which stores it by value, so it is tried on its
    // own.
    guarded_t dst = guarded(3 * 16);
    EXPECT_EQ(display_convert_orient(src.data(), {4, 4}, nullptr, work.data(), guarded_data(&dst)),
              IR_ERROR_PARAM);
    EXPECT_TRUE(untouched(dst));
}

} // namespace
