// The temperature module's measurement lines on standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "temperature/region_queries.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Each raw step is 1/16 K, so 4800 is 300 K and prints as 26.85 C. The expected strings carry
// float rounding on purpose: a conversion done in double would print 39.350000 for 5000, not
// 39.349998. 0 and 65535 cover both ends of the uint16_t range.
TEST(RawTempToCelsius, PrintsWithSinglePrecisionError)
{
    const struct {
        uint16_t raw;
        const char* printed;
    } cases[] = {
        {4800, "26.850000"}, {5000, "39.349998"}, // 39.35 in double, the nearest float below it
        {0, "-273.149994"},  {4370, "-0.025000"}, {65535, "3822.787598"},
    };
    for (const auto& c : cases) {
        char text[32];
        // The braces refuse a narrowing conversion, so this compiles only while the result type
        // fits in a double without loss.
        std::snprintf(text, sizeof text, "%f", double{raw_temp_to_celsius(c.raw)});
        EXPECT_STREQ(text, c.printed) << c.raw;
    }
}

// A 256 x 192 frame at 4800 with the given pixels changed.
struct pixel_t {
    // x is the column and y the row, both from 0; frame_with does not check them, so they must
    // stay below 256 and 192.
    int x, y;
    uint16_t value;
};

std::vector<uint16_t> frame_with(std::initializer_list<pixel_t> pixels)
{
    std::vector<uint16_t> frame(256 * 192, 4800);
    for (const pixel_t& p : pixels) {
        // Rows are 256 values apart, so {50, 50} lands at index 50 * 256 + 50 = 12850. When a
        // pixel is listed twice, the later value stays.
        frame[static_cast<size_t>(p.y) * 256 + p.x] = p.value;
    }
    return frame;
}

std::string printed_by(void (*measure)(const uint16_t*, image_res_t), const uint16_t* frame,
                       image_res_t res)
{
    // The capture has to begin before measure runs and be fetched after it, since googletest
    // allows one stdout capture at a time.
    CaptureStdout();
    measure(frame, res);
    return GetCapturedStdout();
}

TEST(MeasureRegions, PrintTheRegionsOwnPixelsInCelsius)
{
    // hotter and colder pixels just outside the rectangle 50..69 x 50..69 must not count
    const std::vector<uint16_t> rect_frame = frame_with({{50, 50, 5000},
                                                         {69, 69, 4370},
                                                         {49, 50, 6000},
                                                         {70, 69, 1000},
                                                         {60, 49, 6000},
                                                         {60, 70, 1000}});
    // 398 * 4800 + 5000 + 4370 = 1919770 over 400 pixels: 4799.4, rounded 4799
    EXPECT_EQ(printed_by(measure_rect_temp, rect_frame.data(), {256, 192}),
              "rectangle temp: max=39.349998, min=-0.025000, avr=26.787500\n");

    // the line from 20,50 to 128,30 has 109 pixels, both ends among them:
    // 107 * 4800 + 5000 + 4370 = 522970, mean 4797.9, rounded 4798
    const std::vector<uint16_t> line_frame = frame_with({{20, 50, 5000}, {128, 30, 4370}});
    // This mean tells rounding from truncation: 4798 gives 26.725, while a truncated 4797 would
    // give 26.6625. The rectangle's 4799.4 becomes 4799 either way.
    EXPECT_EQ(printed_by(measure_line_temp, line_frame.data(), {256, 192}),
              "current line temp: max=39.349998, min=-0.025000, avr=26.725000\n");

    // The hotter neighbour at column 127 would show a column index that is off by one.
    const std::vector<uint16_t> point_frame = frame_with({{128, 96, 4370}, {127, 96, 5000}});
    EXPECT_EQ(printed_by(measure_point_temp, point_frame.data(), {256, 192}),
              "point(128,96)temp:-0.025000\n");
}

// Each row has one reason for refusal: a null frame comes with the full 256 x 192 size, and a size
// that is too small comes with real data. The buffer keeps all 256 * 192 values whatever size is
// claimed.
TEST(MeasureRegions, RefusedQueriesPrintNothing)
{
    const std::vector<uint16_t> frame = frame_with({});
    const struct {
        const char* name;
        void (*measure)(const uint16_t*, image_res_t);
        const uint16_t* frame;
        image_res_t res;
    } cases[] = {
        {"rectangle past a 60 x 60 frame", measure_rect_temp, frame.data(), {60, 60}},
        {"rectangle on no frame", measure_rect_temp, nullptr, {256, 192}},
        {"line past a 100 x 100 frame", measure_line_temp, frame.data(), {100, 100}},
        {"line on no frame", measure_line_temp, nullptr, {256, 192}},
        {"point past a 128 x 96 frame", measure_point_temp, frame.data(), {128, 96}},
        {"point on no frame", measure_point_temp, nullptr, {256, 192}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printed_by(c.measure, c.frame, c.res), "") << c.name;
    }
    // the regions just fit a frame of their own extent
    EXPECT_NE(printed_by(measure_rect_temp, frame.data(), {70, 70}), "");
    // The largest coordinates are column 128 and row 50 for the line, and 128 and 96 for the
    // point, so one more in each direction is the smallest frame that holds them.
    EXPECT_NE(printed_by(measure_line_temp, frame.data(), {129, 51}), "");
    EXPECT_NE(printed_by(measure_point_temp, frame.data(), {129, 97}), "");
}

} // namespace
