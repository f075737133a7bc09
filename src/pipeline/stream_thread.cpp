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
// A camera opened with QUILLET_RECONNECT does not end at a loss (the device gone, or three failed
// fetches in a row): this thread closes the device and, still holding both done counts, waits for
// it with a growing pause (wait_for_device), then fetches again. The consumers rest on their
// ready semaphores meanwhile and the last frame stays published; a stop ends the wait at once.
//
// Hosts of the host interface: each cut that fetched a new frame gives it the next number,
// published with the halves under the guard; the capture record is told after the guard is left
// (capture_report_cut), which wakes the hosts waiting for a frame. At the end the record learns
// why before the consumers are waited for, and keeps a copy of the last frame before the pointers
// go null, so that a host woken by the last cut still gets it. Everything this thread touches is
// the capture record it was given: two cameras' threads share nothing.
#include "pipeline/stream_thread.h"

#include <chrono>
#include <climits>
#include <cstdint>

#include "pipeline/export_picture.h"
#include "platform/output.h"
#include "sdk/irparse.h"
#include "stream/camera_link.h"
#include "stream/capture_record.h"
#include "stream/frame_guard.h"
#include "stream/stream.h"
#include "temperature/measurement_frame.h"
#include "temperature/recorded_settings.h"

namespace {

int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const int frame_failure_limit = 3;

// A lost device is looked for again after this long, doubled at each miss up to the most.
const int64_t reconnect_first_ms = 500;
const int64_t reconnect_most_ms = 5000;

// Whether a fetch result means the device is gone: the backend says so, or the failures in a
// row have reached the limit. A source that ran out (a recording's end) is an end, never a loss.
bool device_lost(int rst, int failures_in_row)
{
    if (rst == IRUVC_ERR_ENDED) {
        return false;
    }
    return rst == IRUVC_ERR_NO_DEVICE || (rst < 0 && failures_in_row >= frame_failure_limit);
}

// A reconnecting camera's wait for its device, on the acquisition thread, which holds both done
// counts meanwhile (the consumers rest on their ready semaphores, the last frame stays published,
// hosts' waits time out). The device is closed at once, so that the system may give it back, and
// looked for with a growing pause until it streams again (true) or the capture is stopped (false).
bool wait_for_device(capture_t* c)
{
    c->connected.store(false);
    c->lost_ns.store(steady_now_ns());
    camera_link_close(c);
    int64_t pause_ms = reconnect_first_ms;
    while (true) {
        if (capture_wait_stop(c, pause_ms)) {
            return false;
        }
        if (camera_link_reconnect(c) >= 0) {
            c->reconnects.fetch_add(1);
            c->connected.store(true);
            return true;
        }
        pause_ms = pause_ms * 2 > reconnect_most_ms ? reconnect_most_ms : pause_ms * 2;
    }
}

}  // namespace

void stream_set_budget(capture_t* c, bool classic, uint64_t frame_budget)
{
    c->budget_classic = classic;
    c->budget_frames = frame_budget;
    c->frames_cut.store(0);
    c->fetches_failed.store(0);
    c->connected.store(true);
    c->reconnects.store(0);
    c->lost_ns.store(0);
}

void* stream_thread(void* arg)
{
    if (arg == nullptr) {
        return nullptr;
    }
    capture_t* c = static_cast<capture_t*>(arg);
    out_thread_quiet(c->config.handle);
    stream_frame_info_t* info = &c->stream_frame_info;
    int fps = info->camera_param.fps;
    out_printf("fps=%d\n", fps);

    // 100 x fps as a signed 32-bit budget; a rate so large that the product overflows is
    // held at the largest budget instead of wrapping.
    int64_t wide_budget = int64_t{100} * fps;
    int frame_budget = wide_budget > INT_MAX ? INT_MAX : static_cast<int>(wide_budget);
    // A host's budget counts frames cut; the classic one counts passes, failed fetches included.
    const bool classic = c->budget_classic;
    const uint64_t host_budget = c->budget_frames;
    bool exportable = stream_is_exportable(info);
    int frame_count = 0;
    int failure_count = 0;
    uint64_t sequence = 0;
    bool failed = false;
    bool source_ended = false;
    bool budget_spent = false;
    bool stopped_while_lost = false;

    while (true) {
        if (classic && frame_count > frame_budget) {
            budget_spent = true;
            break;
        }
        if (!c->is_streaming.load() || c->stream_stop_requested.load()) {
            break;
        }
        platform_sem_wait(c->image_done_sem.load());
        platform_sem_wait(c->temp_done_sem.load());

        int rst = camera_link_frame_get(c, info->frame_buf);
        int64_t fetched_ns = steady_now_ns();
        if (rst >= 0) {
            recorded_settings_fetched(c); // a recording's settings change at this frame
        }
        failure_count = rst < 0 ? failure_count + 1 : 0;
        if (rst < 0) {
            c->fetches_failed.fetch_add(1);
        }
        // A reconnecting camera outlives its device: the fetch is made again once it is back,
        // and the sequence goes on from where it was.
        while (c->config.reconnect && device_lost(rst, failure_count)) {
            if (!wait_for_device(c)) {
                stopped_while_lost = true;
                break;
            }
            rst = camera_link_frame_get(c, info->frame_buf);
            fetched_ns = steady_now_ns();
            failure_count = rst < 0 ? 1 : 0;
            if (rst < 0) {
                c->fetches_failed.fetch_add(1);
            }
        }
        if (stopped_while_lost) {
            break;
        }
        // A source that has run out (a recording played to its end) ends a host's capture at
        // once, as a normal end; Init's capture keeps its old course of three failed fetches.
        if (rst == IRUVC_ERR_ENDED && !classic) {
            source_ended = true;
            break;
        }
        if (rst < 0 && failure_count >= frame_failure_limit) {
            failed = true;
            source_ended = rst == IRUVC_ERR_ENDED;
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
            frame_write_begin(c);
            raw_data_cut(static_cast<const uint8_t*>(info->frame_buf), info->image_byte_size,
                         info->temp_byte_size, info->image_frame, info->temp_frame);
            c->latest_image_frame.store(info->image_frame);
            c->latest_temp_frame.store(reinterpret_cast<uint16_t*>(info->temp_frame));
            c->latest_frame_exportable.store(exportable);
            c->cut_generation.fetch_add(1);
            if (rst >= 0) {
                c->latest_frame_sequence.store(sequence);
                c->latest_frame_time_ns.store(fetched_ns);
                cut = true;
                if (exportable) {
                    // The regions of this frame, and their alarms, with the settings in force
                    // for this cut: a host gets them with the frame they belong to.
                    measurement_frame_cut(c, reinterpret_cast<const uint16_t*>(info->temp_frame));
                }
            }
            frame_write_end(c);
        }
        // Waiting hosts first: their wake-up does not queue behind the consumers' passes.
        if (cut) {
            c->frames_cut.store(sequence);
            capture_report_cut(c, sequence);
            // While the woken hosts get going, their picture is made.
            export_picture_ahead(c);
        }
        platform_sem_release(c->image_ready_sem.load());
        platform_sem_release(c->temp_ready_sem.load());

        frame_count++;
        if (classic ? frame_count == frame_budget : (host_budget != 0 && sequence >= host_budget)) {
            c->is_streaming.store(false);
            budget_spent = true;
            break;
        }
    }

    bool stopped = c->stream_stop_requested.load() || stopped_while_lost;
    c->is_streaming.store(false);
    // Waiting hosts learn of the end now, not once the buffers are given back.
    capture_report_ended(c, budget_spent   ? CAPTURE_END_BUDGET
                            : source_ended ? CAPTURE_END_SOURCE_ENDED
                            : failed       ? CAPTURE_END_FAILURES
                            : stopped      ? CAPTURE_END_STOPPED
                                           : CAPTURE_END_START_FAILED);
    platform_sem_release(c->image_ready_sem.load());
    platform_sem_release(c->temp_ready_sem.load());
    consumers_wait_left(c);

    frame_write_begin(c);
    capture_keep_last_frame(c);
    measurement_frame_keep(c);
    c->latest_image_frame.store(nullptr);
    c->latest_temp_frame.store(nullptr);
    c->latest_frame_exportable.store(false);
    c->latest_frame_sequence.store(0);
    c->latest_frame_time_ns.store(0);
    frame_write_end(c);
    ir_camera_stream_off(c, info);

    if (failed) {
        out_printf("uvc_frame_get failed\n ");
    } else {
        out_printf("stream thread exit!!\n");
    }
    return nullptr;
}
