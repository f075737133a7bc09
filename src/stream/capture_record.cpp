/*
 * Makes and frees capture records and carries the reports of a capture's threads to whoever waits
 * on them. Each report changes its fields under the record's lock and notifies after letting go of
 * it, so a woken waiter finds the new values and need not block on the reporter. The consumer
 * count works the same way on a lock and condition of its own, apart from the session's.
 */
#include "stream/capture_record.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "stream/frame_guard.h"

namespace {

// Both halves of a 256 x 192 frame.
const size_t kept_frame_bytes = 2u * 256u * 192u * 2u;

} // namespace

capture_t* capture_default(void)
{
    static capture_t* c = new capture_t;
    return c;
}

capture_t* capture_record_new(void)
{
    capture_t* c = new capture_t;
    c->config.handle = true;
    return c;
}

void capture_record_free(capture_t* c)
{
    // Comparing with capture_default() makes the default record if there was none yet.
    if (c == nullptr || c == capture_default()) {
        return;
    }
    std::free(c->kept_frame);
    std::free(c->export_buffer);
    std::free(c->export_picture);
    std::free(c->export_celsius);
    // The state's type is incomplete here, so only the function stored beside it can free it.
    measurement_state_t* m = c->measurement.exchange(nullptr);
    if (m != nullptr && c->measurement_free != nullptr) {
        c->measurement_free(m);
    }
    delete c;
}

bool capture_record_buffers(capture_t* c)
{
    if (c->kept_frame == nullptr) {
        c->kept_frame = static_cast<uint8_t*>(std::malloc(kept_frame_bytes));
    }
    return c->kept_frame != nullptr;
}

void capture_report_streaming(capture_t* c)
{
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->phase = PHASE_STREAMING;
        // Stays true once the phase is PHASE_ENDED, which tells a stream that ran from a start
        // that failed.
        c->streamed = true;
    }
    c->changed.notify_all();
}

void capture_report_start_failed(capture_t* c, int code)
{
    {
        // One hold for all three fields: whoever sees PHASE_ENDED also reads the reason and code
        // that belong to it.
        std::lock_guard<std::mutex> hold(c->lock);
        c->phase = PHASE_ENDED;
        c->end_reason = CAPTURE_END_START_FAILED;
        c->start_error = code;
    }
    c->changed.notify_all();
}

bool capture_wait_stop(capture_t* c, int64_t ms)
{
    std::unique_lock<std::mutex> hold(c->lock);
    // The condition is tested before the first sleep, so a stop already requested returns true at
    // once; at the timeout the result is the condition's last value.
    return c->changed.wait_for(hold, std::chrono::milliseconds(ms),
                               [c] { return c->stream_stop_requested.load() || c->closing; });
}

void capture_report_cut(capture_t* c, uint64_t sequence)
{
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->cut_sequence = sequence;
    }
    c->changed.notify_all();
}

void capture_report_ended(capture_t* c, int reason)
{
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->phase = PHASE_ENDED;
        c->end_reason = reason;
    }
    c->changed.notify_all();
}

void capture_report_left(capture_t* c)
{
    {
        // Under the lock, so that a stopper that has just looked does not miss it.
        std::lock_guard<std::mutex> hold(c->lock);
        c->left = true;
    }
    c->changed.notify_all();
}

void capture_keep_last_frame(capture_t* c)
{
    uint8_t* image_half = c->latest_image_frame.load();
    uint16_t* temp_half = c->latest_temp_frame.load();
    uint64_t sequence = c->latest_frame_sequence.load();
    // Returning here leaves an earlier copy and its number as they were.
    if (c->kept_frame == nullptr || image_half == nullptr || temp_half == nullptr ||
        !c->latest_frame_exportable.load() || sequence == 0) {
        return;
    }
    std::memcpy(c->kept_frame, image_half, kept_frame_bytes / 2);
    // kept_frame counts in bytes, so the temperatures start at 256 x 192 x 2 = 98304, right behind
    // the picture.
    std::memcpy(c->kept_frame + kept_frame_bytes / 2, temp_half, kept_frame_bytes / 2);
    c->kept_sequence.store(sequence);
    c->kept_time_ns.store(c->latest_frame_time_ns.load());
}

void consumers_expect(capture_t* c, int count)
{
    // Must come before the first consumer can leave: a leave at count 0 is dropped, and a count of
    // 2 set afterwards would reach only 1, leaving consumers_wait_left blocked.
    std::lock_guard<std::mutex> hold(c->consumers_lock);
    c->consumers_running = count;
}

void consumer_leave(capture_t* c)
{
    {
        std::lock_guard<std::mutex> hold(c->consumers_lock);
        if (c->consumers_running > 0) {
            c->consumers_running--;
        }
    }
    c->consumers_changed.notify_all();
}

void consumers_wait_left(capture_t* c)
{
    std::unique_lock<std::mutex> hold(c->consumers_lock);
    c->consumers_changed.wait(hold, [c] { return c->consumers_running == 0; });
}
