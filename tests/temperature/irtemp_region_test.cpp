// libirtemp's region queries on small frames written out as tables of raw values.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "sdk/irtemp.h"

namespace {

// 6 columns, 4 rows; the 90s and the 10s appear twice so that ties show which one is kept.
const image_res_t small_res = {6, 4};
// The values are stored row after row, so pixel (x, y) sits at index y * 6 + x and the closing 99
// is pixel (5, 3). The rectangle, line and point tests all take expected numbers from this table;
// changing one value means recalculating them.
const uint16_t small_frame[] = {
    50, 51, 52, 53, 54, 55, //
    60, 90, 62, 63, 10, 65, //
    70, 71, 72, 90, 74, 75, //
    80, 10, 82, 83, 84, 99, //
};

// Every byte is set, reserved words included, and each call returns the same pattern. A refused
// query can therefore be compared with a fresh sentinel to show that nothing was written.
temp_info_t sentinel_info()
{
    temp_info_t info;
    std::memset(&info, 0xA5, sizeof info);
    return info;
}

// Stricter than comparing the temperatures: one differing byte in a position or a reserved word is
// enough to fail.
bool same_bytes(const temp_info_t& a, const temp_info_t& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The rectangle is x, y, width, height, while the expected positions are frame coordinates, not
// offsets into the rectangle: in the ties case the maximum is at (1, 1), not (0, 0).
struct rect_case_t {
    const char* name;
    temp_rect_t rect;
    uint16_t max_temp, min_temp, avr_temp;
    uint16_t max_x, max_y, min_x, min_y;
};

TEST(IrtempRect, MaximumMinimumAverageAndPositions)
{
    // The averages are rounded to the nearest whole value. The whole frame sums to 1555 over 24
    // pixels, 64.79, hence 65; the ties rectangle sums to 791 over 12, 65.9, hence 66.
    const rect_case_t cases[] = {
        {"whole frame", {0, 0, 6, 4}, 99, 10, 65, 5, 3, 4, 1},
        // 90 at (1,1) and (3,2), 10 at (4,1) and (1,3): the first in reading order is kept
        {"ties keep reading order", {1, 1, 4, 3}, 90, 10, 66, 1, 1, 4, 1},
        {"one pixel", {2, 2, 1, 1}, 72, 72, 72, 2, 2, 2, 2},
        // 50 + 51 = 101: the mean 50.5 rounds up
        {"half rounds up", {0, 0, 2, 1}, 51, 50, 51, 1, 0, 0, 0},
        {"right edge", {3, 0, 3, 1}, 55, 53, 54, 5, 0, 3, 0},
        {"bottom edge", {0, 3, 6, 1}, 99, 10, 73, 5, 3, 1, 3},
    };
    for (const rect_case_t& c : cases) {
        temp_info_t info = sentinel_info();
        ASSERT_EQ(get_rect_temp(small_frame, small_res, c.rect, &info), IR_OK) << c.name;
        EXPECT_EQ(info.max_temp, c.max_temp) << c.name;
        EXPECT_EQ(info.min_temp, c.min_temp) << c.name;
        EXPECT_EQ(info.avr_temp, c.avr_temp) << c.name;
        EXPECT_EQ(info.max_x, c.max_x) << c.name;
        EXPECT_EQ(info.max_y, c.max_y) << c.name;
        EXPECT_EQ(info.min_x, c.min_x) << c.name;
        EXPECT_EQ(info.min_y, c.min_y) << c.name;
        // These words held the sentinel pattern before the call, so a zero here shows that the
        // query wrote them itself.
        for (uint16_t r : info.reserved) {
            EXPECT_EQ(r, 0) << c.name;
        }
    }
}

TEST(IrtempRect, AverageOfFullSizeFrameDoesNotOverflow)
{
    // The sum is 49152 * 65535 - 1 = 3221176319, which is beyond a signed 32-bit integer.
    std::vector<uint16_t> frame(256 * 192, 65535);
    // One pixel a single step lower puts the mean just under 65535, so an average that is cut off
    // instead of rounded would come out as 65534.
    frame[0] = 65534;
    temp_info_t info = {};
    ASSERT_EQ(get_rect_temp(frame.data(), {256, 192}, {0, 0, 256, 192}, &info), IR_OK);
    EXPECT_EQ(info.max_temp, 65535);
    EXPECT_EQ(info.min_temp, 65534);
    EXPECT_EQ(info.avr_temp, 65535);
}

TEST(IrtempRect, RefusedRegionsLeaveTheResultAsItWas)
{
    // A region must fit completely; nothing is clipped to the frame. In the int32 case 2147483647
    // + 2 does not fit 32 bits, so a bounds check that adds start and width in that type could let
    // it through.
    const struct {
        const char* name;
        temp_rect_t rect;
    } cases[] = {
        {"zero width", {1, 1, 0, 2}},
        {"zero height", {1, 1, 2, 0}},
        {"negative width", {3, 1, -2, 2}},
        {"starts left of the frame", {-1, 0, 2, 2}},
        {"starts above the frame", {0, -1, 2, 2}},
        {"one column too wide", {1, 0, 6, 1}},
        {"one row too tall", {0, 1, 1, 4}},
        {"starts past the right edge", {6, 0, 1, 1}},
        {"extent overflows int32", {INT32_MAX, 0, 2, 1}},
        {"huge extent", {0, 0, INT32_MAX, INT32_MAX}},
    };
    for (const auto& c : cases) {
        temp_info_t info = sentinel_info();
        // Only a result other than IR_OK is required, so the tests do not tie a refusal to one
        // particular error code.
        EXPECT_NE(get_rect_temp(small_frame, small_res, c.rect, &info), IR_OK) << c.name;
        EXPECT_TRUE(same_bytes(info, sentinel_info())) << c.name;
    }
    // The same result serves the calls below, and one comparison at the end covers those that were
    // given its address.
    temp_info_t info = sentinel_info();
    EXPECT_NE(get_rect_temp(nullptr, small_res, {0, 0, 1, 1}, &info), IR_OK);
    EXPECT_NE(get_rect_temp(small_frame, {0, 4}, {0, 0, 1, 1}, &info), IR_OK);
    EXPECT_NE(get_rect_temp(small_frame, small_res, {0, 0, 1, 1}, nullptr), IR_OK);
    EXPECT_TRUE(same_bytes(info, sentinel_info()));
}

// A frame of zeros with 700 at one pixel: the line's average is 700 / (pixels on the line),
// so a pixel counted twice or skipped changes it.
uint16_t line_average_with_marker(temp_line_t line, int32_t marker_x, int32_t marker_y)
{
    const image_res_t res = {16, 12};
    std::vector<uint16_t> frame(16 * 12, 0);
    frame[static_cast<size_t>(marker_y) * 16 + marker_x] = 700;
    temp_info_t info = {};
    // EXPECT is needed here because ASSERT returns without a value, which does not compile in a
    // function returning uint16_t.
    EXPECT_EQ(get_line_temp(frame.data(), res, line, &info), IR_OK);
    // If the line missed the marker, the maximum would be 0, so this also proves that the marked
    // end belongs to the line.
    EXPECT_EQ(info.max_temp, 700);
    EXPECT_EQ(info.max_x, marker_x);
    EXPECT_EQ(info.max_y, marker_y);
    return info.avr_temp;
}

TEST(IrtempLine, EveryPixelCountedOnceBothEndsIncluded)
{
    const struct {
        const char* name;
        temp_line_t line;
        int pixels; // the longer axis' extent + 1
    } cases[] = {
        {"shallow", {0, 0, 6, 2}, 7},         {"steep", {2, 0, 0, 5}, 6},
        {"diagonal", {3, 3, 10, 10}, 8},      {"horizontal leftwards", {9, 4, 2, 4}, 8},
        {"vertical", {5, 11, 5, 1}, 11},      {"one point", {7, 7, 7, 7}, 1},
        {"long shallow", {0, 11, 13, 6}, 14},
    };
    for (const auto& c : cases) {
        // Adding half the divisor rounds halves up: for 8 pixels 704 / 8 = 88, where the exact
        // mean is 87.5. Counting the marker twice would give 175 instead.
        const uint16_t expected = static_cast<uint16_t>((700 + c.pixels / 2) / c.pixels);
        EXPECT_EQ(line_average_with_marker(c.line, c.line.start_x, c.line.start_y), expected)
            << c.name << ", marker at the start";
        EXPECT_EQ(line_average_with_marker(c.line, c.line.end_x, c.line.end_y), expected)
            << c.name << ", marker at the end";
    }
}

TEST(IrtempLine, WalksThePixelsBetweenTheEnds)
{
    // row 1 of the small frame, columns 1 to 4: 90, 62, 63, 10
    temp_info_t info = {};
    ASSERT_EQ(get_line_temp(small_frame, small_res, {1, 1, 4, 1}, &info), IR_OK);
    EXPECT_EQ(info.max_temp, 90);
    EXPECT_EQ(info.min_temp, 10);
    EXPECT_EQ(info.avr_temp, 56); // 225 / 4 = 56.25
    // the main diagonal: 50, 90, 72, 83; walked backwards it gives the same result
    temp_info_t forward = {};
    temp_info_t backward = {};
    ASSERT_EQ(get_line_temp(small_frame, small_res, {0, 0, 3, 3}, &forward), IR_OK);
    ASSERT_EQ(get_line_temp(small_frame, small_res, {3, 3, 0, 0}, &backward), IR_OK);
    EXPECT_EQ(forward.max_temp, 90);
    EXPECT_EQ(forward.min_temp, 50);
    EXPECT_EQ(forward.avr_temp, 74); // 295 / 4 = 73.75
    // Equal bytes mean equal positions too. The four values on this diagonal are all different, so
    // the walking direction cannot change which pixel is reported.
    EXPECT_TRUE(same_bytes(forward, backward));
}

TEST(IrtempLine, EndsOutsideTheFrameAreRefused)
{
    // Both ends are pixels of the line, so x 6 and y 4 are already one past the last column and
    // row. With INT32_MIN the extent itself no longer fits 32 bits.
    const temp_line_t cases[] = {
        {0, 0, 6, 0}, {0, 0, 0, 4}, {-1, 0, 3, 3}, {2, -1, 2, 2}, {INT32_MIN, 0, 0, 0},
    };
    for (const temp_line_t& line : cases) {
        temp_info_t info = sentinel_info();
        EXPECT_NE(get_line_temp(small_frame, small_res, line, &info), IR_OK)
            << line.start_x << "," << line.start_y << " - " << line.end_x << "," << line.end_y;
        EXPECT_TRUE(same_bytes(info, sentinel_info()));
    }
    temp_info_t info = sentinel_info();
    EXPECT_NE(get_line_temp(nullptr, small_res, {0, 0, 1, 1}, &info), IR_OK);
    EXPECT_NE(get_line_temp(small_frame, small_res, {0, 0, 1, 1}, nullptr), IR_OK);
    EXPECT_TRUE(same_bytes(info, sentinel_info()));
}

TEST(IrtempPoint, ReadsThePixelOrRefusesOutside)
{
    uint16_t temp = 0;
    ASSERT_EQ(get_point_temp(small_frame, small_res, {5, 3}, &temp), IR_OK);
    EXPECT_EQ(temp, 99);
    ASSERT_EQ(get_point_temp(small_frame, small_res, {4, 1}, &temp), IR_OK);
    EXPECT_EQ(temp, 10);
    const temp_point_t outside[] = {{6, 0}, {0, 4}, {-1, 0}, {0, -1}, {INT32_MAX, INT32_MAX}};
    for (const temp_point_t& p : outside) {
        // 1234 does not occur in the frame, so finding it again shows that the refused call left
        // the output alone.
        temp = 1234;
        EXPECT_NE(get_point_temp(small_frame, small_res, p, &temp), IR_OK) << p.x << "," << p.y;
        EXPECT_EQ(temp, 1234);
    }
    EXPECT_NE(get_point_temp(nullptr, small_res, {0, 0}, &temp), IR_OK);
    EXPECT_NE(get_point_temp(small_frame, small_res, {0, 0}, nullptr), IR_OK);
    EXPECT_EQ(temp, 1234);
}

} // namespace
