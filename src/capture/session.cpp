// The host interface: quillet_start, quillet_wait_frame, quillet_stop, quillet_status,
// quillet_error_text and quillet_list_devices over the default camera; quillet_open and the
// quillet_camera_* calls over cameras of their own; the measurement settings of both.
//
// DESIGN. Each capture is one record (stream/capture_record.h); its lock guards the phase, the
// thread and the number of the last frame cut, and its condition wakes whoever waits on it: a
// start waiting for the stream, hosts waiting for a frame, stoppers waiting for another
// stopper's join, a close waiting for the calls still inside.
//  - A start takes the record from idle or ended to starting, starts capture_main with the record
//    as its argument, and (unless it is Init's) waits until capture_main reports the stream running
//    or the start failed. Only one capture thread exists per record: a start that finds an ended
//    capture still leaving joins it first.
//  - The acquisition thread reports each cut after it has left the frame guard, and the end of
//    the stream before it gives the buffers back, so a waiting host wakes at once; it copies the
//    frame itself through the export, which reads the frame's number under the guard with the
//    frame, so a number always belongs to the picture it came with. A wait that found no frame to
//    copy waits for the next cut, never for the same one again: it cannot spin.
//  - A stop sets stream_stop_requested (under the lock, so no waiter misses it), and joins the
//    capture thread with the lock released; one stopper joins, the others wait for it. The join
//    returns once capture_main has joined its own threads and given back every buffer. Init's
//    capture thread is detached, as a classic host never stops it: a stopper waits instead for
//    capture_main to report that it has left.
//  - After the end the last frame stays for hosts that have not had it (the record keeps a copy),
//    until the next start.
// Nothing is printed here while a lock is held.
#include "capture/session.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

#include "capture/camera_open.h"
#include "capture/capture.h"
#include "export/export.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "quillet.h"
#include "sdk/iruvc.h"
#include "stream/capture_record.h"
#include "temperature/measurement_frame.h"
#include "temperature/measurement_settings.h"

struct quillet_camera {
    capture_t* capture;
};

namespace {

// Joins the capture thread, or waits for the caller that does; the lock is released meanwhile.
// Init's capture thread is detached (nobody may be left to join it): for it, the wait ends when
// capture_main reports that it has left.
void join_capture_locked(capture_t* c, std::unique_lock<std::mutex>& hold)
{
    while (c->has_thread) {
        if (c->detached) {
            c->changed.wait(hold, [c] { return c->left; });
            c->has_thread = false;
            c->changed.notify_all();
            continue;
        }
        if (c->joining) {
            c->changed.wait(hold);
            continue;
        }
        c->joining = true;
        pthread_t thread = c->thread;
        hold.unlock();
        pthread_join(thread, nullptr);
        hold.lock();
        c->joining = false;
        c->has_thread = false;
        c->changed.notify_all();
    }
}

// Makes way for a new start: false while a capture runs (or Init's ended capture still waits for
// its character); otherwise joins an ended capture's thread and true.
bool make_way_locked(capture_t* c, std::unique_lock<std::mutex>& hold)
{
    while (true) {
        if (c->phase == PHASE_STARTING || c->phase == PHASE_STREAMING) {
            return false;
        }
        if (!c->has_thread) {
            return true;
        }
        if (c->config.classic && !c->left) {
            return false;
        }
        join_capture_locked(c, hold);
    }
}

int start_capture(capture_t* c, const capture_config_t& config, bool wait_for_stream)
{
    std::unique_lock<std::mutex> hold(c->lock);
    if (!make_way_locked(c, hold)) {
        return QUILLET_E_BUSY;
    }
    c->config = config;
    c->phase = PHASE_STARTING;
    c->streamed = false;
    c->left = false;
    c->cut_sequence = 0;
    c->end_reason = CAPTURE_END_NONE;
    c->start_error = 0;
    c->stream_stop_requested.store(false);
    export_drop_kept_frame(c);
    if (!config.handle) {
        out_set_enabled(config.print);
    }
    if (platform_thread_start(&c->thread, capture_main, c) != 0) {
        c->phase = PHASE_ENDED;
        c->left = true;
        c->end_reason = CAPTURE_END_START_FAILED;
        return QUILLET_E_CAMERA;
    }
    c->has_thread = true;
    c->detached = config.classic;
    if (c->detached) {
        // A classic host never stops capture, so nothing would join the thread.
        pthread_detach(c->thread);
    }
    if (!wait_for_stream) {
        return QUILLET_OK;
    }
    c->changed.wait(hold, [c] { return c->phase != PHASE_STARTING; });
    if (c->streamed) {
        return QUILLET_OK;
    }
    // The thread of a failed start leaves at once; it is joined here, so nothing is left behind.
    int reason = c->end_reason;
    int code = c->start_error;
    join_capture_locked(c, hold);
    if (reason == CAPTURE_END_STOPPED) {
        return QUILLET_E_ENDED;
    }
    // A camera of quillet_open whose device another camera of this process has open is busy;
    // the default camera keeps its one answer for every failed start.
    return config.handle && code == IRUVC_ERR_BUSY ? QUILLET_E_BUSY : QUILLET_E_CAMERA;
}

// Whether the host's size is one this library knows for the record.
bool frame_size_known(uint32_t size)
{
    return size == sizeof(quillet_frame_t) || size == offsetof(quillet_frame_t, raw) ||
           size == offsetof(quillet_frame_t, celsius) ||
           size == offsetof(quillet_frame_t, region_changes);
}

// Reads the options into a config of the host interface; false for a wrong size or flag.
bool config_of(const quillet_options_t* options, uint32_t known_flags, capture_config_t* config)
{
    config->classic = false;
    config->console = false;
    config->print = false;
    config->version_file = false;
    if (options == nullptr) {
        return true;
    }
    if ((options->size != sizeof(quillet_options_t) && options->size != QUILLET_OPTIONS_SIZE_V1) ||
        (options->flags & ~known_flags) != 0) {
        return false;
    }
    if (options->camera != nullptr) {
        config->camera_given = true;
        config->camera = options->camera;
    }
    config->frame_budget = options->frame_budget;
    config->console = (options->flags & QUILLET_CONSOLE) != 0;
    config->print = (options->flags & QUILLET_PRINT) != 0;
    config->version_file = (options->flags & QUILLET_VERSION_FILE) != 0;
    config->reconnect = (options->flags & QUILLET_RECONNECT) != 0;
    return true;
}

int wait_frame_on(capture_t* c, quillet_frame_t* frame, uint64_t after_sequence, int32_t timeout_ms)
{
    if (frame == nullptr || !frame_size_known(frame->size) || frame->bgr_image == nullptr ||
        frame->temperature == nullptr || timeout_ms < -1) {
        return QUILLET_E_ARGUMENT;
    }
    export_request_t request = {};
    request.picture = frame->bgr_image;
    request.temperature = frame->temperature;
    if (frame->size >= offsetof(quillet_frame_t, celsius)) {
        request.raw = frame->raw;
    }
    if (frame->size >= offsetof(quillet_frame_t, region_changes)) {
        if (frame->region_capacity < 0 ||
            (frame->region_capacity > 0 && frame->regions == nullptr)) {
            return QUILLET_E_ARGUMENT;
        }
        request.celsius = frame->celsius;
        request.regions = frame->regions;
        request.region_capacity = frame->region_capacity;
        request.region_result_size = frame->size == sizeof(quillet_frame_t)
                                         ? sizeof(quillet_region_result_t)
                                         : QUILLET_REGION_RESULT_SIZE_V1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> hold(c->lock);
    if (c->phase == PHASE_NEVER) {
        return QUILLET_E_NOT_STARTED;
    }
    // The cut this caller has looked at: a wait that found nothing to copy waits for a later one.
    uint64_t seen = after_sequence;
    while (true) {
        auto ready = [c, &seen] {
            return c->cut_sequence > seen || c->phase == PHASE_ENDED ||
                   c->stream_stop_requested.load() || c->closing;
        };
        c->hosts_waiting.fetch_add(1);
        bool woken = true;
        if (timeout_ms < 0) {
            c->changed.wait(hold, ready);
        } else {
            woken = c->changed.wait_until(hold, deadline, ready);
        }
        c->hosts_waiting.fetch_sub(1);
        if (!woken) {
            return QUILLET_E_TIMEOUT;
        }
        if (c->closing) {
            return QUILLET_E_ENDED;
        }
        bool ending = c->phase == PHASE_ENDED || c->stream_stop_requested.load();
        if (c->cut_sequence > seen) {
            seen = c->cut_sequence;
        }
        hold.unlock();
        export_stamp_t stamp = {0, 0, 0};
        int got = export_frame(c, &request, after_sequence, &stamp);
        if (got > 0) {
            frame->sequence = stamp.sequence;
            frame->timestamp_ns = stamp.time_ns;
            if (frame->size >= offsetof(quillet_frame_t, region_changes)) {
                frame->region_count = stamp.region_count;
            }
            if (frame->size == sizeof(quillet_frame_t)) {
                int changes = 0;
                for (int i = 0; i < stamp.region_count && i < frame->region_capacity; i++) {
                    changes += frame->regions[i].changed_sequence == stamp.sequence ? 1 : 0;
                }
                frame->region_changes = changes;
            }
            return QUILLET_OK;
        }
        if (ending) {
            return QUILLET_E_ENDED;
        }
        // Nothing to copy (the stream ended between the wake-up and the copy, or the frame is
        // not one a host can have): the next turn waits for the next cut or the end.
        hold.lock();
    }
}

int stop_on(capture_t* c)
{
    std::unique_lock<std::mutex> hold(c->lock);
    if (!c->has_thread) {
        return QUILLET_OK;
    }
    c->stream_stop_requested.store(true);
    c->changed.notify_all();
    // Cuts short a wait for input (the console's, or Init's at the end); a capture that reads
    // no input is left without one, and the host's process without the wake-up's pipe.
    if (c->config.classic || c->config.console) {
        platform_stdin_wake();
    }
    join_capture_locked(c, hold);
    return QUILLET_OK;
}

int status_on(capture_t* c, quillet_status_t* status)
{
    // A host built before the reconnect fields passes the smaller size, and gets that much.
    if (status == nullptr || (status->size != sizeof(quillet_status_t) &&
                              status->size != offsetof(quillet_status_t, connected))) {
        return QUILLET_E_ARGUMENT;
    }
    quillet_status_t full;
    std::memset(&full, 0, sizeof full);
    full.size = status->size;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        full.running = c->phase == PHASE_STREAMING ? 1 : 0;
        full.frames = c->phase == PHASE_NEVER ? 0 : c->frames_cut.load();
        full.failed_fetches = c->phase == PHASE_NEVER ? 0 : c->fetches_failed.load();
        full.end_reason = c->end_reason;
        full.start_error = c->start_error;
        full.connected = full.running != 0 && c->connected.load() ? 1 : 0;
        full.reconnects = c->phase == PHASE_NEVER ? 0 : c->reconnects.load();
        full.lost_ns = c->phase == PHASE_NEVER ? 0 : c->lost_ns.load();
    }
    std::memcpy(status, &full, status->size);
    return QUILLET_OK;
}

// A handle's call: the record, counted in, or null when the handle is null or closing.
capture_t* enter(quillet_camera_t* camera)
{
    if (camera == nullptr || camera->capture == nullptr) {
        return nullptr;
    }
    capture_t* c = camera->capture;
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->closing) {
        return nullptr;
    }
    c->calls_inside++;
    return c;
}

void leave(capture_t* c)
{
    // Notified under the lock: a close waiting for this call may free the record as soon as it
    // sees the count fall, so nothing of the record may be touched after the lock is let go.
    std::lock_guard<std::mutex> hold(c->lock);
    c->calls_inside--;
    c->changed.notify_all();
}

void copy_text(char* out, size_t size, const char* text)
{
    std::memset(out, 0, size);
    if (text != nullptr) {
        std::strncpy(out, text, size - 1);
    }
}

// The devices of camera, with their modes, paths and whether this process has them open, into
// the host's records (each of record_size bytes); the count, or the library's negative code.
int list_into(quillet_device_t* devices, uint32_t record_size, int capacity, const char* camera)
{
    uvc_handle_t* handle = nullptr;
    int rc = uvc_handle_init(camera, &handle);
    if (rc < 0) {
        return rc;
    }
    static_assert(IRUVC_MAX_STREAM_MODES == QUILLET_MAX_MODES, "a device record holds every mode");
    static_assert(IRUVC_PATH_BYTES == QUILLET_PATH_BYTES, "a device record holds every path");
    std::vector<uvc_device_entry_t> listed(IRUVC_MAX_DEVICES);
    int count = uvc_handle_list_entries(handle, listed.data(), IRUVC_MAX_DEVICES);
    if (count < 0) {
        uvc_handle_release(handle);
        return count;
    }
    int filled = count > IRUVC_MAX_DEVICES ? IRUVC_MAX_DEVICES : count;
    int vid = 0, pid = 0, mode_index = 0;
    product_type_device(CAPTURE_PRODUCT_TYPE, &vid, &pid, &mode_index);
    bool opener_found = false;
    for (int i = 0; i < filled && i < capacity; i++) {
        quillet_device_t* d = reinterpret_cast<quillet_device_t*>(
            reinterpret_cast<uint8_t*>(devices) + size_t{record_size} * i);
        quillet_device_t full;
        std::memset(&full, 0, sizeof full);
        full.size = record_size;
        const dev_cfg_t& dev = listed[i].dev_cfg;
        full.vendor_id = static_cast<uint16_t>(dev.vid);
        full.product_id = static_cast<uint16_t>(dev.pid);
        copy_text(full.name, sizeof full.name, dev.name);
        camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES];
        std::memset(modes, 0, sizeof modes);
        int got = uvc_handle_info_get(handle, dev, modes);
        full.mode_count = got < 0 ? got : (got > QUILLET_MAX_MODES ? QUILLET_MAX_MODES : got);
        for (int m = 0; m < full.mode_count; m++) {
            full.modes[m].width = modes[m].width;
            full.modes[m].height = modes[m].height;
            full.modes[m].fps = modes[m].fps[0];
        }
        copy_text(full.path, sizeof full.path, listed[i].path);
        full.open_in_process = listed[i].open_in_process;
        copy_text(full.port, sizeof full.port, listed[i].port);
        // Capture opens the first free device with its ids, and only if it reports the mode.
        if (!opener_found && dev.vid == vid && dev.pid == pid && !listed[i].open_in_process) {
            opener_found = true;
            full.capture_opens = full.mode_count > mode_index ? 1 : 0;
        }
        std::memcpy(d, &full, record_size);
    }
    // The names belong to the library until here; the records hold copies.
    uvc_handle_release(handle);
    return count;
}

// What a listing of camera shows, as one text: each device's path, ids and name (whether this
// process has it open is no change of the devices). False when listing failed.
bool listing_text(const char* camera, std::string* text)
{
    uvc_handle_t* handle = nullptr;
    if (uvc_handle_init(camera, &handle) < 0) {
        return false;
    }
    std::vector<uvc_device_entry_t> listed(IRUVC_MAX_DEVICES);
    int count = uvc_handle_list_entries(handle, listed.data(), IRUVC_MAX_DEVICES);
    if (count >= 0) {
        text->clear();
        for (int i = 0; i < count; i++) {
            const uvc_device_entry_t& e = listed[i];
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04x:%04x ", e.dev_cfg.vid & 0xffff,
                          e.dev_cfg.pid & 0xffff);
            *text += ids;
            *text += e.path;
            *text += '\n';
            *text += e.dev_cfg.name != nullptr ? e.dev_cfg.name : "";
            *text += '\n';
            *text += e.port;
            *text += '\n';
        }
    }
    uvc_handle_release(handle);
    return count >= 0;
}

// The generations of the listings hosts wait on, by camera name: a listing that differs from the
// one last seen for its name gets the next number. Process-wide (any host thread may wait, on any
// name), guarded by its lock; never destroyed, as a host may exit while a thread waits.
struct listing_generations_t {
    std::mutex lock;
    uint64_t last = 0;
    std::map<std::string, std::pair<std::string, uint64_t>> by_camera;
};

uint64_t generation_of(const char* camera, const std::string& text)
{
    static listing_generations_t* g = new listing_generations_t();
    const std::string key = camera != nullptr ? std::string("=") + camera : std::string();
    std::lock_guard<std::mutex> hold(g->lock);
    auto found = g->by_camera.find(key);
    if (found != g->by_camera.end() && found->second.first == text) {
        return found->second.second;
    }
    g->last++;
    g->by_camera[key] = std::make_pair(text, g->last);
    return g->last;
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
    start_capture(capture_default(), config, false);
}

QUILLET_EXPORT int quillet_start(const quillet_options_t* options)
{
    capture_config_t config;
    if (!config_of(options, QUILLET_CONSOLE | QUILLET_PRINT | QUILLET_VERSION_FILE, &config)) {
        return QUILLET_E_ARGUMENT;
    }
    // the default camera's settings are set before its start, and hold across restarts
    if (options != nullptr && options->size >= sizeof(quillet_options_t) &&
        (options->measurement != nullptr || options->regions != nullptr)) {
        return QUILLET_E_ARGUMENT;
    }
    return start_capture(capture_default(), config, true);
}

QUILLET_EXPORT int quillet_wait_frame(quillet_frame_t* frame, uint64_t after_sequence,
                                      int32_t timeout_ms)
{
    return wait_frame_on(capture_default(), frame, after_sequence, timeout_ms);
}

QUILLET_EXPORT int quillet_stop(void)
{
    return stop_on(capture_default());
}

QUILLET_EXPORT int quillet_status(quillet_status_t* status)
{
    return status_on(capture_default(), status);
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
        return "a capture runs, or the device is open in this process already";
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
    if (capacity < 0 || (capacity > 0 && devices == nullptr)) {
        return QUILLET_E_ARGUMENT;
    }
    uint32_t size = capacity > 0 ? devices[0].size : sizeof(quillet_device_t);
    if (size != sizeof(quillet_device_t) && size != offsetof(quillet_device_t, path) &&
        size != offsetof(quillet_device_t, port)) {
        return QUILLET_E_ARGUMENT;
    }
    int count = list_into(devices, size, capacity, camera);
    return count < 0 ? QUILLET_E_CAMERA : count;
}

QUILLET_EXPORT int quillet_wait_devices(const char* camera, uint64_t* generation,
                                        int32_t timeout_ms)
{
    if (generation == nullptr || timeout_ms < -1) {
        return QUILLET_E_ARGUMENT;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Counted before the listing: a change during it wakes the next wait at once.
        const uint64_t events = uvc_device_events_count();
        std::string text;
        try {
            if (!listing_text(camera, &text)) {
                return QUILLET_E_CAMERA;
            }
            const uint64_t now_generation = generation_of(camera, text);
            if (*generation == 0 || now_generation != *generation) {
                *generation = now_generation;
                return QUILLET_OK;
            }
        } catch (const std::bad_alloc&) {
            return QUILLET_E_CAMERA;
        }
        int32_t left = -1;
        if (timeout_ms >= 0) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (rest.count() <= 0) {
                return QUILLET_E_TIMEOUT;
            }
            left = static_cast<int32_t>(rest.count());
        }
        uvc_device_events_wait(events, left);
    }
}

QUILLET_EXPORT int quillet_open(const quillet_options_t* options, quillet_camera_t** camera)
{
    capture_config_t config;
    if (camera == nullptr || !config_of(options, QUILLET_RECONNECT, &config)) {
        return QUILLET_E_ARGUMENT;
    }
    config.handle = true;
    capture_t* c = capture_record_new();
    if (options != nullptr && options->size >= sizeof(quillet_options_t) &&
        (options->measurement != nullptr || options->regions != nullptr)) {
        // in force before the stream starts, so that its first frame is measured with them
        int rc = measurement_frame_set_settings(c, options->measurement, options->regions,
                                                options->regions != nullptr ? options->region_count
                                                                            : -1);
        if (rc != QUILLET_OK) {
            capture_record_free(c);
            return rc;
        }
    }
    int rc = start_capture(c, config, true);
    if (rc != QUILLET_OK) {
        capture_record_free(c);
        return rc;
    }
    *camera = new quillet_camera_t{c};
    return QUILLET_OK;
}

QUILLET_EXPORT int quillet_camera_wait_frame(quillet_camera_t* camera, quillet_frame_t* frame,
                                             uint64_t after_sequence, int32_t timeout_ms)
{
    capture_t* c = enter(camera);
    if (c == nullptr) {
        return camera == nullptr ? QUILLET_E_ARGUMENT : QUILLET_E_ENDED;
    }
    int rc = wait_frame_on(c, frame, after_sequence, timeout_ms);
    leave(c);
    return rc;
}

QUILLET_EXPORT int quillet_camera_status(quillet_camera_t* camera, quillet_status_t* status)
{
    capture_t* c = enter(camera);
    if (c == nullptr) {
        return QUILLET_E_ARGUMENT;
    }
    int rc = status_on(c, status);
    leave(c);
    return rc;
}

QUILLET_EXPORT int quillet_camera_stop(quillet_camera_t* camera)
{
    capture_t* c = enter(camera);
    if (c == nullptr) {
        return camera == nullptr ? QUILLET_E_ARGUMENT : QUILLET_OK;
    }
    int rc = stop_on(c);
    leave(c);
    return rc;
}

// A second close of a handle is the host's fault, as a second free is: the first one freed it,
// so nothing here can look at it again.
QUILLET_EXPORT int quillet_close(quillet_camera_t* camera)
{
    if (camera == nullptr) {
        return QUILLET_E_ARGUMENT;
    }
    capture_t* c = camera->capture;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->closing = true;
    }
    c->changed.notify_all();
    stop_on(c);
    {
        std::unique_lock<std::mutex> hold(c->lock);
        c->changed.wait(hold, [c] { return c->calls_inside == 0; });
    }
    capture_record_free(c);
    delete camera;
    return QUILLET_OK;
}

QUILLET_EXPORT void quillet_measurement_defaults(quillet_measurement_t* m)
{
    if (m != nullptr) {
        measurement_defaults(m);
    }
}

QUILLET_EXPORT int quillet_set_measurement(const quillet_measurement_t* m)
{
    return measurement_frame_set(capture_default(), m);
}

QUILLET_EXPORT int quillet_camera_set_measurement(quillet_camera_t* camera,
                                                  const quillet_measurement_t* m)
{
    capture_t* c = enter(camera);
    if (c == nullptr) {
        return QUILLET_E_ARGUMENT;
    }
    int rc = measurement_frame_set(c, m);
    leave(c);
    return rc;
}

QUILLET_EXPORT void quillet_region_defaults_sized(quillet_region_t* r, uint32_t size)
{
    if (r == nullptr || (size != sizeof(quillet_region_t) && size != QUILLET_REGION_SIZE_V1)) {
        return;
    }
    // an older host's record is no larger than its size: nothing is written past it
    quillet_region_t whole;
    region_defaults(&whole);
    whole.size = size;
    std::memcpy(r, &whole, size);
}

// Hosts built before the record grew call this by name, and their record ends at the older size;
// the parentheses keep the header's macro from renaming the definition.
QUILLET_EXPORT void(quillet_region_defaults)(quillet_region_t* r)
{
    quillet_region_defaults_sized(r, QUILLET_REGION_SIZE_V1);
}

QUILLET_EXPORT int quillet_set_regions(const quillet_region_t* regions, int count)
{
    return measurement_frame_set_regions(capture_default(), regions, count);
}

QUILLET_EXPORT int quillet_camera_set_regions(quillet_camera_t* camera,
                                              const quillet_region_t* regions, int count)
{
    capture_t* c = enter(camera);
    if (c == nullptr) {
        return QUILLET_E_ARGUMENT;
    }
    int rc = measurement_frame_set_regions(c, regions, count);
    leave(c);
    return rc;
}

QUILLET_EXPORT int quillet_set_settings(const quillet_measurement_t* m,
                                        const quillet_region_t* regions, int count)
{
    return measurement_frame_set_settings(capture_default(), m, regions, count);
}

QUILLET_EXPORT int quillet_camera_set_settings(quillet_camera_t* camera,
                                               const quillet_measurement_t* m,
                                               const quillet_region_t* regions, int count)
{
    capture_t* c = enter(camera);
    if (c == nullptr) {
        return QUILLET_E_ARGUMENT;
    }
    int rc = measurement_frame_set_settings(c, m, regions, count);
    leave(c);
    return rc;
}
