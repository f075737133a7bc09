// ExpData and export_frame: a capture's newest frame, copied out to a host thread at any moment.
//
// Where each rule is kept:
//  - One call at a time per camera: the record's export_lock serialises every ExpData, waiter's
//    copy and apply_export_rotation call of that camera, since all share its export buffer. Concurrent callers queue; none is refused, and each
//    holds the lock for one bounded copy.
//  - No half-written frame: the halves are read as a reader of the frame guard, which the
//    acquisition thread holds as writer while it cuts. A call made during a cut waits for that
//    one cut to finish (tens of microseconds); it never waits for a new frame.
//  - Nothing read after release: the acquisition thread sets the published pointers back to
//    null under the guard before it releases the frame buffers, and capture_main closes the
//    semaphores under the guard; so a call sees either valid pointers and handles, or null.
//  - Nothing written where there is no frame: before Init, before the export buffers exist,
//    before the first cut, after the stream has ended, or for a stream whose halves are not
//    256 x 192, the caller's buffers are left untouched.
//  - Null arguments: a null bgr_image or temperature, or a null pointer behind either, makes
//    the call do nothing at all.
#include "export/export.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pipeline/export_picture.h"
#include "pipeline/palettes.h"
#include "pipeline/pixel_format.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/semaphore.h"
#include "sdk/irprocess.h"
#include "stream/capture_record.h"
#include "stream/frame_guard.h"
#include "temperature/measurement_frame.h"

namespace {

void release_ready_semaphores(capture_t* c)
{
    platform_sem_release(c->image_ready_sem.load());
    platform_sem_release(c->temp_ready_sem.load());
}

int bytes_per_pixel(int format_code)
{
    return format_code == PIXEL_FORMAT_Y14 || format_code == PIXEL_FORMAT_YUV422 ? 2 : 3;
}

// What the export's conversions of the kept frame are kept by: no cut has this number.
const uint64_t kept_key = UINT64_MAX;

// The published frame, whole, into the caller's buffers. Called under export_lock and as a
// reader of the frame guard, with the published halves loaded under it. key: the cut the halves
// are of.
void copy_published_frame(capture_t* c, const uint8_t* image_half, const uint16_t* temp_half,
                          uint64_t key, void* picture_out, void* temp_out, void* raw_out)
{
    std::memcpy(temp_out, temp_half, EXPORT_TEMP_BYTES);
    if (raw_out != nullptr) {
        std::memcpy(raw_out, image_half, EXPORT_TEMP_BYTES);
        std::memcpy(static_cast<uint8_t*>(raw_out) + EXPORT_TEMP_BYTES, temp_half,
                    EXPORT_TEMP_BYTES);
    }
    const uint8_t* picture = export_picture_of(c, image_half, key);
    if (picture != nullptr) {
        std::memcpy(picture_out, picture, EXPORT_PICTURE_BYTES);
        return;
    }
    // Without room for the kept picture, straight into the caller's buffer.
    image_res_t image_res;
    image_res.width = EXPORT_WIDTH;
    image_res.height = EXPORT_HEIGHT;
    y14_pseudocolor_mapping_bgr_rotate_right_90(
        reinterpret_cast<const uint16_t*>(image_half), image_res, pseudocolor_rgb_palette,
        reinterpret_cast<uint16_t*>(c->export_buffer), static_cast<uint8_t*>(picture_out));
}

// The object temperatures of a frame, made once per cut as the picture is.
void copy_celsius(capture_t* c, const uint16_t* temp_half, uint64_t key, bool kept, float* out)
{
    if (c->export_celsius == nullptr) {
        c->export_celsius = static_cast<float*>(std::malloc(EXPORT_PIXELS * sizeof(float)));
    }
    if (c->export_celsius == nullptr) {
        measurement_frame_object_celsius(c, kept, temp_half, out);
        return;
    }
    if (c->export_celsius_of != key) {
        measurement_frame_object_celsius(c, kept, temp_half, c->export_celsius);
        c->export_celsius_of = key;
    }
    std::memcpy(out, c->export_celsius, EXPORT_PIXELS * sizeof(float));
}

} // namespace

void export_buffers_allocate(capture_t* c)
{
    bool allocated = false;
    {
        std::lock_guard<std::mutex> hold(c->export_lock);
        if (c->export_buffer == nullptr) {
            c->export_buffer = static_cast<uint8_t*>(std::malloc(EXPORT_PICTURE_BYTES));
        }
        capture_record_buffers(c);
        allocated = c->export_buffer != nullptr;
    }
    // Said with the lock released: a blocked standard output must not hold up ExpData.
    if (!allocated) {
        out_printf("export buffers: cannot allocate %d bytes; ExpData will hand out nothing\n",
                   static_cast<int>(EXPORT_PICTURE_BYTES));
    }
}

bool export_buffers_ready(capture_t* c)
{
    std::lock_guard<std::mutex> hold(c->export_lock);
    return c->export_buffer != nullptr;
}

void apply_export_rotation(frame_desc_t* desc, uint8_t* picture, int side)
{
    if (side < 1 || side > 3) {
        return;
    }
    if (desc == nullptr || picture == nullptr) {
        out_printf("apply_export_rotation: no picture\n");
        return;
    }
    image_res_t res;
    res.width = static_cast<uint16_t>(desc->width);
    res.height = static_cast<uint16_t>(desc->height);
    int format = to_pixel_format_code(static_cast<int>(desc->output_format));
    if (res.width == 0 || res.height == 0) {
        // the turn would refuse it with a line on standard error, under the lock
        return;
    }
    uint64_t picture_bytes = uint64_t{res.width} * res.height * bytes_per_pixel(format);
    if (picture_bytes > EXPORT_PICTURE_BYTES || desc->byte_size > EXPORT_PICTURE_BYTES) {
        out_printf("apply_export_rotation: a picture of %llu bytes does not fit the %d-byte work buffer\n",
                   static_cast<unsigned long long>(picture_bytes > desc->byte_size ? picture_bytes
                                                                                   : desc->byte_size),
                   static_cast<int>(EXPORT_PICTURE_BYTES));
        return;
    }
    capture_t* c = capture_default();
    {
        std::lock_guard<std::mutex> hold(c->export_lock);
        uint8_t* work = c->export_buffer;
        if (work != nullptr) {
            if (side == 1) {
                rotate_left_90(picture, res, format, work);
            } else if (side == 2) {
                rotate_right_90(picture, res, format, work);
            } else {
                rotate_180(picture, res, format, work);
            }
            std::memcpy(picture, work, desc->byte_size);
            return;
        }
    }
    // Said with the lock released: a blocked standard output must not hold up ExpData.
    out_printf("apply_export_rotation: the export buffers do not exist\n");
}

void export_drop_kept_frame(capture_t* c)
{
    frame_write_begin(c);
    c->kept_sequence.store(0);
    c->kept_time_ns.store(0);
    frame_write_end(c);
    // The conversions of the last capture's frames are of frames no longer there.
    std::lock_guard<std::mutex> hold(c->export_lock);
    c->export_picture_of = 0;
    c->export_celsius_of = 0;
}

int export_frame(capture_t* c, const export_request_t* request, uint64_t after_sequence,
                 export_stamp_t* stamp)
{
    if (request == nullptr || request->picture == nullptr || request->temperature == nullptr ||
        stamp == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(c->export_lock);
    frame_read_begin(c);
    uint16_t* temp_half = c->latest_temp_frame.load();
    uint8_t* image_half = c->latest_image_frame.load();
    uint64_t sequence = c->latest_frame_sequence.load();
    int64_t time_ns = c->latest_frame_time_ns.load();
    bool exportable = c->latest_frame_exportable.load();
    bool kept = false;
    if (image_half == nullptr && c->kept_sequence.load() != 0) {
        image_half = c->kept_frame;
        temp_half = reinterpret_cast<uint16_t*>(c->kept_frame + EXPORT_TEMP_BYTES);
        sequence = c->kept_sequence.load();
        time_ns = c->kept_time_ns.load();
        exportable = true;
        kept = true;
    }
    const uint64_t key = kept ? kept_key : c->cut_generation.load();
    int result = 0;
    if (c->export_buffer != nullptr && temp_half != nullptr && image_half != nullptr &&
        exportable && sequence != 0) {
        result = -1;
        if (sequence > after_sequence) {
            copy_published_frame(c, image_half, temp_half, key, request->picture,
                                 request->temperature, request->raw);
            if (request->celsius != nullptr) {
                copy_celsius(c, temp_half, key, kept, request->celsius);
            }
            stamp->region_count = measurement_frame_results(
                c, kept, request->regions, request->region_capacity, request->region_result_size);
            stamp->sequence = sequence;
            stamp->time_ns = time_ns;
            result = 1;
        }
    }
    frame_read_end(c);
    return result;
}

QUILLET_EXPORT void ExpData(void** bgr_image, void** temperature)
{
    if (bgr_image == nullptr || temperature == nullptr) {
        return;
    }
    // Each of the caller's pointers is read once.
    void* picture_out = *bgr_image;
    void* temp_out = *temperature;
    if (picture_out == nullptr || temp_out == nullptr) {
        return;
    }
    capture_t* c = capture_default();
    std::lock_guard<std::mutex> hold(c->export_lock);

    frame_read_begin(c);
    release_ready_semaphores(c);
    uint16_t* temp_half = c->latest_temp_frame.load();
    uint8_t* image_half = c->latest_image_frame.load();
    bool have_frame = c->export_buffer != nullptr && temp_half != nullptr &&
                      image_half != nullptr && c->latest_frame_exportable.load();
    if (have_frame) {
        copy_published_frame(c, image_half, temp_half, c->cut_generation.load(), picture_out,
                             temp_out, nullptr);
    }
    release_ready_semaphores(c);
    frame_read_end(c);
}
