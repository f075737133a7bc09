/*
 * Checks the two pseudocolor tables, and the mapping from output format to pixel format code,
 * against values written out in the tests. entry() packs each three-byte entry into one number, so
 * a single comparison covers all three bytes. Spot checks pin chosen entries, and the loops check
 * the shape between them: where a channel rises, falls or stays flat. The tests share no changing
 * state and can run in any order.
 */
#include <stdint.h>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/palettes.h"
#include "pipeline/pixel_format.h"

namespace {

// Entry 15 starts at byte 45; its bytes 00 00 4A become 0x00004A. The index is used unchecked and
// must lie in 0 to 255.
uint32_t entry(const uint8_t* palette, int index)
{
    const uint8_t* e = palette + 3 * index;
    return (uint32_t{e[0]} << 16) | (uint32_t{e[1]} << 8) | e[2];
}

struct spot_t {
    int index;
    uint32_t value; // the three bytes in stored order, first byte highest
};

TEST(palettes, both_are_256_entries_of_three_bytes)
{
    // sizeof gives the table's size only while the header declares an array with its bound; 256 *
    // 3 = 768.
    EXPECT_EQ(sizeof(pseudocolor_rgb_palette), 768u);
    EXPECT_EQ(sizeof(pseudocolor_yuv_palette), 768u);
}

// The first and last entry of every row of sixteen: a slip in transcribing a row shows here.
TEST(palettes, rgb_entries_match_the_table)
{
    // Besides the row ends, 39, 70, 137, 138 and 235 pin the places where one segment of the ramp
    // meets the next.
    const spot_t spots[] = {
        {0, 0x000000},   {15, 0x00004A},  {16, 0x000050},  {31, 0x000082},  {32, 0x000085},
        {47, 0x3B009A},  {48, 0x3F009A},  {63, 0x6F009A},  {64, 0x71009A},  {79, 0x950080},
        {80, 0x97007E},  {95, 0xB1005F},  {96, 0xB2005D},  {111, 0xCB0040}, {112, 0xCC003E},
        {127, 0xE9001C}, {128, 0xEB0019}, {143, 0xFF3500}, {144, 0xFF3900}, {159, 0xFF6A00},
        {160, 0xFF6D00}, {175, 0xFF8F00}, {176, 0xFF9100}, {191, 0xFFAF00}, {192, 0xFFB100},
        {200, 0xFFC000}, {207, 0xFFCD00}, {208, 0xFFCF00}, {223, 0xFFEA00}, {224, 0xFFEC00},
        {239, 0xFFFF5B}, {240, 0xFFFF66}, {255, 0xFFFFCA}, {39, 0x05009A},  {70, 0x810098},
        {137, 0xFF0001}, {138, 0xFF0E00}, {235, 0xFFFF02},
    };
    for (const spot_t& s : spots) {
        EXPECT_EQ(entry(pseudocolor_rgb_palette, s.index), s.value) << "entry " << s.index;
    }
}

TEST(palettes, yuv_entries_match_the_table)
{
    const spot_t spots[] = {
        {0, 0x108080},   {5, 0x108180},   {15, 0x15967D},  {16, 0x15987C},  {31, 0x1DBC76},
        {32, 0x1EBE76},  {35, 0x25C080},  {47, 0x3CB3A6},  {48, 0x3DB2A8},  {63, 0x439EBB},
        {64, 0x449DBC},  {79, 0x478DC9},  {80, 0x478CC9},  {95, 0x4A7DD5},  {96, 0x4B7BD6},
        {111, 0x4F69E5}, {112, 0x4F67E6}, {122, 0x5A55EA}, {127, 0x6C4BDC}, {128, 0x6E4ADB},
        {143, 0x863CCA}, {144, 0x873BC9}, {159, 0x9832BC}, {160, 0x9931BC}, {175, 0xA729B1},
        {176, 0xA828B1}, {191, 0xB620A7}, {192, 0xB720A6}, {207, 0xC4189C}, {208, 0xC5189C},
        {223, 0xD21092}, {224, 0xD62090}, {239, 0xE35E86}, {240, 0xE46085}, {244, 0xE66884},
    };
    for (const spot_t& s : spots) {
        EXPECT_EQ(entry(pseudocolor_yuv_palette, s.index), s.value) << "entry " << s.index;
    }
    // The table starts flat: entry 5, 0x108180, is the first to differ.
    for (int i = 0; i <= 4; i++) {
        EXPECT_EQ(entry(pseudocolor_yuv_palette, i), 0x108080u) << "entry " << i;
    }
    // It ends flat too, from the entry after 244, which is still 0xE66884.
    for (int i = 245; i <= 255; i++) {
        EXPECT_EQ(entry(pseudocolor_yuv_palette, i), 0xE66A84u) << "entry " << i;
    }
}

// The ramp of the RGB palette, segment by segment.
TEST(palettes, rgb_is_a_ramp_from_black_to_pale_yellow)
{
    const uint8_t* p = pseudocolor_rgb_palette;
    auto r = [p](int i) { return int{p[3 * i]}; };
    auto g = [p](int i) { return int{p[3 * i + 1]}; };
    auto b = [p](int i) { return int{p[3 * i + 2]}; };
    // Blue is left out here because it falls between 70 and 137.
    for (int i = 1; i < 256; i++) {
        EXPECT_GE(r(i), r(i - 1)) << "red falls at " << i;
        EXPECT_GE(g(i), g(i - 1)) << "green falls at " << i;
    }
    // Two bytes add up to 0 only when both are 0, so this part is pure blue. Entry 0 has no
    // predecessor to compare with.
    for (int i = 0; i <= 38; i++) {
        EXPECT_EQ(r(i) + g(i), 0) << i;
        if (i > 0) {
            EXPECT_GT(b(i), b(i - 1)) << i;
        }
    }
    EXPECT_EQ(b(38), 151);
    for (int i = 39; i <= 69; i++) {
        EXPECT_EQ(b(i), 154) << i;
        EXPECT_GT(r(i), r(i - 1)) << i;
    }
    // Blue may repeat a value on its way down from 152 to 1, hence LE and not LT.
    for (int i = 70; i <= 137; i++) {
        EXPECT_LE(b(i), b(i - 1)) << i;
        EXPECT_EQ(g(i), 0) << i;
    }
    EXPECT_EQ(r(137), 255);
    for (int i = 138; i <= 234; i++) {
        EXPECT_EQ(r(i), 255) << i;
        EXPECT_EQ(b(i), 0) << i;
    }
    EXPECT_EQ(g(138), 14);
    EXPECT_EQ(g(234), 254);
    // A sum of 510 forces red and green to 255 each, the most a byte holds.
    for (int i = 235; i <= 255; i++) {
        EXPECT_EQ(r(i) + g(i), 510) << i;
        if (i > 235) {
            EXPECT_GT(b(i), b(i - 1)) << i;
        }
    }
    EXPECT_EQ(b(235), 2);
    EXPECT_EQ(b(255), 202);
}

// Only the first byte of each entry is compared. Equal neighbours pass, as the flat runs at both
// ends need.
TEST(palettes, yuv_luma_never_falls_from_16_to_230)
{
    const uint8_t* p = pseudocolor_yuv_palette;
    EXPECT_EQ(p[0], 16);
    EXPECT_EQ(p[3 * 255], 230);
    for (int i = 1; i < 256; i++) {
        EXPECT_GE(p[3 * i], p[3 * (i - 1)]) << "luma falls at " << i;
    }
}

// 0xFFFFFFFF would be -1 as a signed number, so it also catches a range check that tests only the
// upper bound after a signed conversion.
TEST(pixel_format, known_codes_pass_and_others_become_y14)
{
    const struct {
        uint32_t output_format;
        int code;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0}, {7, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(to_pixel_format_code(c.output_format), c.code) << c.output_format;
    }
}

} // namespace
