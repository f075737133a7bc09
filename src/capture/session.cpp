// The host interface: quillet_start, quillet_wait_frame, quillet_stop, quillet_status,
// quillet_error_text and quillet_list_devices, over the one capture a process runs at a time.
//
// DESIGN. The session record holds where the capture is (its phase), the thread that runs it and
// the number of the last frame cut; session.lock guards all of it, and session.changed wakes
// whoever waits on it: a start waiting for the stream, hosts waiting for a frame, stoppers
// waiting for another stopper's join.
//  - A start takes the session from idle or ended to starting, starts capture_main with the
//    options' copy in the record, and (unless it is Init's) waits until capture_main reports the
//    stream running or the start failed. Only one capture thread exists at a time: a start or
//    listing that finds an ended capture still leaving joins it first.
//  - The acquisition thread reports each cut after it has left the frame guard, and the end of
//    the stream before it gives the buffers back, so a waiting host wakes at once; it copies the
//    frame itself through the export, which reads the frame's number under the guard with the
//    frame, so a number always belongs to the picture it came with.
//  - A stop sets stream_stop_requested (under the lock, so no waiter misses it), and joins the
//    capture thread with the lock released; one stopper joins, the others wait for it. The join
//    returns once capture_main has joined its own threads and given back every buffer. Init's
//    capture thread is detached, as a classic host never stops it: a stopper waits instead for
//    capture_main to report that it has left.
//  - After the end the last frame stays for hosts that have not had it (the export keeps a copy),
//    until the next start.
// Nothing is printed here, and nothing while the lock is held.
#include "capture/session.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include <pthread.h>

#include "capture/camera_open.h"
#include "capture/capture.h"
#include "export/export.h"
#include "pipeline/stream_thread.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "quillet.h"
#include "sdk/iruvc.h"

namespace {

enum phase_t {
    PHASE_NEVER,     // no capture was started in this process
    PHASE_STARTING,  // capture_main opens the camera
    PHASE_STREAMING, // the stream runs
    PHASE_ENDED      // the stream ended, was stopped, or never started (its thread may still leave)
};

// Every member is guarded by lock. Made once and never destroyed: a host may end its process
// while a capture runs, and its threads still report here.
struct session_t {
    std::mutex lock;
    std::condition_variable changed;
    phase_t phase = PHASE_NEVER;
    bool streamed = false;     // the capture of this start reached the stream
    uint64_t cut_sequence = 0; // the number of the last frame cut since this start
    int end_reason = SESSION_END_NONE;
    int start_error = 0;
    bool has_thread = false; // a capture thread not joined yet
    bool joining = false;    // a caller is joining it now
    bool detached = false;   // Init's: detached, its end reported by session_capture_left
    pthread_t thread{};
    bool listing = false;    // quillet_list_devices has the camera library
    capture_config_t config; // read by the capture thread; rewritten only with no thread
};

session_t& session()
{
    static session_t* s = new session_t;
    return *s;
}

// Joins the capture thread, or waits for the caller that does; the lock is released meanwhile.
// Init's capture thread is detached (nobody may be left to join it): for it, the wait ends when
// capture_main reports that it has left (session_capture_left).
void join_capture_locked(session_t& s, std::unique_lock<std::mutex>& hold)
{
    while (s.has_thread) {
        if (s.detached) {
            s.changed.wait(hold, [] { return capture_state() == CAPTURE_FINISHED; });
            s.has_thread = false;
            s.changed.notify_all();
            continue;
        }
        if (s.joining) {
            s.changed.wait(hold);
            continue;
        }
        s.joining = true;
        pthread_t thread = s.thread;
        hold.unlock();
        pthread_join(thread, nullptr);
        hold.lock();
        s.joining = false;
        s.has_thread = false;
        s.changed.notify_all();
    }
}

// Makes way for a new user of the camera library: false while a capture runs (or Init's ended
// capture still waits for its character); otherwise joins an ended capture's thread and true.
bool make_way_locked(session_t& s, std::unique_lock<std::mutex>& hold)
{
    while (true) {
        if (s.listing || s.phase == PHASE_STARTING || s.phase == PHASE_STREAMING) {
            return false;
        }
        if (!s.has_thread) {
            return true;
        }
        if (s.config.classic && capture_state() != CAPTURE_FINISHED) {
            return false;
        }
        join_capture_locked(s, hold);
    }
}

int start_capture(const capture_config_t& config, bool wait_for_stream)
{
    session_t& s = session();
    std::unique_lock<std::mutex> hold(s.lock);
    if (!make_way_locked(s, hold)) {
        return QUILLET_E_BUSY;
    }
    s.config = config;
    s.phase = PHASE_STARTING;
    s.streamed = false;
    s.cut_sequence = 0;
    s.end_reason = SESSION_END_NONE;
    s.start_error = 0;
    stream_stop_requested.store(false);
    export_drop_kept_frame();
    out_set_enabled(config.print);
    capture_state_starting();
    if (platform_thread_start(&s.thread, capture_main, &s.config) != 0) {
        s.phase = PHASE_ENDED;
        s.end_reason = SESSION_END_START_FAILED;
        return QUILLET_E_CAMERA;
    }
    s.has_thread = true;
    s.detached = config.classic;
    if (s.detached) {
        // A classic host never stops capture, so nothing would join the thread.
        pthread_detach(s.thread);
    }
    if (!wait_for_stream) {
        return QUILLET_OK;
    }
    s.changed.wait(hold, [&s] { return s.phase != PHASE_STARTING; });
    if (s.streamed) {
        return QUILLET_OK;
    }
    // The thread of a failed start leaves at once; it is joined here, so nothing is left behind.
    int reason = s.end_reason;
    join_capture_locked(s, hold);
    return reason == SESSION_END_STOPPED ? QUILLET_E_ENDED : QUILLET_E_CAMERA;
}

// Whether the host's size is one this library knows for the record.
bool frame_size_known(uint32_t size)
{
    return size == sizeof(quillet_frame_t) || size == offsetof(quillet_frame_t, raw);
}

void copy_name(char* out, const char* name)
{
    std::memset(out, 0, QUILLET_NAME_BYTES);
    if (name != nullptr) {
        std::strncpy(out, name, QUILLET_NAME_BYTES - 1);
    }
}

// The devices of the camera library, with their modes, into the host's records; the count, or
// the library's negative code. The library is initialised and released around it.
int list_into(quillet_device_t* devices, int capacity, const char* camera)
{
    int rc = uvc_camera_init_camera(camera);
    if (rc < 0) {
        uvc_camera_release();
        return rc;
    }
    static_assert(IRUVC_MAX_STREAM_MODES == QUILLET_MAX_MODES, "a device record holds every mode");
    dev_cfg_t listed[IRUVC_MAX_DEVICES];
    std::memset(listed, 0, sizeof listed);
    int count = uvc_camera_list(listed);
    if (count < 0) {
        uvc_camera_release();
        return count;
    }
    if (count > IRUVC_MAX_DEVICES) {
        count = IRUVC_MAX_DEVICES;
    }
    int vid = 0, pid = 0, mode_index = 0;
    product_type_device(CAPTURE_PRODUCT_TYPE, &vid, &pid, &mode_index);
    bool opener_found = false;
    for (int i = 0; i < count && i < capacity; i++) {
        quillet_device_t& d = devices[i];
        std::memset(&d, 0, sizeof d);
        d.size = sizeof d;
        d.vendor_id = static_cast<uint16_t>(listed[i].vid);
        d.product_id = static_cast<uint16_t>(listed[i].pid);
        copy_name(d.name, listed[i].name);
        camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES];
        std::memset(modes, 0, sizeof modes);
        int got = uvc_camera_info_get(listed[i], modes);
        d.mode_count = got < 0 ? got : (got > QUILLET_MAX_MODES ? QUILLET_MAX_MODES : got);
        for (int m = 0; m < d.mode_count; m++) {
            d.modes[m].width = modes[m].width;
            d.modes[m].height = modes[m].height;
            d.modes[m].fps = modes[m].fps[0];
        }
        // Capture opens the first device with its ids, and only if it reports the mode.
        if (!opener_found && listed[i].vid == vid && listed[i].pid == pid) {
            opener_found = true;
            d.capture_opens = d.mode_count > mode_index ? 1 : 0;
        }
    }
    // The names belong to the library until here; the records hold copies.
    uvc_camera_release();
    return count;
}

} // namespace

void session_start_classic(void)
{
    // A second Init in the same process starts nothing, whatever became of the first.
    static std::atomic<bool> init_called{false};
    if (init_called.exchange(true)) {
        return;
    }
    capture_config_t config;
    start_capture(config, false);
}

void session_streaming(void)
{
    session_t& s = session();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.phase = PHASE_STREAMING;
        s.streamed = true;
    }
    s.changed.notify_all();
}

void session_start_failed(int code)
{
    session_t& s = session();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.phase = PHASE_ENDED;
        s.end_reason = SESSION_END_START_FAILED;
        s.start_error = code;
    }
    s.changed.notify_all();
}

void session_frame_cut(uint64_t sequence)
{
    session_t& s = session();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.cut_sequence = sequence;
    }
    s.changed.notify_all();
}

void session_stream_ended(int reason)
{
    session_t& s = session();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.phase = PHASE_ENDED;
        s.end_reason = reason;
    }
    s.changed.notify_all();
}

void session_capture_left(void)
{
    session_t& s = session();
    {
        // Under the lock, so that a stopper that has just looked at the state does not miss it.
        std::lock_guard<std::mutex> hold(s.lock);
    }
    s.changed.notify_all();
}

bool session_stop_requested(void)
{
    return stream_stop_requested.load();
}

QUILLET_EXPORT int quillet_start(const quillet_options_t* options)
{
    capture_config_t config;
    config.classic = false;
    config.console = false;
    config.print = false;
    config.version_file = false;
    if (options != nullptr) {
        if (options->size != sizeof(quillet_options_t)) {
            return QUILLET_E_ARGUMENT;
        }
        const uint32_t known = QUILLET_CONSOLE | QUILLET_PRINT | QUILLET_VERSION_FILE;
        if ((options->flags & ~known) != 0) {
            return QUILLET_E_ARGUMENT;
        }
        if (options->camera != nullptr) {
            config.camera_given = true;
            config.camera = options->camera;
        }
        config.frame_budget = options->frame_budget;
        config.console = (options->flags & QUILLET_CONSOLE) != 0;
        config.print = (options->flags & QUILLET_PRINT) != 0;
        config.version_file = (options->flags & QUILLET_VERSION_FILE) != 0;
    }
    return start_capture(config, true);
}

QUILLET_EXPORT int quillet_wait_frame(quillet_frame_t* frame, uint64_t after_sequence,
                                      int32_t timeout_ms)
{
    if (frame == nullptr || !frame_size_known(frame->size) || frame->bgr_image == nullptr ||
        frame->temperature == nullptr || timeout_ms < -1) {
        return QUILLET_E_ARGUMENT;
    }
    void* raw = frame->size == sizeof(quillet_frame_t) ? frame->raw : nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    session_t& s = session();
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.phase == PHASE_NEVER) {
        return QUILLET_E_NOT_STARTED;
    }
    auto ready = [&s, after_sequence] {
        return s.cut_sequence > after_sequence || s.phase == PHASE_ENDED ||
               stream_stop_requested.load();
    };
    while (true) {
        if (timeout_ms < 0) {
            s.changed.wait(hold, ready);
        } else if (!s.changed.wait_until(hold, deadline, ready)) {
            return QUILLET_E_TIMEOUT;
        }
        bool ending = s.phase == PHASE_ENDED || stream_stop_requested.load();
        hold.unlock();
        export_stamp_t stamp = {0, 0};
        int got = export_frame(frame->bgr_image, frame->temperature, raw, after_sequence, &stamp);
        if (got > 0) {
            frame->sequence = stamp.sequence;
            frame->timestamp_ns = stamp.time_ns;
            return QUILLET_OK;
        }
        if (ending) {
            return QUILLET_E_ENDED;
        }
        // The stream ended between the wake-up and the copy: the next turn sees it.
        hold.lock();
    }
}

QUILLET_EXPORT int quillet_stop(void)
{
    session_t& s = session();
    std::unique_lock<std::mutex> hold(s.lock);
    if (!s.has_thread) {
        return QUILLET_OK;
    }
    stream_stop_requested.store(true);
    s.changed.notify_all();
    // Cuts short a wait for input (the console's, or Init's at the end); a capture that reads
    // no input is left without one, and the host's process without the wake-up's pipe.
    if (s.config.classic || s.config.console) {
        platform_stdin_wake();
    }
    join_capture_locked(s, hold);
    return QUILLET_OK;
}

QUILLET_EXPORT int quillet_status(quillet_status_t* status)
{
    if (status == nullptr || status->size != sizeof(quillet_status_t)) {
        return QUILLET_E_ARGUMENT;
    }
    session_t& s = session();
    std::lock_guard<std::mutex> hold(s.lock);
    status->running = s.phase == PHASE_STREAMING ? 1 : 0;
    status->frames = s.phase == PHASE_NEVER ? 0 : stream_frames_cut();
    status->failed_fetches = s.phase == PHASE_NEVER ? 0 : stream_failed_fetches();
    status->end_reason = s.end_reason;
    status->start_error = s.start_error;
    return QUILLET_OK;
}

QUILLET_EXPORT const char* quillet_error_text(int code)
{
    switch (code) {
    case QUILLET_OK:
        return "success";
    case QUILLET_E_TIMEOUT:
        return "no new frame within the time-out";
    case QUILLET_E_ENDED:
        return "capture has ended";
    case QUILLET_E_NOT_STARTED:
        return "capture was never started";
    case QUILLET_E_BUSY:
        return "a capture runs, or the camera library is in use";
    case QUILLET_E_ARGUMENT:
        return "bad argument (a null pointer, a wrong record size, an unknown flag or value)";
    case QUILLET_E_CAMERA:
        return "the camera could not be found, opened or started";
    default:
        return "unknown result code";
    }
}

QUILLET_EXPORT int quillet_list_devices(quillet_device_t* devices, int capacity, const char* camera)
{
    if (capacity < 0 ||
        (capacity > 0 && (devices == nullptr || devices[0].size != sizeof(quillet_device_t)))) {
        return QUILLET_E_ARGUMENT;
    }
    session_t& s = session();
    {
        std::unique_lock<std::mutex> hold(s.lock);
        if (!make_way_locked(s, hold)) {
            return QUILLET_E_BUSY;
        }
        s.listing = true;
    }
    int count = list_into(devices, capacity, camera);
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.listing = false;
    }
    s.changed.notify_all();
    return count < 0 ? QUILLET_E_CAMERA : count;
}
