// The display thread in this process, driven through its frame handshake: the test takes the
// acquisition thread's part (hands over a frame by releasing image_ready_sem, waits for
// image_done_sem) and ends the stream the way it does.
#include "pipeline/display_thread.h"

#include <atomic>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "stream/stream.h"
#include "display_fixture.h"
#include "pipeline/palettes.h"
#include "pipeline/stream_thread.h"
#include "platform/output.h"
#include "platform/semaphore.h"
#include "sdk/irparse.h"
#include "sdk/irprocess.h"
#include "support/test_capture.h"

namespace {

const std::chrono::milliseconds bound(10000);

// The picture description of the capture's stream for product type 2.
stream_frame_info_t product_stream(std::vector<uint16_t>& frame)
{
    stream_frame_info_t info = {};
    info.image_frame = reinterpret_cast<uint8_t*>(frame.data());
    info.image_byte_size = static_cast<uint32_t>(frame.size() * 2);
    info.image_desc.width = 256;
    info.image_desc.height = 192;
    info.image_desc.mirror_flip_status = 3;
    info.image_desc.output_format = 4;
    return info;
}

// The display picture the stream should give before any orientation: palette colours, BGR.
cv::Mat palette_bgr(const std::vector<uint16_t>& frame, int rows, int cols)
{
    const int pixels = rows * cols;
    std::vector<uint8_t> rgb(3 * pixels);
    cv::Mat bgr(rows, cols, CV_8UC3);
    y14_pseudocolor_mapping_rgb(frame.data(), pixels, pseudocolor_rgb_palette, rgb.data());
    rgb_to_bgr(rgb.data(), pixels, bgr.data);
    return bgr;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The text a pass draws, drawn the same way on a copy of the expected picture.
cv::Mat with_text(const cv::Mat& picture, const char* text)
{
    cv::Mat m = picture.clone();
    cv::putText(m, text, cv::Point(11, 11), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(0, 0, 0, 0), 1,
                cv::LINE_8);
    cv::putText(m, text, cv::Point(10, 10), cv::FONT_HERSHEY_PLAIN, 1.0,
                cv::Scalar(255, 255, 255, 255), 1, cv::LINE_8);
    return m;
}

// One run of the display thread over a stream record, from its start to its end.
class display_run_t {
  public:
    // Creates the semaphores and starts the thread; streaming says how is_streaming is set.
    void start(stream_frame_info_t* info, bool streaming)
    {
        ASSERT_EQ(create_frame_semaphores(test_capture()), 0);
        // The acquisition thread's first wait: from here on a done count of 1 means a pass
        // has ended.
        ASSERT_EQ(platform_sem_wait(test_capture()->image_done_sem.load()), 0);
        consumers_expect(test_capture(), 1);
        passes_at_start = test_capture()->display_pass_count.load();
        test_capture()->is_streaming.store(streaming);
        thread = std::thread([this, info] {
            display_thread(test_capture());
            finished.store(true);
        });
    }

    // Hands the frame in image_frame to the thread and waits until its pass is done.
    bool pass(void)
    {
        platform_sem_release(test_capture()->image_ready_sem.load());
        if (!poll_until([] { return platform_sem_count(test_capture()->image_done_sem.load()) == 1; }, bound)) {
            return false;
        }
        return platform_sem_wait(test_capture()->image_done_sem.load()) == 0;
    }

    // Ends the stream once the thread waits for its next frame, and waits for it to end: only a
    // thread that already waits is promised a last pass (one still between its release and its
    // look at the flag leaves without it).
    bool stop_while_waiting(void)
    {
        if (!poll_until([] { return platform_sem_waiters(test_capture()->image_ready_sem.load()) == 1; }, bound)) {
            return false;
        }
        return stop();
    }

    // Ends the stream as the acquisition thread does and waits for the thread to end.
    bool stop(void)
    {
        test_capture()->is_streaming.store(false);
        platform_sem_release(test_capture()->image_ready_sem.load());
        return join();
    }

    bool join(void)
    {
        const bool ended = poll_until([this] { return finished.load(); }, bound);
        if (ended) {
            thread.join();
        } else {
            thread.detach();
        }
        return ended;
    }

    uint32_t passes(void) const
    {
        return test_capture()->display_pass_count.load() - passes_at_start;
    }

    ~display_run_t()
    {
        if (thread.joinable()) {
            stop();
        }
        test_capture()->is_streaming.store(false);
        close_frame_semaphores(test_capture());
    }

  private:
    std::thread thread;
    std::atomic<bool> finished{false};
    uint32_t passes_at_start = 0;
};

TEST(display_thread, clear_flag_at_start_frees_the_buffers_and_only_says_goodbye)
{
    std::vector<uint16_t> frame(256 * 192);
    stream_frame_info_t& info = use_stream(product_stream(frame));
    display_run_t run;
    stdout_capture_t output;
    run.start(&info, false);
    ASSERT_TRUE(run.join());
    EXPECT_EQ(output.text(), "display thread exit!!\n");
    EXPECT_EQ(run.passes(), 0u);
    EXPECT_EQ(test_capture()->display_tmp, nullptr);
    EXPECT_EQ(test_capture()->display_out, nullptr);
    EXPECT_EQ(platform_sem_count(test_capture()->image_ready_sem.load()), 0);
}

// The exit line comes before the thread leaves the pipeline: whoever waits for the consumers
// prints after it.
TEST(display_thread, leaves_the_pipeline_once_after_its_exit_line)
{
    std::vector<uint16_t> frame(256 * 192);
    stream_frame_info_t& info = use_stream(product_stream(frame));
    display_run_t run;
    std::atomic<bool> all_left{false};
    stdout_capture_t output;
    run.start(&info, true);
    consumers_expect(test_capture(), 2); // the display thread, and the test standing in for the other one
    std::thread waiter([&all_left] {
        consumers_wait_left(test_capture());
        out_printf("all consumers left\n");
        all_left.store(true);
    });
    ASSERT_TRUE(run.pass());
    ASSERT_TRUE(run.stop());
    out_printf("the other consumer leaves\n");
    consumer_leave(test_capture());
    const bool waited = poll_until([&all_left] { return all_left.load(); }, bound);
    while (!all_left.load()) {
        consumer_leave(test_capture()); // never leave the waiter blocked, whatever went wrong
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(output.text(),
              "display thread exit!!\nthe other consumer leaves\nall consumers left\n");
}

TEST(display_thread, null_record_returns_at_once_without_a_word)
{
    stdout_capture_t output;
    EXPECT_EQ(display_thread(nullptr), nullptr);
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(test_capture()->display_tmp, nullptr);
}

// Streaming without semaphores (they could not be made, or are already closed): every wait
// would return at once, so the thread leaves instead of spinning.
TEST(display_thread, leaves_rather_than_spins_without_semaphores)
{
    std::vector<uint16_t> frame = make_y14_frame(256 * 192, 0, 1);
    stream_frame_info_t& info = use_stream(product_stream(frame));
    close_frame_semaphores(test_capture());
    consumers_expect(test_capture(), 1);
    const uint32_t passes_before = test_capture()->display_pass_count.load();
    std::atomic<bool> finished{false};
    test_capture()->is_streaming.store(true);
    stdout_capture_t output;
    std::thread display([&info, &finished] {
        display_thread(test_capture());
        finished.store(true);
    });
    const bool ended = poll_until([&finished] { return finished.load(); }, bound);
    test_capture()->is_streaming.store(false);
    if (!ended) {
        display.detach();
        FAIL() << "the display thread did not leave";
    }
    display.join();
    EXPECT_EQ(output.text(), "display thread exit!!\n");
    EXPECT_EQ(test_capture()->display_pass_count.load(), passes_before);
    EXPECT_EQ(test_capture()->display_out, nullptr);
}

// One pass per ready count: those the test hands over, and the last one that the end of the
// stream releases.
TEST(display_thread, one_pass_per_ready_frame_and_a_last_one_at_the_end)
{
    std::vector<uint16_t> frame = make_y14_frame(256 * 192, 0, 1);
    stream_frame_info_t& info = use_stream(product_stream(frame));
    display_run_t run;
    stdout_capture_t output;
    run.start(&info, true);
    for (uint32_t i = 1; i <= 4; i++) {
        ASSERT_TRUE(run.pass());
        EXPECT_EQ(run.passes(), i);
    }
    ASSERT_TRUE(run.stop_while_waiting());
    EXPECT_EQ(run.passes(), 5u);
    EXPECT_EQ(output.text(), "display thread exit!!\n");
    EXPECT_EQ(test_capture()->display_out, nullptr);
    EXPECT_EQ(platform_sem_count(test_capture()->image_done_sem.load()), 1);
}

// The product's stream: palette-coloured BGR, mirrored, then flipped, 256 x 192, with the
// frame rate drawn from the second pass on.
TEST(display_thread, product_stream_pass_gives_the_oriented_palette_picture)
{
    const size_t cold = 5 * 256 + 7, hot = 100 * 256 + 200;
    std::vector<uint16_t> frame = make_y14_frame(256 * 192, cold, hot);
    stream_frame_info_t& info = use_stream(product_stream(frame));
    cv::Mat expected;
    cv::flip(palette_bgr(frame, 192, 256), expected, -1);

    display_run_t run;
    test_capture()->cur_frame_clock = 0; // no previous reading: the first pass draws a single blank
    run.start(&info, true);
    ASSERT_TRUE(run.pass());

    EXPECT_EQ(info.image_desc.byte_size, 147456u);
    EXPECT_EQ(test_capture()->display_image.width, 256);
    EXPECT_EQ(test_capture()->display_image.height, 192);
    EXPECT_EQ(test_capture()->display_image.nChannels, 3);
    EXPECT_EQ(test_capture()->display_image.depth, IPL_DEPTH_8U);
    EXPECT_EQ(test_capture()->display_image.widthStep, 768);
    ASSERT_NE(test_capture()->display_out, nullptr);
    EXPECT_EQ(test_capture()->display_image.imageData, reinterpret_cast<char*>(test_capture()->display_out));
    const cv::Mat shown(192, 256, CV_8UC3, test_capture()->display_out);
    EXPECT_TRUE(same_pixels(shown, expected));
    // The coldest pixel, mirrored and flipped, is palette entry 0; the hottest entry 255.
    EXPECT_EQ(shown.at<cv::Vec3b>(191 - 5, 255 - 7), cv::Vec3b(0x00, 0x00, 0x00));
    EXPECT_EQ(shown.at<cv::Vec3b>(191 - 100, 255 - 200), cv::Vec3b(0xCA, 0xFF, 0xFF));

    ASSERT_TRUE(run.pass());
    char text[10];
    format_frame_text(text, test_capture()->prev_frame_clock, test_capture()->cur_frame_clock);
    EXPECT_STRNE(text, " ");
    const cv::Mat with_rate = with_text(expected, text);
    EXPECT_FALSE(same_pixels(with_rate, expected));
    EXPECT_TRUE(same_pixels(shown, with_rate));
    ASSERT_TRUE(run.stop());
}

TEST(display_thread, rotation_turns_the_picture_and_its_header)
{
    const struct {
        uint32_t rotate_side;
        int rows;
        int cols;
        int rotate_code; // OpenCV's, or -1 for none
    } cases[] = {{0, 192, 256, -1},
                 {1, 256, 192, cv::ROTATE_90_COUNTERCLOCKWISE},
                 {2, 256, 192, cv::ROTATE_90_CLOCKWISE},
                 {3, 192, 256, cv::ROTATE_180}};
    std::vector<uint16_t> frame = make_y14_frame(256 * 192, 3, 4);
    cv::Mat mirrored_flipped;
    cv::flip(palette_bgr(frame, 192, 256), mirrored_flipped, -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rotate_side " << c.rotate_side);
        stream_frame_info_t& info = use_stream(product_stream(frame));
        info.image_desc.rotate_side = c.rotate_side;
        cv::Mat expected = mirrored_flipped.clone();
        if (c.rotate_code >= 0) {
            cv::rotate(mirrored_flipped, expected, c.rotate_code);
        }
        display_run_t run;
        test_capture()->cur_frame_clock = 0;
        run.start(&info, true);
        ASSERT_TRUE(run.pass());
        EXPECT_EQ(test_capture()->display_image.height, c.rows);
        EXPECT_EQ(test_capture()->display_image.width, c.cols);
        EXPECT_EQ(test_capture()->display_image.widthStep, c.cols * 3);
        EXPECT_TRUE(same_pixels(cv::Mat(c.rows, c.cols, CV_8UC3, test_capture()->display_out), expected));
        ASSERT_TRUE(run.stop());
    }
}

// A picture too large for a display buffer: the handshake goes on, only the picture work is
// skipped. 65536 x 21846 asks for more than 32 bits can say (the heap is asked for SIZE_MAX);
// 65536 x 65536 wraps to a pixel count of 0.
TEST(display_thread, buffers_it_cannot_have_do_not_stall_the_pipeline)
{
    const uint32_t heights[] = {21846, 65536};
    for (uint32_t height : heights) {
        SCOPED_TRACE(::testing::Message() << "65536 x " << height);
        std::vector<uint16_t> frame(16);
        stream_frame_info_t& info = use_stream(product_stream(frame));
        info.image_desc.width = 65536;
        info.image_desc.height = height;
        test_capture()->display_image = IplImage{};
        display_run_t run;
        stdout_capture_t output;
        run.start(&info, true);
        ASSERT_TRUE(run.pass());
        ASSERT_TRUE(run.pass());
        ASSERT_TRUE(run.stop_while_waiting());
        EXPECT_EQ(run.passes(), 3u);
        EXPECT_EQ(output.text(), "display thread exit!!\n");
        EXPECT_EQ(test_capture()->display_image.width, 0);
        EXPECT_EQ(info.image_desc.byte_size, 0u);
        EXPECT_EQ(test_capture()->display_tmp, nullptr);
        EXPECT_EQ(test_capture()->display_out, nullptr);
    }
}

TEST(display_buffers, request_is_three_bytes_a_pixel_within_32_bits)
{
    const struct {
        uint32_t pixels;
        size_t bytes;
    } cases[] = {{0, 0},
                 {1, 3},
                 {256 * 192, 147456},
                 {1431655765u, 4294967295u},
                 {1431655766u, SIZE_MAX},
                 {0xFFFFFFFFu, SIZE_MAX}};
    for (const auto& c : cases) {
        EXPECT_EQ(display_buffer_request_size(c.pixels), c.bytes) << c.pixels;
    }
}

TEST(display_buffers, free_releases_both_and_tolerates_none)
{
    test_capture()->display_tmp = static_cast<uint8_t*>(malloc(8));
    test_capture()->display_out = static_cast<uint8_t*>(malloc(8));
    free_display_buffers(test_capture());
    EXPECT_EQ(test_capture()->display_tmp, nullptr);
    EXPECT_EQ(test_capture()->display_out, nullptr);
    free_display_buffers(test_capture());
    test_capture()->display_out = static_cast<uint8_t*>(malloc(8));
    free_display_buffers(test_capture());
    EXPECT_EQ(test_capture()->display_out, nullptr);
}

TEST(frame_text, rate_from_the_two_readings_always_fits)
{
    const struct {
        int64_t prev;
        int64_t cur;
        const char* text;
    } cases[] = {
        {0, 123456, " "},          // first pass: no previous reading
        {1000, 1040, "25.0 fps"},  // the camera's pace
        {1000, 1003, "333.3 fps"}, //
        {1000, 1002, "500.0 fps"}, //
        {1000, 1001, ">999 fps"},  // 1000 would not fit
        {1000, 1000, ">999 fps"},  // the same millisecond: no division by zero
        {1000, 900, ">999 fps"},   // a clock that went back
        {1000, 1000 + 3600000, "0.0 fps"},
        {1, INT64_MAX, "0.0 fps"},
        {INT64_MIN, INT64_MAX, "0.0 fps"}, // a difference beyond 64 signed bits
        {INT64_MAX, INT64_MIN, ">999 fps"},
    };
    for (const auto& c : cases) {
        char text[10];
        memset(text, 'x', sizeof text);
        format_frame_text(text, c.prev, c.cur);
        ASSERT_NE(memchr(text, '\0', sizeof text), nullptr) << c.prev << " " << c.cur;
        EXPECT_STREQ(text, c.text) << c.prev << " " << c.cur;
    }
}

class display_one_frame_test : public display_buffers_test {};

// The same pass outside the handshake: the picture in display_out, display_image untouched.
TEST_F(display_one_frame_test, makes_a_pass_without_the_handshake)
{
    std::vector<uint16_t> frame = make_y14_frame(256 * 192, 9, 10);
    stream_frame_info_t& info = use_stream(product_stream(frame));
    cv::Mat expected;
    cv::flip(palette_bgr(frame, 192, 256), expected, -1);
    make_buffers(256 * 192);
    test_capture()->display_image = IplImage{};
    test_capture()->cur_frame_clock = 0;
    stdout_capture_t output;
    display_one_frame(test_capture());
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(info.image_desc.byte_size, 147456u);
    EXPECT_TRUE(same_pixels(cv::Mat(192, 256, CV_8UC3, test_capture()->display_out), expected));
    EXPECT_EQ(test_capture()->display_image.width, 0);
    EXPECT_NE(test_capture()->cur_frame_clock, 0);
}

TEST_F(display_one_frame_test, does_nothing_without_buffers)
{
    std::vector<uint16_t> frame = make_y14_frame(256 * 192, 9, 10);
    stream_frame_info_t& info = use_stream(product_stream(frame));
    test_capture()->cur_frame_clock = 0;
    display_one_frame(test_capture());
    display_one_frame(nullptr);
    EXPECT_EQ(test_capture()->cur_frame_clock, 0);
    EXPECT_EQ(info.image_desc.byte_size, 0u);
}

} // namespace
