// The acquisition thread and the frame handshake.
//
// DESIGN. Four semaphores, each counting 0..1, pass one frame at a time along the pipeline:
//   image_done_sem, temp_done_sem   released by the display / temperature thread after a pass,
//                                   waited on by this thread before it fetches the next frame;
//   image_ready_sem, temp_ready_sem released by this thread after each cut (and by ExpData),
//                                   waited on by the display / temperature thread.
// A release that finds a count at 1 is lost on purpose: a consumer never queues passes, it
// makes one pass over whatever was published last. The ready semaphores start at 0, the done
// semaphores at 1, so at most one frame is in flight and every regular pass follows a full cut.
//
// Readers the handshake does not order (ExpData, and the extra consumer passes its releases
// start) are held off a frame being rewritten by the frame guard: the cut is a writer, every
// read of a half is a reader.
//
// The end: after the frame budget or three failed fetches in a row this thread clears
// is_streaming, then releases both ready semaphores. A consumer waiting on its ready semaphore
// wakes for one last pass; one that is mid-pass finishes it; either then finds the flag clear and
// leaves, calling consumer_leave. Only when both have left, and the published pointers are null
// again (under the guard, so no ExpData still holds them), are the frame buffers released.
//
// Hosts of the host interface: each cut that fetched a new frame gives it the next number,
// published with the halves under the guard; the session is told after the guard is left, and
// wakes the hosts waiting for a frame. At the end the session learns why before the consumers
// are waited for, and the export keeps a copy of the last frame before the pointers go null, so
// that a host woken by the last cut still gets it.
#include "pipeline/stream_thread.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "capture/session.h"
#include "capture/stream.h"
#include "export/export.h"
#include "pipeline/frame_guard.h"
#include "platform/output.h"
#include "sdk/irparse.h"

std::atomic<uint8_t*> latest_image_frame{nullptr};
std::atomic<uint16_t*> latest_temp_frame{nullptr};
std::atomic<bool> latest_frame_exportable{false};
std::atomic<uint64_t> latest_frame_sequence{0};
std::atomic<int64_t> latest_frame_time_ns{0};
std::atomic<bool> stream_stop_requested{false};

namespace {

// The budget of the next stream: written by capture_main before it starts this thread (the
// thread's start orders it), read by this thread as it begins.
std::atomic<bool> budget_classic{true};
std::atomic<uint64_t> budget_frames{0};

// Counts of the running (or last) stream; written by this thread, read by quillet_status.
std::atomic<uint64_t> frames_cut{0};
std::atomic<uint64_t> fetches_failed{0};

int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The consumers still in their loops. Written by capture_main (consumers_expect, before the
// threads start) and by each consumer as it leaves; read by this thread before the release of
// the frame buffers. running is guarded by lock. Made once and never destroyed, like the frame
// guard: a host may end its process while the threads still run.
struct consumers_t {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
};

consumers_t& consumers()
{
    static consumers_t* state = new consumers_t;
    return *state;
}

const int frame_failure_limit = 3;

// The export hands out a 256 x 192 Y14 picture and a 256 x 192 temperature frame; a stream of
// any other shape is published for the consumers but not exported.
bool stream_is_exportable(const stream_frame_info_t* info)
{
    const frame_desc_t& image = info->image_desc;
    const frame_desc_t& temp = info->temp_desc;
    return image.width == 256 && image.height == 192 && image.input_format == 0 &&
           info->image_byte_size >= 256u * 192u * 2u && temp.width == 256 && temp.height == 192 &&
           info->temp_byte_size >= 256u * 192u * 2u;
}

}  // namespace

void stream_set_budget(bool classic, uint64_t frame_budget)
{
    budget_classic.store(classic);
    budget_frames.store(frame_budget);
    frames_cut.store(0);
    fetches_failed.store(0);
}

uint64_t stream_frames_cut(void)
{
    return frames_cut.load();
}

uint64_t stream_failed_fetches(void)
{
    return fetches_failed.load();
}

void consumers_expect(int count)
{
    consumers_t& c = consumers();
    std::lock_guard<std::mutex> hold(c.lock);
    c.running = count;
}

void consumer_leave(void)
{
    consumers_t& c = consumers();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        if (c.running > 0) {
            c.running--;
        }
    }
    c.changed.notify_all();
}

void consumers_wait_left(void)
{
    consumers_t& c = consumers();
    std::unique_lock<std::mutex> hold(c.lock);
    c.changed.wait(hold, [&c] { return c.running == 0; });
}

void* stream_thread(void* arg)
{
    if (arg == nullptr) {
        return nullptr;
    }
    stream_frame_info_t* info = static_cast<stream_frame_info_t*>(arg);
    int fps = info->camera_param.fps;
    out_printf("fps=%d\n", fps);

    // 100 x fps as a signed 32-bit budget; a rate so large that the product overflows is
    // held at the largest budget instead of wrapping.
    int64_t wide_budget = int64_t{100} * fps;
    int frame_budget = wide_budget > INT_MAX ? INT_MAX : static_cast<int>(wide_budget);
    // A host's budget counts frames cut; the classic one counts passes, failed fetches included.
    const bool classic = budget_classic.load();
    const uint64_t host_budget = budget_frames.load();
    bool exportable = stream_is_exportable(info);
    int frame_count = 0;
    int failure_count = 0;
    uint64_t sequence = 0;
    bool failed = false;
    bool budget_spent = false;

    while (true) {
        if (classic && frame_count > frame_budget) {
            budget_spent = true;
            break;
        }
        if (!is_streaming.load() || stream_stop_requested.load()) {
            break;
        }
        platform_sem_wait(image_done_sem.load());
        platform_sem_wait(temp_done_sem.load());

        int rst = uvc_frame_get(info->frame_buf);
        int64_t fetched_ns = steady_now_ns();
        failure_count = rst < 0 ? failure_count + 1 : 0;
        if (rst < 0) {
            fetches_failed.fetch_add(1);
        }
        if (rst < 0 && failure_count >= frame_failure_limit) {
            failed = true;
            break;
        }
        // A first or second failure in a row is still handed on: the consumers get whatever
        // the raw buffer holds (the previous frame), and the frame counts against the classic
        // budget. It keeps the previous frame's number: it is no new frame.
        bool cut = false;
        if (info->frame_buf != nullptr) {
            if (rst >= 0) {
                sequence++;
            }
            frame_write_begin();
            raw_data_cut(static_cast<const uint8_t*>(info->frame_buf), info->image_byte_size,
                         info->temp_byte_size, info->image_frame, info->temp_frame);
            latest_image_frame.store(info->image_frame);
            latest_temp_frame.store(reinterpret_cast<uint16_t*>(info->temp_frame));
            latest_frame_exportable.store(exportable);
            if (rst >= 0) {
                latest_frame_sequence.store(sequence);
                latest_frame_time_ns.store(fetched_ns);
                cut = true;
            }
            frame_write_end();
        }
        // Waiting hosts first: their wake-up does not queue behind the consumers' passes.
        if (cut) {
            frames_cut.store(sequence);
            session_frame_cut(sequence);
        }
        platform_sem_release(image_ready_sem.load());
        platform_sem_release(temp_ready_sem.load());

        frame_count++;
        if (classic ? frame_count == frame_budget : (host_budget != 0 && sequence >= host_budget)) {
            is_streaming.store(false);
            budget_spent = true;
            break;
        }
    }

    bool stopped = stream_stop_requested.load();
    is_streaming.store(false);
    // Waiting hosts learn of the end now, not once the buffers are given back.
    session_stream_ended(budget_spent ? SESSION_END_BUDGET
                         : failed     ? SESSION_END_FAILURES
                         : stopped    ? SESSION_END_STOPPED
                                      : SESSION_END_START_FAILED);
    platform_sem_release(image_ready_sem.load());
    platform_sem_release(temp_ready_sem.load());
    consumers_wait_left();

    frame_write_begin();
    export_keep_last_frame();
    latest_image_frame.store(nullptr);
    latest_temp_frame.store(nullptr);
    latest_frame_exportable.store(false);
    latest_frame_sequence.store(0);
    latest_frame_time_ns.store(0);
    frame_write_end();
    ir_camera_stream_off(info);

    if (failed) {
        out_printf("uvc_frame_get failed\n ");
    } else {
        out_printf("stream thread exit!!\n");
    }
    return nullptr;
}
