// ExpData: the newest frame, copied out to a host thread at any moment.
//
// Where each rule is kept:
//  - One call at a time: export_lock() serialises every ExpData and apply_export_rotation call,
//    since all share the export buffers. Concurrent callers queue; none is refused, and each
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
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pipeline/frame_guard.h"
#include "pipeline/palettes.h"
#include "pipeline/pixel_format.h"
#include "pipeline/stream_thread.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/semaphore.h"
#include "sdk/irprocess.h"
#include "quillet.h"

namespace {

// Serialises the users of the export buffers: ExpData, apply_export_rotation and the one-time
// allocation. Made once and never destroyed: a host thread may still be inside ExpData while
// the process runs its exit handlers.
std::mutex& export_lock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The export's work buffer of EXPORT_PICTURE_BYTES: the turned samples of an ExpData call, and
// the turned picture of apply_export_rotation. (Done step by step, the export needs three
// such buffers, for the mapped, swapped and turned pictures; in one pass it needs this one.)
// Written once, under export_lock; read under export_lock. Never freed: it stays valid after
// capture ends.
uint8_t* export_buffer = nullptr;

// The last frame of an ended stream, both halves as cut (2 x EXPORT_TEMP_BYTES), and its number
// and fetch time: for quillet_wait_frame only. The buffer is made once with export_buffer and
// never freed. Its contents and the two stamps are written as writer of the frame guard (by the
// acquisition thread at the stream's end, and by a start, with no capture running, to drop
// it); read by export_frame as reader of the guard. kept_sequence 0: nothing kept.
uint8_t* kept_frame = nullptr;
std::atomic<uint64_t> kept_sequence{0};
std::atomic<int64_t> kept_time_ns{0};

void release_ready_semaphores(void)
{
    platform_sem_release(image_ready_sem.load());
    platform_sem_release(temp_ready_sem.load());
}

int bytes_per_pixel(int format_code)
{
    return format_code == PIXEL_FORMAT_Y14 || format_code == PIXEL_FORMAT_YUV422 ? 2 : 3;
}

}  // namespace

void export_buffers_allocate(void)
{
    bool allocated = false;
    {
        std::lock_guard<std::mutex> hold(export_lock());
        if (export_buffer == nullptr) {
            export_buffer = static_cast<uint8_t*>(std::malloc(EXPORT_PICTURE_BYTES));
        }
        if (kept_frame == nullptr) {
            kept_frame = static_cast<uint8_t*>(std::malloc(2 * EXPORT_TEMP_BYTES));
        }
        allocated = export_buffer != nullptr;
    }
    // Said with the lock released: a blocked standard output must not hold up ExpData.
    if (!allocated) {
        out_printf("export buffers: cannot allocate %d bytes; ExpData will hand out nothing\n",
                   static_cast<int>(EXPORT_PICTURE_BYTES));
    }
}

bool export_buffers_ready(void)
{
    std::lock_guard<std::mutex> hold(export_lock());
    return export_buffer != nullptr;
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
    {
        std::lock_guard<std::mutex> hold(export_lock());
        uint8_t* work = export_buffer;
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

namespace {

// The published frame, whole, into the caller's buffers. Called under export_lock and as a
// reader of the frame guard, with the published halves loaded under it.
void copy_published_frame(const uint8_t* image_half, const uint16_t* temp_half, void* picture_out,
                          void* temp_out, void* raw_out)
{
    std::memcpy(temp_out, temp_half, EXPORT_TEMP_BYTES);
    if (raw_out != nullptr) {
        std::memcpy(raw_out, image_half, EXPORT_TEMP_BYTES);
        std::memcpy(static_cast<uint8_t*>(raw_out) + EXPORT_TEMP_BYTES, temp_half,
                    EXPORT_TEMP_BYTES);
    }
    // Palette mapping, the swap to blue, green, red and the right turn in one pass of the
    // image library, straight into the caller's buffer: the same bytes as the three calls
    // one after the other through three work pictures, at half the cost.
    image_res_t image_res;
    image_res.width = EXPORT_WIDTH;
    image_res.height = EXPORT_HEIGHT;
    y14_pseudocolor_mapping_bgr_rotate_right_90(
        reinterpret_cast<const uint16_t*>(image_half), image_res, pseudocolor_rgb_palette,
        reinterpret_cast<uint16_t*>(export_buffer), static_cast<uint8_t*>(picture_out));
}

} // namespace

void export_keep_last_frame(void)
{
    uint8_t* image_half = latest_image_frame.load();
    uint16_t* temp_half = latest_temp_frame.load();
    uint64_t sequence = latest_frame_sequence.load();
    if (kept_frame == nullptr || image_half == nullptr || temp_half == nullptr ||
        !latest_frame_exportable.load() || sequence == 0) {
        return;
    }
    std::memcpy(kept_frame, image_half, EXPORT_TEMP_BYTES);
    std::memcpy(kept_frame + EXPORT_TEMP_BYTES, temp_half, EXPORT_TEMP_BYTES);
    kept_sequence.store(sequence);
    kept_time_ns.store(latest_frame_time_ns.load());
}

void export_drop_kept_frame(void)
{
    frame_write_begin();
    kept_sequence.store(0);
    kept_time_ns.store(0);
    frame_write_end();
}

int export_frame(void* picture_out, void* temp_out, void* raw_out, uint64_t after_sequence,
                 export_stamp_t* stamp)
{
    if (picture_out == nullptr || temp_out == nullptr || stamp == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(export_lock());
    frame_read_begin();
    uint16_t* temp_half = latest_temp_frame.load();
    uint8_t* image_half = latest_image_frame.load();
    uint64_t sequence = latest_frame_sequence.load();
    int64_t time_ns = latest_frame_time_ns.load();
    bool exportable = latest_frame_exportable.load();
    if (image_half == nullptr && kept_sequence.load() != 0) {
        image_half = kept_frame;
        temp_half = reinterpret_cast<uint16_t*>(kept_frame + EXPORT_TEMP_BYTES);
        sequence = kept_sequence.load();
        time_ns = kept_time_ns.load();
        exportable = true;
    }
    int result = 0;
    if (export_buffer != nullptr && temp_half != nullptr && image_half != nullptr && exportable &&
        sequence != 0) {
        result = -1;
        if (sequence > after_sequence) {
            copy_published_frame(image_half, temp_half, picture_out, temp_out, raw_out);
            stamp->sequence = sequence;
            stamp->time_ns = time_ns;
            result = 1;
        }
    }
    frame_read_end();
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
    std::lock_guard<std::mutex> hold(export_lock());

    frame_read_begin();
    release_ready_semaphores();
    uint16_t* temp_half = latest_temp_frame.load();
    uint8_t* image_half = latest_image_frame.load();
    bool have_frame = export_buffer != nullptr && temp_half != nullptr && image_half != nullptr &&
                      latest_frame_exportable.load();
    if (have_frame) {
        copy_published_frame(image_half, temp_half, picture_out, temp_out, nullptr);
    }
    release_ready_semaphores();
    frame_read_end();
}
