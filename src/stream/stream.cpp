#include "stream/stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stream/camera_link.h"
#include "stream/capture_record.h"
#include "stream/frame_guard.h"
#include "platform/output.h"
#include "platform/platform.h"

int create_frame_semaphores(capture_t* c)
{
    // Ready semaphores start at 0: a consumer's first pass waits for the first cut, so every
    // pass stands for a frame that was cut completely. Done semaphores start at 1: the first
    // fetch does not wait. A semaphore that cannot be made is reported: without it the
    // handshake cannot pace the threads, so the stream is not started (ir_camera_stream_on).
    c->image_ready_sem.store(platform_sem_create(0, 1));
    c->temp_ready_sem.store(platform_sem_create(0, 1));
    c->image_done_sem.store(platform_sem_create(1, 1));
    c->temp_done_sem.store(platform_sem_create(1, 1));
    if (c->image_ready_sem.load() == nullptr || c->temp_ready_sem.load() == nullptr ||
        c->image_done_sem.load() == nullptr || c->temp_done_sem.load() == nullptr) {
        out_printf("create_frame_semaphores: cannot create the frame semaphores\n");
        return -1;
    }
    return 0;
}

int close_frame_semaphores(capture_t* c)
{
    // ExpData touches the handles only under the frame guard; taking it as writer here means
    // no call is between its load of a handle and its release when the handle is closed.
    frame_write_begin(c);
    platform_sem_t sems[4] = {c->image_ready_sem.exchange(nullptr),
                              c->temp_ready_sem.exchange(nullptr),
                              c->image_done_sem.exchange(nullptr),
                              c->temp_done_sem.exchange(nullptr)};
    frame_write_end(c);
    for (platform_sem_t sem : sems) {
        platform_sem_close(sem);
    }
    return 0;
}

int setup_stream_frame_info(stream_frame_info_t* info, int ir_product_type)
{
    if (info == nullptr) {
        return 0;
    }
    // Product type 2 streams both halves in one frame, the picture above the temperatures;
    // types 0, 1 and 3 stream a YUV422 picture only, and their temperature half is empty.
    bool both_halves = ir_product_type == 2;
    if (!both_halves && ir_product_type != 0 && ir_product_type != 1 && ir_product_type != 3) {
        return create_frame_buffers(info);
    }
    uint32_t w = info->camera_param.width;
    uint32_t h = both_halves ? info->camera_param.height / 2 : info->camera_param.height;
    frame_desc_t* image = &info->image_desc;
    frame_desc_t* temp = &info->temp_desc;
    image->width = w;
    image->height = h;
    image->rotate_side = 0;
    image->mirror_flip_status = 3;
    image->input_format = both_halves ? 0 : 1;
    image->output_format = 4;
    image->pseudo_color_status = both_halves ? 0 : 1;
    temp->width = w;
    temp->height = h;
    temp->rotate_side = 0;
    temp->mirror_flip_status = 0;
    info->image_byte_size = image->width * image->height * 2;
    info->temp_byte_size = both_halves ? temp->width * temp->height * 2 : 0;
    return create_frame_buffers(info);
}

int create_frame_buffers(stream_frame_info_t* info)
{
    if (info == nullptr || info->frame_buf != nullptr || info->image_frame != nullptr ||
        info->temp_frame != nullptr) {
        return 0;
    }
    info->frame_buf = uvc_frame_buf_create(info->camera_param);
    // A zero-byte half is no failure (types 0, 1 and 3 have no temperature half); the block is
    // at least one byte so that a made buffer is never confused with a missing one.
    info->image_frame = static_cast<uint8_t*>(std::calloc(size_t{info->image_byte_size} + 1, 1));
    info->temp_frame = static_cast<uint8_t*>(std::calloc(size_t{info->temp_byte_size} + 1, 1));
    if (info->frame_buf == nullptr || info->image_frame == nullptr || info->temp_frame == nullptr) {
        // All or nothing: a stream with a missing buffer would be cut into nowhere.
        out_printf("create_frame_buffers: cannot allocate the frame buffers (%u + %u + %u bytes)\n",
                   info->camera_param.frame_size, info->image_byte_size, info->temp_byte_size);
        release_frame_buffers(info);
        return -1;
    }
    return 0;
}

int release_frame_buffers(stream_frame_info_t* info)
{
    if (info == nullptr) {
        return 0;
    }
    if (info->frame_buf != nullptr) {
        uvc_frame_buf_release(info->frame_buf);
        info->frame_buf = nullptr;
    }
    if (info->image_frame != nullptr) {
        std::free(info->image_frame);
        info->image_frame = nullptr;
    }
    if (info->temp_frame != nullptr) {
        std::free(info->temp_frame);
        info->temp_frame = nullptr;
    }
    return 0;
}

int ir_camera_stream_on(capture_t* c, stream_frame_info_t* info)
{
    if (create_frame_semaphores(c) < 0 || info == nullptr) {
        return -1;
    }
    int rst = camera_link_stream_start(c, info->camera_param);
    if (rst < 0) {
        out_printf("uvc_camera_stream_start:%d\n", rst);
        return rst;
    }
    c->is_streaming.store(true);
    return rst;
}

int ir_camera_stream_off(capture_t* c, stream_frame_info_t* info)
{
    int rst = camera_link_stream_close(c);
    if (rst < 0) {
        return rst;
    }
    release_frame_buffers(info);
    return rst;
}

int ir_camera_stream_on_with_callback(capture_t* c, stream_frame_info_t* info,
                                     uvc_frame_callback_t callback)
{
    if (create_frame_semaphores(c) < 0 || info == nullptr) {
        return 0;
    }
    user_callback_t user_callback = {};
    user_callback.callback = callback;
    user_callback.usr_param = reinterpret_cast<void*>(static_cast<intptr_t>(12345));
    // The library copies the record at the start, so it may go out of scope while the stream runs.
    int rst = uvc_camera_stream_start(info->camera_param, &user_callback);
    out_printf("uvc_camera_stream_start:%d\n", rst);
    if (rst < 0) {
        return 0;
    }
    c->is_streaming.store(true);
    platform_sleep_ms(10000);
    return rst;
}

void test_func(uint16_t* frame, void* usr_param)
{
    if (frame == nullptr) {
        return;
    }
    out_printf("test_func:%d\n", frame[10]);
    out_printf("usr_param:%d\n", static_cast<int>(reinterpret_cast<intptr_t>(usr_param)));
}

bool stream_is_exportable(const stream_frame_info_t* info)
{
    const frame_desc_t& image = info->image_desc;
    const frame_desc_t& temp = info->temp_desc;
    return image.width == 256 && image.height == 192 && image.input_format == 0 &&
           info->image_byte_size >= 256u * 192u * 2u && temp.width == 256 && temp.height == 192 &&
           info->temp_byte_size >= 256u * 192u * 2u;
}
