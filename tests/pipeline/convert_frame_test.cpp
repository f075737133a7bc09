/*
 * Checks convert_frame_format by comparing the bytes it leaves in display_out with those from
 * direct calls to the image functions. The helpers at the top build the expected bytes, and a
 * table pairs each combination of formats and pseudo colour status with one of them. The fixture's
 * make_buffers must run before a conversion that should write, since it points the capture at
 * storage the test owns and fills with a marker. The remaining tests cover a full-size stream
 * picture, repeated refusals and missing arguments.
 */
#include "pipeline/convert_frame.h"

#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_fixture.h"
#include "pipeline/palettes.h"
#include "sdk/irparse.h"
#include "sdk/irprocess.h"
#include "support/test_capture.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// What a conversion should leave in display_out, from the image functions called directly.
typedef bytes_t (*expected_fn)(const uint8_t* frame, int pixels);

// Serves both input formats, because a Y14 sample and a YUV422 pixel each take two bytes.
bytes_t copy_2(const uint8_t* frame, int pixels)
{
    return bytes_t(frame, frame + 2 * pixels);
}

bytes_t y14_palette_yuv422(const uint8_t* frame, int pixels)
{
    bytes_t out(2 * pixels);
    y14_pseudocolor_mapping_yuv422(reinterpret_cast<const uint16_t*>(frame), pixels,
                                   pseudocolor_yuv_palette, out.data());
    return out;
}

// Grey has no direct step to YUV422 here: the samples widen to three bytes a pixel first, then the
// chroma is reduced to two.
bytes_t y14_grey_yuv422(const uint8_t* frame, int pixels)
{
    bytes_t yuv444(3 * pixels), out(2 * pixels);
    y14_to_yuv444(reinterpret_cast<const uint16_t*>(frame), pixels, yuv444.data());
    yuv444_to_yuv422(yuv444.data(), pixels, out.data());
    return out;
}

bytes_t y14_grey_yuv444(const uint8_t* frame, int pixels)
{
    bytes_t out(3 * pixels);
    y14_to_yuv444(reinterpret_cast<const uint16_t*>(frame), pixels, out.data());
    return out;
}

bytes_t y14_palette_rgb(const uint8_t* frame, int pixels)
{
    bytes_t out(3 * pixels);
    y14_pseudocolor_mapping_rgb(reinterpret_cast<const uint16_t*>(frame), pixels,
                                pseudocolor_rgb_palette, out.data());
    return out;
}

bytes_t y14_grey_rgb(const uint8_t* frame, int pixels)
{
    bytes_t out(3 * pixels);
    y14_to_rgb(reinterpret_cast<const uint16_t*>(frame), pixels, out.data());
    return out;
}

// Shared last step of the BGR helpers, so a BGR expectation differs from its RGB one only in
// channel order.
bytes_t swapped(const bytes_t& rgb, int pixels)
{
    bytes_t out(3 * pixels);
    rgb_to_bgr(rgb.data(), pixels, out.data());
    return out;
}

bytes_t y14_palette_bgr(const uint8_t* frame, int pixels)
{
    return swapped(y14_palette_rgb(frame, pixels), pixels);
}

bytes_t y14_grey_bgr(const uint8_t* frame, int pixels)
{
    return swapped(y14_grey_rgb(frame, pixels), pixels);
}

bytes_t yuv422_rgb(const uint8_t* frame, int pixels)
{
    bytes_t out(3 * pixels);
    yuv422_to_rgb(frame, pixels, out.data());
    return out;
}

bytes_t yuv422_bgr(const uint8_t* frame, int pixels)
{
    return swapped(yuv422_rgb(frame, pixels), pixels);
}

struct convert_case_t {
    uint32_t input_format;
    uint32_t output_format;
    uint32_t pseudo_color_status;
    uint32_t bytes_a_pixel; // byte_size / pixels afterwards; 0 for a refused conversion
    expected_fn expected;   // null: test_capture()->display_out keeps what it held
    bool convert_error;     // "convert error!" is printed
};

// A value of its own is needed because 0 already means that the conversion wrote a size of 0.
const uint32_t untouched = 0xFFFFFFFFu; // bytes_a_pixel: byte_size keeps what it held

// For Y14 input, status 0 selects the palette and 1 selects grey, except that output 0 copies and
// output 2 is grey whatever the status. Outputs 7 and 0xFFFFFFFF expect the same bytes as output
// 4, which pins BGR as the result for unlisted output values.
const convert_case_t convert_cases[] = {
    // Y14 input
    {0, 0, 0, 2, copy_2, false},
    {0, 0, 1, 2, copy_2, false},
    {0, 1, 0, 2, y14_palette_yuv422, false},
    {0, 1, 1, 2, y14_grey_yuv422, false},
    {0, 2, 0, 3, y14_grey_yuv444, false},
    {0, 2, 5, 3, y14_grey_yuv444, false},
    {0, 3, 0, 3, y14_palette_rgb, false},
    {0, 3, 1, 3, y14_grey_rgb, false},
    {0, 4, 0, 3, y14_palette_bgr, false},
    {0, 4, 1, 3, y14_grey_bgr, false},
    {0, 7, 0, 3, y14_palette_bgr, false},
    {0, 0xFFFFFFFFu, 0, 3, y14_palette_bgr, false},
    {0, 7, 1, 3, y14_grey_bgr, false},
    // YUV422 input: pseudo_color_status plays no part
    {1, 0, 0, 0, nullptr, true},
    {1, 0, 1, 0, nullptr, true},
    {1, 1, 0, 2, copy_2, false},
    {1, 1, 1, 2, copy_2, false},
    {1, 2, 0, 0, nullptr, true},
    {1, 3, 0, 3, yuv422_rgb, false},
    {1, 3, 1, 3, yuv422_rgb, false},
    {1, 4, 0, 3, yuv422_bgr, false},
    {1, 4, 1, 3, yuv422_bgr, false},
    {1, 7, 0, 3, yuv422_bgr, false},
    {1, 0xFFFFFFFFu, 1, 3, yuv422_bgr, false},
    // an unknown input format does nothing at all
    {2, 4, 0, untouched, nullptr, false},
    {2, 0, 0, untouched, nullptr, false},
    {0xFFFFFFFFu, 4, 0, untouched, nullptr, false},
};

class convert_frame_test : public display_buffers_test {};

// An odd pixel count, so that a YUV422 pair is split at the end. The Y14 frame holds both
// ends of the range, so palette and grey results differ from each other.
TEST_F(convert_frame_test, every_format_pair_lands_its_library_result_in_display_out)
{
    const int pixels = 13 * 7;
    std::vector<uint16_t> y14 = make_y14_frame(pixels, 4, 50);
    bytes_t yuv422(2 * pixels);
    // The factor 37 is odd, so the bytes repeat only after 256 steps. The 182 bytes here (11, 48,
    // 85, ...) are all different, and a shifted or swapped byte shows up.
    for (int i = 0; i < 2 * pixels; i++) {
        yuv422[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    for (const convert_case_t& c : convert_cases) {
        SCOPED_TRACE(::testing::Message()
                     << "input " << c.input_format << " output " << c.output_format << " pseudo "
                     << c.pseudo_color_status);
        // Fresh marker bytes for each case, so a result left by the previous case cannot pass for
        // this one.
        make_buffers(pixels);
        const uint8_t* frame =
            c.input_format == 1 ? yuv422.data() : reinterpret_cast<const uint8_t*>(y14.data());
        // The conversion gets this copy, while frame stays as the reference for the expected bytes
        // and the final comparison.
        std::vector<uint8_t> picture(frame, frame + 2 * pixels);

        frame_desc_t desc = {};
        desc.width = 13;
        desc.height = 7;
        // Matches none of the sizes a conversion can set here (0, 182 or 273), so a kept value is
        // told apart from a written one.
        desc.byte_size = 777;
        desc.input_format = c.input_format;
        desc.output_format = c.output_format;
        desc.pseudo_color_status = c.pseudo_color_status;

        stdout_capture_t output;
        convert_frame_format(test_capture(), picture.data(), pixels, &desc);
        // Ends the capture before the checks, so that their failure messages reach the real
        // standard output.
        const std::string printed = output.text();

        EXPECT_EQ(printed, c.convert_error ? "convert error!\n" : "");
        EXPECT_EQ(desc.byte_size, c.bytes_a_pixel == untouched ? 777u : c.bytes_a_pixel * pixels);
        // Starts as all marker and is overwritten only as far as the result reaches. With 91
        // pixels a two-byte format fills 182 of 273 bytes, so the last 91 must still hold the
        // marker.
        bytes_t expected(3 * pixels, marker);
        if (c.expected != nullptr) {
            const bytes_t result = c.expected(frame, pixels);
            std::copy(result.begin(), result.end(), expected.begin());
        }
        EXPECT_EQ(out_storage, expected);
        // The picture half is only read.
        EXPECT_TRUE(std::equal(picture.begin(), picture.end(), frame));
    }
}

// The stream of product type 2: the coldest pixel shows palette entry 0, the hottest entry
// 255, both in blue, green, red order.
TEST_F(convert_frame_test, product_stream_is_palette_coloured_bgr)
{
    const int pixels = 256 * 192;
    const size_t cold = 1000, hot = 30000;
    std::vector<uint16_t> y14 = make_y14_frame(pixels, cold, hot);
    make_buffers(pixels);
    frame_desc_t desc = {};
    desc.width = 256;
    desc.height = 192;
    // Orientation is not part of the conversion: the checks below find the cold and hot pixels at
    // their original indexes although this is set.
    desc.mirror_flip_status = 3;
    desc.output_format = 4;

    convert_frame_format(test_capture(), reinterpret_cast<uint8_t*>(y14.data()), pixels, &desc);

    EXPECT_EQ(desc.byte_size, 147456u);
    const uint8_t* p = pseudocolor_rgb_palette;
    EXPECT_EQ(bytes_t(test_capture()->display_out + 3 * cold, test_capture()->display_out + 3 * cold + 3),
              (bytes_t{p[2], p[1], p[0]}));
    // Entry 255 starts at byte 3 * 255 = 765, so reading 767, 766, 765 gives its blue, green and
    // red.
    EXPECT_EQ(bytes_t(test_capture()->display_out + 3 * hot, test_capture()->display_out + 3 * hot + 3),
              (bytes_t{p[767], p[766], p[765]}));
    EXPECT_EQ(out_storage, y14_palette_bgr(reinterpret_cast<const uint8_t*>(y14.data()), pixels));
}

// A refused conversion says so on every frame and keeps showing the picture it had.
TEST_F(convert_frame_test, refused_conversion_reports_every_frame)
{
    const int pixels = 4 * 3;
    make_buffers(pixels);
    bytes_t frame(2 * pixels, 0x80);
    frame_desc_t desc = {};
    desc.width = 4;
    desc.height = 3;
    desc.input_format = 1;
    desc.output_format = 3;
    convert_frame_format(test_capture(), frame.data(), pixels, &desc);
    // A copy, not a reference, so it keeps the 36 converted bytes for comparison after the
    // refusals.
    const bytes_t shown = out_storage;
    ASSERT_EQ(desc.byte_size, 36u);

    desc.output_format = 2;
    stdout_capture_t output;
    for (int i = 0; i < 3; i++) {
        // Set again before each call, so that every refusal has to write the 0 itself.
        desc.byte_size = 5;
        convert_frame_format(test_capture(), frame.data(), pixels, &desc);
        EXPECT_EQ(desc.byte_size, 0u);
    }
    EXPECT_EQ(output.text(), "convert error!\nconvert error!\nconvert error!\n");
    EXPECT_EQ(out_storage, shown);
}

// No picture, no buffers or no description: nothing is touched and nothing crashes.
TEST_F(convert_frame_test, missing_inputs_change_nothing)
{
    const int pixels = 8;
    bytes_t frame(2 * pixels, 1);
    frame_desc_t desc = {};
    desc.width = 8;
    desc.height = 1;
    desc.output_format = 4;
    // Differs from both 0 and the 24 bytes a successful conversion would report.
    desc.byte_size = 9;

    convert_frame_format(test_capture(), frame.data(), pixels, &desc); // no display buffers yet
    EXPECT_EQ(desc.byte_size, 9u);

    make_buffers(pixels);
    // From here the buffers exist, so each of these two calls lacks exactly one argument and no
    // other cause can explain the missing output.
    convert_frame_format(test_capture(), nullptr, pixels, &desc);
    convert_frame_format(test_capture(), frame.data(), pixels, nullptr);
    EXPECT_EQ(desc.byte_size, 9u);
    EXPECT_EQ(out_storage, bytes_t(3 * pixels, marker));
}

} // namespace
