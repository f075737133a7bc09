#include "pipeline/display_thread.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/highgui/highgui_c.h>
#include <opencv2/imgproc.hpp>

#include "pipeline/convert_frame.h"
#include "stream/capture_record.h"
#include "stream/frame_guard.h"
#include "pipeline/palettes.h"
#include "pipeline/pixel_format.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/semaphore.h"
#include "sdk/irprocess.h"


size_t display_buffer_request_size(uint32_t pixel_count)
{
    const uint64_t bytes = 3ull * pixel_count;
    return bytes > UINT32_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
}

void format_frame_text(char text[10], int64_t prev_clock, int64_t cur_clock)
{
    // 0 is the reading at load: the first pass has no interval to measure.
    if (prev_clock == 0) {
        snprintf(text, 10, " ");
        return;
    }
    // Two readings in the same millisecond (or a clock that went back) mean a rate beyond
    // what the text can hold; so does anything that would print as 1000.0 or more. The
    // difference is taken unsigned: cur_clock is the larger, and no reading can overflow it.
    if (cur_clock <= prev_clock) {
        snprintf(text, 10, ">999 fps");
        return;
    }
    const uint64_t interval = static_cast<uint64_t>(cur_clock) - static_cast<uint64_t>(prev_clock);
    const double fps = 1000.0 / static_cast<double>(interval);
    if (fps >= 999.95) {
        snprintf(text, 10, ">999 fps");
        return;
    }
    snprintf(text, 10, "%.1f fps", fps);
}

namespace {

image_res_t resolution_of(const frame_desc_t* desc)
{
    image_res_t res;
    res.width = static_cast<uint16_t>(desc->width);
    res.height = static_cast<uint16_t>(desc->height);
    return res;
}

// The buffers hold 3 x the 32-bit pixel count; a description whose pixel count wraps in 32
// bits would have the matrix header and the text drawing reach past them.
bool picture_fits_buffers(capture_t* c, const frame_desc_t* desc)
{
    if (c->display_tmp == nullptr || c->display_out == nullptr) {
        return false;
    }
    const uint64_t pixels = static_cast<uint64_t>(desc->width) * desc->height;
    return pixels * 3 <= UINT32_MAX;
}

// The display's conversion and orientation as one call of the image library, when the
// description is one that call takes (a known pair of formats, a picture of at most 65535 x
// 65535): fills *how and returns the result's length in bytes; 0 otherwise.
uint32_t sweep_of(const frame_desc_t* desc, display_sweep_t* how)
{
    const uint32_t in = desc->input_format;
    const uint32_t out = desc->output_format;
    const bool known = (in == 0 && out <= 4) || (in == 1 && (out == 1 || out == 3 || out == 4));
    if (!known || desc->width == 0 || desc->height == 0 || desc->width > UINT16_MAX ||
        desc->height > UINT16_MAX) {
        return 0;
    }
    how->in_format = static_cast<int>(in);
    how->out_format = static_cast<int>(out);
    how->palette = desc->pseudo_color_status == 0 ? 1 : 0;
    how->rgb_palette = pseudocolor_rgb_palette;
    how->yuv_palette = pseudocolor_yuv_palette;
    how->mirror_flip = static_cast<int>(desc->mirror_flip_status);
    how->rotate = static_cast<int>(desc->rotate_side);
    return desc->width * desc->height * (out <= 1 ? 2u : 3u);
}

// Converts and orients the picture into c->display_out. The guard is held around the reads of
// image_frame alone: the cut never rewrites the picture under it, no semaphore is waited on
// while it is held, and no line is printed under it.
void convert_and_orient(capture_t* c, stream_frame_info_t* info)
{
    frame_desc_t* desc = &info->image_desc;
    display_sweep_t how;
    const uint32_t bytes = sweep_of(desc, &how);
    if (bytes != 0 && info->image_frame != nullptr) {
        // One sweep: the same bytes as the steps below, without the pictures between them.
        desc->byte_size = bytes;
        frame_read_begin(c);
        display_convert_orient(info->image_frame, resolution_of(desc), &how, c->display_tmp,
                               c->display_out);
        frame_read_end(c);
        return;
    }
    // The rest, step by step: a YUV422 picture asked for as Y14 or YUV444 only prints its
    // refusal (and reads no picture, so it is said without the guard); an unknown format is
    // handled as the conversion has always handled it.
    const bool refused = (desc->input_format == 1 &&
                          (desc->output_format == 0 || desc->output_format == 2)) ||
                         desc->width * desc->height == 0;
    if (!refused) {
        frame_read_begin(c);
    }
    convert_frame_format(c, info->image_frame, desc->width * desc->height, desc);
    if (!refused) {
        frame_read_end(c);
    }
    // Mirror and flip act on the picture as the camera delivers it, before it is turned.
    apply_mirror_flip(c, desc, c->display_out, static_cast<int>(desc->mirror_flip_status));
    apply_rotation(c, desc, c->display_out, static_cast<int>(desc->rotate_side));
}

// Steps of a pass shared by the display thread and display_one_frame: convert, orient, draw.
// The picture record is stored only when record is given.
void draw_picture(capture_t* c, stream_frame_info_t* info, IplImage* record)
{
    // platform_clock_ms rather than the C library's clock(): on POSIX clock() counts the
    // processor time of the whole process, which says nothing about the interval between
    // two frames.
    c->prev_frame_clock = c->cur_frame_clock;
    c->cur_frame_clock = platform_clock_ms();
    char frame_text[10];
    format_frame_text(frame_text, c->prev_frame_clock, c->cur_frame_clock);

    frame_desc_t* desc = &info->image_desc;
    int cols = static_cast<int>(desc->width);
    int rows = static_cast<int>(desc->height);

    convert_and_orient(c, info);
    if (desc->rotate_side == 1 || desc->rotate_side == 2) {
        cols = static_cast<int>(desc->height);
        rows = static_cast<int>(desc->width);
    }

    // A header over c->display_out, whatever the output format: no pixels are copied. OpenCV
    // reports a bad size by throwing, which must not leave the thread.
    try {
        cv::Mat image(rows, cols, CV_8UC3, c->display_out);
        cv::putText(image, frame_text, cv::Point(11, 11), cv::FONT_HERSHEY_PLAIN, 1.0,
                    cv::Scalar(0, 0, 0, 0), 1, cv::LINE_8);
        cv::putText(image, frame_text, cv::Point(10, 10), cv::FONT_HERSHEY_PLAIN, 1.0,
                    cv::Scalar(255, 255, 255, 255), 1, cv::LINE_8);
        if (record != nullptr) {
            *record = cvIplImage(image);
        }
    } catch (const cv::Exception&) {
    }
}

// See display_set_closes_windows.
void leave_display_thread(capture_t* c)
{
    free_display_buffers(c);
    if (c->closes_windows.load()) {
        cv::destroyAllWindows();
    }
    out_printf("display thread exit!!\n");
    // After the exit line: the acquisition thread waits for both consumers before it prints
    // its own, so the transcript keeps this order.
    consumer_leave(c);
}

} // namespace

void display_set_closes_windows(capture_t* c, bool closes)
{
    c->closes_windows.store(closes);
}

void* display_thread(void* arg)
{
    if (arg == nullptr) {
        return nullptr;
    }
    capture_t* c = static_cast<capture_t*>(arg);
    out_thread_quiet(c->config.handle);
    stream_frame_info_t* info = &c->stream_frame_info;

    const uint32_t pixel_count = info->image_desc.width * info->image_desc.height;
    if (c->display_tmp == nullptr) {
        c->display_tmp = static_cast<uint8_t*>(malloc(display_buffer_request_size(pixel_count)));
    }
    if (c->display_out == nullptr) {
        c->display_out = static_cast<uint8_t*>(malloc(display_buffer_request_size(pixel_count)));
    }

    for (;;) {
        if (!c->is_streaming.load()) {
            leave_display_thread(c);
            return nullptr;
        }
        // A missing semaphore would make every wait return at once: leave rather than spin.
        if (platform_sem_wait(c->image_ready_sem.load()) != 0) {
            leave_display_thread(c);
            return nullptr;
        }
        // Without its buffers the pass still takes part in the handshake, so that the
        // acquisition thread is never stalled; only the picture work is skipped.
        if (picture_fits_buffers(c, &info->image_desc)) {
            draw_picture(c, info, &c->display_image);
        }
        c->display_pass_count.fetch_add(1);
        platform_sem_release(c->image_done_sem.load());
    }
}

void apply_mirror_flip(capture_t* c, frame_desc_t* desc, uint8_t* buf, int mirror_flip_status)
{
    if (desc == nullptr || buf == nullptr || c->display_tmp == nullptr) {
        return;
    }
    const image_res_t res = resolution_of(desc);
    const int format = to_pixel_format_code(desc->output_format);
    switch (mirror_flip_status) {
    case 1:
        mirror(buf, res, format, c->display_tmp);
        memcpy(buf, c->display_tmp, desc->byte_size);
        break;
    case 2:
        flip(buf, res, format, c->display_tmp);
        memcpy(buf, c->display_tmp, desc->byte_size);
        break;
    case 3:
        // The flip writes straight back: one copy fewer per pass.
        mirror(buf, res, format, c->display_tmp);
        flip(c->display_tmp, res, format, buf);
        break;
    default:
        break;
    }
}

void apply_rotation(capture_t* c, frame_desc_t* desc, uint8_t* buf, int rotate_side)
{
    if (desc == nullptr || buf == nullptr || c->display_tmp == nullptr) {
        return;
    }
    const image_res_t res = resolution_of(desc);
    const int format = to_pixel_format_code(desc->output_format);
    switch (rotate_side) {
    case 1:
        rotate_left_90(buf, res, format, c->display_tmp);
        break;
    case 2:
        rotate_right_90(buf, res, format, c->display_tmp);
        break;
    case 3:
        rotate_180(buf, res, format, c->display_tmp);
        break;
    default:
        return;
    }
    memcpy(buf, c->display_tmp, desc->byte_size);
}

void free_display_buffers(capture_t* c)
{
    if (c->display_tmp != nullptr) {
        free(c->display_tmp);
        c->display_tmp = nullptr;
    }
    if (c->display_out != nullptr) {
        free(c->display_out);
        c->display_out = nullptr;
    }
}

void display_one_frame(capture_t* c)
{
    if (c != nullptr) {
        stream_frame_info_t* info = &c->stream_frame_info;
        if (!picture_fits_buffers(c, &info->image_desc)) {
            return;
        }
        draw_picture(c, info, nullptr);
    }
    cvWaitKey(5);
}
