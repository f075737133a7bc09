// The RTSP video's pictures against OpenCV: the frame coloured by the palette over its own range
// (written here from the palette's colours), turned, then converted to I420 by OpenCV's own
// BT.601 conversion, equals ours within a level of rounding.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "rtsp/rtsp_picture.h"

namespace {

constexpr int W = 256, H = 192;

// A frame with a gradient, a hot spot, a cold corner and a few pixels without a temperature.
std::vector<float> sample_frame(void)
{
    std::vector<float> c(static_cast<size_t>(W) * H);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            c[static_cast<size_t>(y) * W + x] = 15.0f + 0.05f * x + 0.02f * y;
        }
    }
    c[static_cast<size_t>(100) * W + 200] = 80.0f;
    c[0] = -5.0f;
    for (int x = 40; x < 48; ++x) {
        c[static_cast<size_t>(60) * W + x] = NAN;
    }
    return c;
}

// The reference: RGB in the frame's layout, each pixel the palette's entry of its place in the
// frame's range, NaN black.
cv::Mat reference_rgb(const std::vector<float>& c, view_palette_t palette)
{
    float low = INFINITY, high = -INFINITY;
    for (float v : c) {
        if (!std::isnan(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    }
    std::vector<uint8_t> bgr = view_palette_colours(palette);
    cv::Mat out(H, W, CV_8UC3);
    for (int i = 0; i < W * H; ++i) {
        cv::Vec3b& p = out.at<cv::Vec3b>(i / W, i % W);
        if (std::isnan(c[static_cast<size_t>(i)])) {
            p = cv::Vec3b(0, 0, 0);
            continue;
        }
        double where = high > low ? (c[static_cast<size_t>(i)] - low) / (high - low) : 0.0;
        int index = static_cast<int>(std::lround(where * 255.0));
        p = cv::Vec3b(bgr[index * 3 + 2], bgr[index * 3 + 1], bgr[index * 3 + 0]);
    }
    return out;
}

struct turn_case_t {
    view_orientation_t o;
    int rotate_code; // cv::rotate's, or -1 none
    int flip_code;   // cv::flip's after the turn, or 2 none
};

} // namespace

TEST(RtspPicture, EqualsTheColouredFrameTurnedAndConvertedByOpenCv)
{
    std::vector<float> frame = sample_frame();
    const turn_case_t turns[] = {
        {{0, false, false}, -1, 2},
        {{90, false, false}, cv::ROTATE_90_CLOCKWISE, 2},
        {{180, false, false}, cv::ROTATE_180, 2},
        {{270, false, false}, cv::ROTATE_90_COUNTERCLOCKWISE, 2},
        {{90, true, false}, cv::ROTATE_90_CLOCKWISE, 1},
        {{0, true, true}, -1, -1},
    };
    for (view_palette_t palette : {VIEW_LIBRARY_1, VIEW_IRON, VIEW_WHITE_HOT}) {
        cv::Mat rgb = reference_rgb(frame, palette);
        rtsp_colours_t colours = rtsp_palette_colours(palette);
        for (const turn_case_t& t : turns) {
            SCOPED_TRACE(testing::Message()
                         << "palette " << view_palette_name(palette) << " rotate " << t.o.rotate
                         << " mirror " << t.o.mirror << " flip " << t.o.flip);
            cv::Mat turned = rgb.clone();
            if (t.rotate_code >= 0) {
                cv::rotate(rgb, turned, t.rotate_code);
            }
            if (t.flip_code != 2) {
                cv::Mat flipped;
                cv::flip(turned, flipped, t.flip_code);
                turned = flipped;
            }
            cv::Mat expected;
            cv::cvtColor(turned, expected, cv::COLOR_RGB2YUV_I420);
            ASSERT_EQ(expected.total(), rtsp_picture_bytes(t.o));
            std::vector<uint8_t> ours(rtsp_picture_bytes(t.o));
            rtsp_picture_i420(frame.data(), colours, t.o, ours.data());
            const int w = turned.cols, h = turned.rows;
            const size_t luma = static_cast<size_t>(w) * h;
            int worst = 0;
            for (size_t i = 0; i < luma; ++i) {
                worst = std::max(worst, std::abs(int(ours[i]) - int(expected.data[i])));
            }
            // OpenCV's fixed-point conversion against our table
            EXPECT_LE(worst, 1) << "luma";
            // Chroma: where the four pixels of a sample are one colour, OpenCV's sample; where
            // they differ (an edge), between the four pixels' own
            int chroma_worst = 0;
            for (int plane = 0; plane < 2; ++plane) {
                const uint8_t* table = plane == 0 ? colours.u : colours.v;
                size_t base = luma + static_cast<size_t>(plane) * (w / 2) * (h / 2);
                for (int row = 0; row < h / 2; ++row) {
                    for (int col = 0; col < w / 2; ++col) {
                        cv::Vec3b a = turned.at<cv::Vec3b>(row * 2, col * 2);
                        bool one = a == turned.at<cv::Vec3b>(row * 2, col * 2 + 1) &&
                                   a == turned.at<cv::Vec3b>(row * 2 + 1, col * 2) &&
                                   a == turned.at<cv::Vec3b>(row * 2 + 1, col * 2 + 1);
                        size_t at = base + static_cast<size_t>(row) * (w / 2) + col;
                        if (one) {
                            chroma_worst = std::max(
                                chroma_worst, std::abs(int(ours[at]) - int(expected.data[at])));
                        } else {
                            EXPECT_GE(ours[at], *std::min_element(table, table + 257));
                            EXPECT_LE(ours[at], *std::max_element(table, table + 257));
                        }
                    }
                }
            }
            EXPECT_LE(chroma_worst, 2) << "chroma";
        }
    }
}

TEST(RtspPicture, UniformAndEmptyFrames)
{
    rtsp_colours_t white_hot = rtsp_palette_colours(VIEW_WHITE_HOT);
    view_orientation_t upright;
    std::vector<uint8_t> out(rtsp_picture_bytes(upright));
    const size_t luma = static_cast<size_t>(W) * H;
    struct {
        const char* name;
        float value;
        uint8_t y; // every pixel's
    } cases[] = {
        {"one temperature throughout: the coldest colour", 21.5f, white_hot.y[0]},
        {"no temperature anywhere: black", NAN, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> frame(luma, c.value);
        rtsp_picture_i420(frame.data(), white_hot, upright, out.data());
        for (size_t i = 0; i < luma; ++i) {
            ASSERT_EQ(out[i], c.y) << "at " << i;
        }
        for (size_t i = luma; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 128) << "chroma at " << i; // white-hot and black are grey
        }
    }
    // white-hot's ends are studio black and white
    EXPECT_EQ(white_hot.y[0], 16);
    EXPECT_EQ(white_hot.y[255], 235);
}
