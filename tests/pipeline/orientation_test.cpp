// Mirror, flip and rotation of the display picture against OpenCV's own flip and rotate.
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "display_fixture.h"
#include "support/test_capture.h"

namespace {

enum oracle_t { same, flip_x, flip_y, flip_xy, turn_left, turn_right, turn_180 };

cv::Mat oracle(const cv::Mat& m, oracle_t op)
{
    cv::Mat r;
    switch (op) {
    case same:
        r = m.clone();
        break;
    case flip_x:
        cv::flip(m, r, 1);
        break;
    case flip_y:
        cv::flip(m, r, 0);
        break;
    case flip_xy:
        cv::flip(m, r, -1);
        break;
    case turn_left:
        cv::rotate(m, r, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    case turn_right:
        cv::rotate(m, r, cv::ROTATE_90_CLOCKWISE);
        break;
    case turn_180:
        cv::rotate(m, r, cv::ROTATE_180);
        break;
    }
    return r;
}

struct size_case_t {
    int cols;
    int rows;
};

// The product's picture and a small one with odd sides, where an off-by-one shows.
const size_case_t sizes[] = {{256, 192}, {5, 3}};

struct format_case_t {
    uint32_t output_format;
    int mat_type; // the pixel as OpenCV sees it: 3 bytes, or 2 for Y14 and YUV422
};

// BGR and RGB move 3-byte pixels, Y14 and YUV422 2-byte ones; an unknown output format is
// oriented as Y14.
const format_case_t formats[] = {
    {4, CV_8UC3}, {3, CV_8UC3}, {0, CV_8UC2}, {1, CV_8UC2}, {7, CV_8UC2}};

class orientation_test : public display_buffers_test {
  protected:
    // A picture of random bytes in display_out, described by desc.
    cv::Mat make_picture(const size_case_t& size, const format_case_t& format)
    {
        make_buffers(static_cast<size_t>(size.cols) * size.rows);
        cv::Mat picture(size.rows, size.cols, format.mat_type, test_capture()->display_out);
        cv::randu(picture, 0, 256);
        desc = frame_desc_t{};
        desc.width = size.cols;
        desc.height = size.rows;
        desc.output_format = format.output_format;
        desc.byte_size = static_cast<uint32_t>(picture.total() * picture.elemSize());
        return picture.clone();
    }

    // display_out as a picture of the given size and the format's pixel.
    cv::Mat result(int rows, int cols, const format_case_t& format)
    {
        return cv::Mat(rows, cols, format.mat_type, test_capture()->display_out).clone();
    }

    frame_desc_t desc;
};

bool same_pixels(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST_F(orientation_test, mirror_and_flip_as_opencv)
{
    const struct {
        int status;
        oracle_t op;
    } cases[] = {{0, same}, {1, flip_x}, {2, flip_y}, {3, flip_xy}, {4, same}, {-1, same}};
    for (const size_case_t& size : sizes) {
        for (const format_case_t& format : formats) {
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << size.cols << "x" << size.rows << " format " << format.output_format
                             << " status " << c.status);
                const cv::Mat before = make_picture(size, format);
                apply_mirror_flip(test_capture(), &desc, test_capture()->display_out, c.status);
                EXPECT_TRUE(
                    same_pixels(result(size.rows, size.cols, format), oracle(before, c.op)));
            }
        }
    }
}

TEST_F(orientation_test, rotation_as_opencv)
{
    const struct {
        int side;
        oracle_t op;
        bool turned; // the result has the source's rows as columns
    } cases[] = {{0, same, false},     {1, turn_left, true}, {2, turn_right, true},
                 {3, turn_180, false}, {4, same, false},     {-1, same, false}};
    for (const size_case_t& size : sizes) {
        for (const format_case_t& format : formats) {
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << size.cols << "x" << size.rows << " format "
                                                  << format.output_format << " side " << c.side);
                const cv::Mat before = make_picture(size, format);
                apply_rotation(test_capture(), &desc, test_capture()->display_out, c.side);
                const cv::Mat after = c.turned ? result(size.cols, size.rows, format)
                                               : result(size.rows, size.cols, format);
                EXPECT_TRUE(same_pixels(after, oracle(before, c.op)));
            }
        }
    }
}

// After a refused conversion byte_size is 0: the steps that copy back copy nothing, while
// mirror-then-flip writes its flip straight into the picture.
TEST_F(orientation_test, nothing_is_copied_back_after_a_refused_conversion)
{
    const size_case_t size = {5, 3};
    const format_case_t format = {4, CV_8UC3};
    const struct {
        bool mirror_flip;
        int value;
        oracle_t op;
    } cases[] = {{true, 1, same},  {true, 2, same},  {true, 3, flip_xy},
                 {false, 1, same}, {false, 2, same}, {false, 3, same}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.mirror_flip ? "mirror/flip " : "rotate ") << c.value);
        const cv::Mat before = make_picture(size, format);
        desc.byte_size = 0;
        if (c.mirror_flip) {
            apply_mirror_flip(test_capture(), &desc, test_capture()->display_out, c.value);
        } else {
            apply_rotation(test_capture(), &desc, test_capture()->display_out, c.value);
        }
        EXPECT_TRUE(same_pixels(result(size.rows, size.cols, format), oracle(before, c.op)));
    }
}

TEST_F(orientation_test, missing_buffers_are_left_alone)
{
    const cv::Mat before = make_picture({5, 3}, {4, CV_8UC3});
    apply_mirror_flip(test_capture(), &desc, nullptr, 1);
    apply_rotation(test_capture(), nullptr, test_capture()->display_out, 2);
    test_capture()->display_tmp = nullptr;
    apply_mirror_flip(test_capture(), &desc, test_capture()->display_out, 3);
    apply_rotation(test_capture(), &desc, test_capture()->display_out, 3);
    EXPECT_TRUE(same_pixels(result(3, 5, {4, CV_8UC3}), before));
}

} // namespace
