// mirror, flip and the rotations: OpenCV's flip and rotate are the oracle, for every pixel
// format, many picture sizes and every instruction-set level; tiny pictures drawn as letters;
// refusals; and nothing written outside the destination.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "image_support.h"
#include "sdk/irprocess.h"

namespace {

typedef int (*geometry_fn_t)(const void*, image_res_t, int, void*);

struct operation_t {
    const char* name;
    geometry_fn_t fn;
    bool turned; // the result is height wide and width high
    void (*oracle)(const cv::Mat& src, cv::Mat& dst);
};

const operation_t operations[] = {
    {"mirror", mirror, false, [](const cv::Mat& s, cv::Mat& d) { cv::flip(s, d, 1); }},
    {"flip", flip, false, [](const cv::Mat& s, cv::Mat& d) { cv::flip(s, d, 0); }},
    {"rotate_180", rotate_180, false,
     [](const cv::Mat& s, cv::Mat& d) { cv::rotate(s, d, cv::ROTATE_180); }},
    {"rotate_left_90", rotate_left_90, true,
     [](const cv::Mat& s, cv::Mat& d) { cv::rotate(s, d, cv::ROTATE_90_COUNTERCLOCKWISE); }},
    {"rotate_right_90", rotate_right_90, true,
     [](const cv::Mat& s, cv::Mat& d) { cv::rotate(s, d, cv::ROTATE_90_CLOCKWISE); }},
};

int bytes_of(int format)
{
    return format <= PIXEL_FORMAT_YUV422 ? 2 : 3;
}

// Every pixel different from every other (below 65536 pixels), and its bytes different from
// each other, so a pixel moved to the wrong place or split apart shows.
std::vector<uint8_t> distinct_picture(int w, int h, int bytes)
{
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * bytes);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; i++) {
        p[bytes * i] = static_cast<uint8_t>(i);
        p[bytes * i + 1] = static_cast<uint8_t>((i >> 8) ^ 0x80);
        if (bytes == 3) {
            p[bytes * i + 2] = static_cast<uint8_t>(i * 7 + 3);
        }
    }
    return p;
}

struct size_case_t {
    int w, h;
};

// Odd sizes reach every kernel's tail and its strips outside whole blocks; 64 x 48 and
// 256 x 192 cross tiles; 6, 7, 11 and 12 wide sit at the edges of the 3-byte reversal's steps.
const size_case_t sizes[] = {{1, 1},  {3, 2},  {2, 3},   {7, 5},   {5, 7},    {17, 13},
                             {33, 1}, {1, 33}, {6, 1},   {7, 2},   {11, 3},   {12, 4},
                             {8, 8},  {16, 9}, {31, 17}, {64, 48}, {100, 37}, {256, 192}};

TEST(ImageGeometry, EqualsOpenCVForEveryFormatSizeAndLevel)
{
    for_each_level([](int) {
        for (const operation_t& op : operations) {
            for (int format = PIXEL_FORMAT_Y14; format <= PIXEL_FORMAT_BGR; format++) {
                int bytes = bytes_of(format);
                for (const size_case_t& size : sizes) {
                    SCOPED_TRACE(std::string(op.name) + " format " + std::to_string(format) + " " +
                                 std::to_string(size.w) + "x" + std::to_string(size.h));
                    // the source has exactly its size, so the sanitizer sees any read past it
                    std::vector<uint8_t> src = distinct_picture(size.w, size.h, bytes);
                    cv::Mat in(size.h, size.w, bytes == 2 ? CV_8UC2 : CV_8UC3, src.data());
                    cv::Mat expected;
                    op.oracle(in, expected);
                    ASSERT_TRUE(expected.isContinuous());

                    guarded_t dst = guarded(src.size());
                    image_res_t res = {static_cast<uint16_t>(size.w),
                                       static_cast<uint16_t>(size.h)};
                    ASSERT_EQ(op.fn(src.data(), res, format, guarded_data(&dst)), IR_OK);
                    EXPECT_TRUE(guards_intact(dst));
                    std::vector<uint8_t> want(expected.data,
                                              expected.data + expected.total() * bytes);
                    ASSERT_EQ(guarded_bytes(dst), want);
                }
            }
        }
    });
}

// A 3 x 2 picture of letters; each pixel is its letter followed by its capital (and a '1' for
// 3-byte pixels), so pixels move whole.
struct tiny_case_t {
    geometry_fn_t fn;
    const char* name;
    int w, h; // the result's size
    const char* rows;
};

const tiny_case_t tiny_cases[] = {
    {mirror, "mirror", 3, 2,
     "cba"
     "fed"},
    {flip, "flip", 3, 2,
     "def"
     "abc"},
    {rotate_180, "rotate_180", 3, 2,
     "fed"
     "cba"},
    {rotate_right_90, "rotate_right_90", 2, 3,
     "da"
     "eb"
     "fc"},
    {rotate_left_90, "rotate_left_90", 2, 3,
     "cf"
     "be"
     "ad"},
};

std::vector<uint8_t> letters(const char* rows, int bytes)
{
    std::vector<uint8_t> p;
    for (const char* c = rows; *c != '\0'; c++) {
        p.push_back(static_cast<uint8_t>(*c));
        p.push_back(static_cast<uint8_t>(*c - 'a' + 'A'));
        if (bytes == 3) {
            p.push_back('1');
        }
    }
    return p;
}

TEST(ImageGeometry, TinyPicturesOfLetters)
{
    for_each_level([](int) {
        for (const tiny_case_t& c : tiny_cases) {
            for (int format : {PIXEL_FORMAT_YUV422, PIXEL_FORMAT_RGB}) {
                SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format));
                int bytes = bytes_of(format);
                std::vector<uint8_t> src = letters("abc"
                                                   "def",
                                                   bytes);
                guarded_t dst = guarded(src.size());
                image_res_t res = {3, 2};
                ASSERT_EQ(c.fn(src.data(), res, format, guarded_data(&dst)), IR_OK);
                EXPECT_EQ(guarded_bytes(dst), letters(c.rows, bytes));
                EXPECT_TRUE(guards_intact(dst));
            }
        }
    });
}

TEST(ImageGeometry, RefusalsWriteNothing)
{
    std::vector<uint8_t> src = distinct_picture(4, 3, 3);
    struct refusal_t {
        const char* what;
        bool null_src, null_dst;
        uint16_t w, h;
        int format;
    };
    const refusal_t refusals[] = {
        {"null source", true, false, 4, 3, PIXEL_FORMAT_RGB},
        {"null destination", false, true, 4, 3, PIXEL_FORMAT_RGB},
        {"zero width", false, false, 0, 3, PIXEL_FORMAT_RGB},
        {"zero height", false, false, 4, 0, PIXEL_FORMAT_RGB},
        {"format 5", false, false, 4, 3, 5},
        {"format -1", false, false, 4, 3, -1},
    };
    for (const operation_t& op : operations) {
        for (const refusal_t& r : refusals) {
            SCOPED_TRACE(std::string(op.name) + ": " + r.what);
            guarded_t dst = guarded(src.size());
            image_res_t res = {r.w, r.h};
            EXPECT_EQ(op.fn(r.null_src ? nullptr : src.data(), res, r.format,
                            r.null_dst ? nullptr : guarded_data(&dst)),
                      IR_ERROR_PARAM);
            EXPECT_TRUE(untouched(dst));
        }
        // in place, or into a destination that starts inside the source or just before it
        for (const long shift : {0L, 3L, -3L}) {
            SCOPED_TRACE(std::string(op.name) + ": overlapping by a shift of " +
                         std::to_string(shift));
            std::vector<uint8_t> both(src.size() * 3);
            uint8_t* source = both.data() + src.size();
            std::copy(src.begin(), src.end(), source);
            const std::vector<uint8_t> before = both;
            EXPECT_EQ(op.fn(source, image_res_t{4, 3}, PIXEL_FORMAT_RGB, source + shift),
                      IR_ERROR_PARAM);
            EXPECT_EQ(both, before);
        }
    }
}

// The widest picture a 16-bit size allows in one direction: sizes and offsets do not wrap.
TEST(ImageGeometry, LongestRowAndColumn)
{
    for_each_level([](int) {
        for (const operation_t& op : operations) {
            for (size_case_t size : {size_case_t{65535, 1}, size_case_t{1, 65535}}) {
                SCOPED_TRACE(std::string(op.name) + " " + std::to_string(size.w) + "x" +
                             std::to_string(size.h));
                std::vector<uint8_t> src = distinct_picture(size.w, size.h, 3);
                cv::Mat in(size.h, size.w, CV_8UC3, src.data());
                cv::Mat expected;
                op.oracle(in, expected);
                guarded_t dst = guarded(src.size());
                image_res_t res = {static_cast<uint16_t>(size.w), static_cast<uint16_t>(size.h)};
                ASSERT_EQ(op.fn(src.data(), res, PIXEL_FORMAT_BGR, guarded_data(&dst)), IR_OK);
                EXPECT_TRUE(guards_intact(dst));
                ASSERT_TRUE(std::memcmp(guarded_data(&dst), expected.data, src.size()) == 0);
            }
        }
    });
}

} // namespace
