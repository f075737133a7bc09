// The public functions of libiruvc: the one place that chooses a backend, the state machine
// (idle, initialised, open, streaming), the call trace, the callback thread of a stream started
// with a callback record, and the mutex that keeps frame fetches and device commands apart.
//
// DESIGN. front.lock orders every call into the backend: the acquisition thread's uvc_frame_get
// (or the callback thread's fetches), the console's device commands, and the capture thread's
// setup and teardown. A fetch holds the lock while the backend waits for its frame, so a device
// command waits at most one frame interval (or timeout_ms). The callback thread is joined with
// the lock released, because its fetches need it; it is stopped by callback_stop, which it tests
// between fetches, so a join waits at most one fetch.
#include "sdk/iruvc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "backend.h"
#include "iruvc_log.h"
#include "sdk_env.h"
#include "sdk_thread.h"
#include "settings.h"
#include "trace.h"

namespace {

// A fetch with timeout_ms 0 waits this long instead of not at all.
const uint32_t default_timeout_ms = 1000;

// After a failed fetch the callback thread tries again this much later, so a camera that has
// gone away costs nothing while it waits for the stream to be closed.
const std::chrono::milliseconds callback_retry(100);

enum front_state_t { FRONT_IDLE, FRONT_INITIALISED, FRONT_OPEN, FRONT_STREAMING };

struct front_t {
    std::mutex lock;
    const uvc_backend_t* backend = nullptr;
    front_state_t state = FRONT_IDLE;
    bool commands_ready = false; // vdcmd_init has run since the device was opened
    camera_param_t stream{};     // the streaming mode's parameters

    // A stream started with a callback record.
    bool has_callback = false;
    user_callback_t callback{}; // a copy: the caller's record may end with its call
    void* callback_buf = nullptr;
    std::thread callback_thread;
    std::thread::id callback_id; // kept until the thread is joined, to refuse its own close
    std::atomic<bool> callback_stop{false};
    // Public calls waiting for lock. The callback thread takes the lock again right after each
    // frame; it lets such calls in first, or a close could wait behind it for seconds.
    std::atomic<int> calls_waiting{0};
    std::condition_variable callback_wake; // cuts a retry pause short at stream close
};

// The library's state. Every member except callback_stop and callback_thread's own running is
// read and written under lock, by the capture, acquisition, console and callback threads.
// callback_stop is written by the closing thread and read by the callback thread (atomic).
// Never destroyed: a host may exit with the stream running, and a destroyed joinable thread
// would end the process.
front_t& front()
{
    static front_t* f = new front_t();
    return *f;
}

void trace_dev(const char* name, const dev_cfg_t& dev)
{
    trace_line("%s %d %d", name, static_cast<int>(dev.pid), static_cast<int>(dev.vid));
}

// The fields of a camera_param_t, in their order, the name pointer left out.
void trace_param(const char* name, const camera_param_t& p, const char* tail)
{
    trace_line("%s %d %d %llu %u %u %u %d %u%s", name, static_cast<int>(p.dev_cfg.pid),
               static_cast<int>(p.dev_cfg.vid), static_cast<unsigned long long>(p.stream_tag),
               p.width, p.height, p.frame_size, p.fps, p.timeout_ms, tail);
}

void callback_loop(front_t* f)
{
    const uvc_frame_callback_t callback = f->callback.callback;
    void* const usr_param = f->callback.usr_param;
    void* const buf = f->callback_buf;
    const uint32_t size = f->stream.frame_size;
    const uint32_t timeout = f->stream.timeout_ms != 0 ? f->stream.timeout_ms : default_timeout_ms;
    while (!f->callback_stop.load()) {
        int rc;
        while (f->calls_waiting.load() > 0 && !f->callback_stop.load()) {
            std::this_thread::yield();
        }
        {
            sdk_log_defer_t defer;
            std::lock_guard<std::mutex> hold(f->lock);
            // Looked at again under the lock: a close may have asked this thread to stop, and a
            // release may have ended the stream and the backend, while it waited for the lock.
            if (f->callback_stop.load() || f->state != FRONT_STREAMING || f->backend == nullptr) {
                return;
            }
            rc = f->backend->frame_get(buf, size, timeout);
        }
        if (rc >= 0) {
            callback(static_cast<uint16_t*>(buf), usr_param);
            continue;
        }
        IRUVC_LOG(SDK_LOG_DEBUG, "callback stream: frame fetch failed: %d", rc);
        std::unique_lock<std::mutex> hold(f->lock);
        f->callback_wake.wait_for(hold, callback_retry, [f] { return f->callback_stop.load(); });
    }
}

// The lock of a public call. Its log lines are written once the lock is released (members end
// in reverse order): a blocked standard error never holds up the other callers.
struct front_hold_t {
    sdk_log_defer_t defer;
    std::unique_lock<std::mutex> lock;
    explicit front_hold_t(front_t& f);
};

// Ends the callback thread of the stream, if there is one. Called with the lock held through
// hold; releases it for the join and takes it again. Another call may run in between (a
// release, even a new stream): what this thread owns is taken out before the lock is let go.
void stop_callback_thread(front_t& f, front_hold_t& hold)
{
    if (!f.has_callback) {
        return;
    }
    f.has_callback = false;
    std::thread thread = std::move(f.callback_thread);
    const std::thread::id id = f.callback_id;
    void* buf = f.callback_buf;
    f.callback_buf = nullptr;
    f.callback_stop.store(true);
    f.callback_wake.notify_all();
    hold.lock.unlock();
    if (thread.joinable()) {
        thread.join();
    }
    hold.lock.lock();
    if (f.callback_id == id) {
        f.callback_id = std::thread::id();
    }
    std::free(buf);
}

// The lock for a public call; see calls_waiting.
std::unique_lock<std::mutex> lock_for_call(front_t& f)
{
    f.calls_waiting.fetch_add(1);
    std::unique_lock<std::mutex> hold(f.lock);
    f.calls_waiting.fetch_sub(1);
    return hold;
}

front_hold_t::front_hold_t(front_t& f) : defer(), lock(lock_for_call(f)) {}

bool on_callback_thread(const front_t& f)
{
    return f.callback_id != std::thread::id() && f.callback_id == std::this_thread::get_id();
}

// Stops the stream whatever the backend says; used by close and release.
void force_stream_off(front_t& f, front_hold_t& hold)
{
    if (f.state != FRONT_STREAMING) {
        return;
    }
    stop_callback_thread(f, hold);
    if (f.state != FRONT_STREAMING) {
        return; // closed by another call while the lock was let go for the join
    }
    f.backend->stream_close();
    f.state = FRONT_OPEN;
}

void close_locked(front_t& f, front_hold_t& hold)
{
    force_stream_off(f, hold);
    if (f.state == FRONT_OPEN) {
        f.backend->close();
        f.state = FRONT_INITIALISED;
    }
    f.commands_ready = false;
}

int run_command(const uvc_command_t& cmd)
{
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state < FRONT_OPEN || !f.commands_ready) {
        return IRUVC_ERR_STATE;
    }
    return f.backend->command(&cmd);
}

uvc_command_t make_command(uvc_command_id_t id, int32_t a0, int32_t a1)
{
    uvc_command_t cmd{};
    cmd.id = id;
    cmd.args[0] = a0;
    cmd.args[1] = a1;
    return cmd;
}

} // namespace

int backend_command_not_supported(std::atomic<bool>* warned, const char* camera)
{
    if (!warned->exchange(true, std::memory_order_relaxed)) {
        IRUVC_LOG(SDK_LOG_ERROR,
                  "device commands are not supported on %s: its command protocol is unknown; "
                  "they return %d",
                  camera, IRUVC_ERR_NOT_SUPPORTED);
    }
    return IRUVC_ERR_NOT_SUPPORTED;
}

int uvc_camera_init(void)
{
    return uvc_camera_init_camera(nullptr);
}

int uvc_camera_init_camera(const char* camera)
{
    front_t& f = front();
    front_hold_t hold(f);
    int rc = trace_start();
    trace_line("uvc_camera_init");
    if (rc < 0) {
        return rc;
    }
    if (f.state != FRONT_IDLE) {
        return IRUVC_ERR_STATE;
    }
    std::string text;
    const char* value = camera != nullptr                       ? camera
                        : sdk_env_read("QUILLET_CAMERA", &text) ? text.c_str()
                                                                : nullptr;
    camera_kind_t kind = CAMERA_AUTO;
    char why[SIM_SETTING_WHY_SIZE];
    if (parse_camera_setting(value, &kind, why, sizeof why) < 0) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s\"%s\" refused: %s",
                  camera != nullptr ? "camera " : "QUILLET_CAMERA=", value, why);
        return IRUVC_ERR_SETTING;
    }
    const uvc_backend_t* real = v4l2_backend() != nullptr ? v4l2_backend() : mf_backend();
    const uvc_backend_t* backend =
        kind == CAMERA_AUTO ? real
        : kind == CAMERA_REPLAY || kind == CAMERA_REPLAY_FAST
            ? replay_backend(kind == CAMERA_REPLAY ? 1 : 0, camera_setting_file(value))
            : sim_backend(kind == CAMERA_SIM ? 1 : 0);
    if (backend == nullptr) {
        IRUVC_LOG(SDK_LOG_ERROR, "no real-camera backend in this build; QUILLET_CAMERA=sim or "
                                 "sim-fast selects the simulated camera");
        return IRUVC_ERR_NOT_SUPPORTED;
    }
    rc = backend->init();
    if (rc < 0) {
        return rc;
    }
    f.backend = backend;
    f.state = FRONT_INITIALISED;
    IRUVC_LOG(SDK_LOG_DEBUG, "camera backend: %s", backend->name);
    return rc;
}

int uvc_camera_list(dev_cfg_t* devs_cfg)
{
    trace_line("uvc_camera_list");
    if (devs_cfg == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state == FRONT_IDLE) {
        return IRUVC_ERR_STATE;
    }
    return f.backend->list(devs_cfg, IRUVC_MAX_DEVICES);
}

int uvc_camera_info_get(dev_cfg_t dev_cfg, camera_stream_info_t* camera_stream_info)
{
    trace_dev("uvc_camera_info_get", dev_cfg);
    if (camera_stream_info == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state == FRONT_IDLE) {
        return IRUVC_ERR_STATE;
    }
    return f.backend->info_get(&dev_cfg, camera_stream_info, IRUVC_MAX_STREAM_MODES);
}

int uvc_camera_open(dev_cfg_t dev_cfg)
{
    trace_dev("uvc_camera_open", dev_cfg);
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state != FRONT_INITIALISED) {
        return IRUVC_ERR_STATE;
    }
    int rc = f.backend->open(&dev_cfg);
    if (rc < 0) {
        return rc;
    }
    f.state = FRONT_OPEN;
    f.commands_ready = false;
    return rc;
}

void* uvc_frame_buf_create(camera_param_t camera_param)
{
    trace_param("uvc_frame_buf_create", camera_param, "");
    if (camera_param.frame_size == 0) {
        return nullptr;
    }
    // Zero-filled, so a buffer read before its first frame shows black and absolute zero
    // rather than whatever the heap held.
    return std::calloc(camera_param.frame_size, 1);
}

int uvc_camera_stream_start(camera_param_t camera_param, user_callback_t* user_callback)
{
    trace_param("uvc_camera_stream_start", camera_param,
                user_callback != nullptr ? " callback" : " null");
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state != FRONT_OPEN) {
        return IRUVC_ERR_STATE;
    }
    const uint64_t size = static_cast<uint64_t>(camera_param.width) * camera_param.height * 2;
    if (size == 0 || size != camera_param.frame_size ||
        (user_callback != nullptr && user_callback->callback == nullptr)) {
        return IRUVC_ERR_PARAM;
    }
    int rc = f.backend->stream_start(&camera_param);
    if (rc < 0) {
        return rc;
    }
    f.stream = camera_param;
    f.state = FRONT_STREAMING;
    if (user_callback == nullptr) {
        return rc;
    }
    f.callback = *user_callback;
    f.callback_buf = std::calloc(camera_param.frame_size, 1);
    f.callback_stop.store(false);
    if (f.callback_buf != nullptr) {
        try {
            f.callback_thread = sdk_thread_start(callback_loop, &f);
            f.callback_id = f.callback_thread.get_id();
            f.has_callback = true;
            return rc;
        } catch (const std::system_error&) {
        }
    }
    IRUVC_LOG(SDK_LOG_ERROR, "callback stream: cannot start its thread");
    std::free(f.callback_buf);
    f.callback_buf = nullptr;
    f.backend->stream_close();
    f.state = FRONT_OPEN;
    return IRUVC_ERR_IO;
}

int vdcmd_init(void)
{
    trace_line("vdcmd_init");
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state < FRONT_OPEN) {
        return IRUVC_ERR_STATE;
    }
    f.commands_ready = true;
    return 0;
}

int uvc_frame_get(void* frame_buf)
{
    trace_line("uvc_frame_get");
    if (frame_buf == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state != FRONT_STREAMING || f.has_callback) {
        return IRUVC_ERR_STATE; // with a callback, the library's own thread takes the frames
    }
    const uint32_t timeout = f.stream.timeout_ms != 0 ? f.stream.timeout_ms : default_timeout_ms;
    return f.backend->frame_get(frame_buf, f.stream.frame_size, timeout);
}

int uvc_camera_stream_close(void)
{
    trace_line("uvc_camera_stream_close");
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state != FRONT_STREAMING || on_callback_thread(f)) {
        trace_flush();
        return IRUVC_ERR_STATE;
    }
    stop_callback_thread(f, hold);
    if (f.state != FRONT_STREAMING) {
        // Another call (a release) ended the stream while the lock was let go for the join.
        trace_flush();
        return IRUVC_ERR_STATE;
    }
    int rc = f.backend->stream_close();
    if (rc >= 0) {
        f.state = FRONT_OPEN;
    }
    trace_flush();
    return rc;
}

void uvc_frame_buf_release(void* frame_buf)
{
    trace_line("uvc_frame_buf_release");
    std::free(frame_buf);
}

void uvc_camera_close(void)
{
    trace_line("uvc_camera_close");
    front_t& f = front();
    front_hold_t hold(f);
    if (!on_callback_thread(f)) {
        close_locked(f, hold);
    }
    trace_flush();
}

void uvc_camera_release(void)
{
    trace_line("uvc_camera_release");
    front_t& f = front();
    front_hold_t hold(f);
    if (on_callback_thread(f)) {
        trace_flush();
        return;
    }
    close_locked(f, hold);
    if (f.state != FRONT_IDLE) {
        f.backend->release();
        f.backend = nullptr;
        f.state = FRONT_IDLE;
    }
    trace_stop();
}

int get_device_info(int kind, uint8_t* id_data)
{
    trace_line("get_device_info %d", kind);
    if (id_data == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    uvc_command_t cmd = make_command(UVC_CMD_GET_DEVICE_INFO, kind, 0);
    cmd.data = id_data;
    return run_command(cmd);
}

int shutter_sta_set(int enable)
{
    trace_line("shutter_sta_set %d", enable);
    return run_command(make_command(UVC_CMD_SHUTTER_STA_SET, enable, 0));
}

int shutter_manual_switch(int mode)
{
    trace_line("shutter_manual_switch %d", mode);
    return run_command(make_command(UVC_CMD_SHUTTER_MANUAL_SWITCH, mode, 0));
}

int ooc_b_update(int mode)
{
    trace_line("ooc_b_update %d", mode);
    return run_command(make_command(UVC_CMD_OOC_B_UPDATE, mode, 0));
}

int zoom_center_up(int mode, int step)
{
    trace_line("zoom_center_up %d %d", mode, step);
    return run_command(make_command(UVC_CMD_ZOOM_CENTER_UP, mode, step));
}

int zoom_center_down(int mode, int step)
{
    trace_line("zoom_center_down %d %d", mode, step);
    return run_command(make_command(UVC_CMD_ZOOM_CENTER_DOWN, mode, step));
}

int gamma_param_get(uint8_t* gamma_param)
{
    trace_line("gamma_param_get");
    if (gamma_param == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    uvc_command_t cmd = make_command(UVC_CMD_GAMMA_PARAM_GET, 0, 0);
    cmd.data = gamma_param;
    return run_command(cmd);
}

int tpd_show_point_temp(int index, int mode, dev_point_t point)
{
    trace_line("tpd_show_point_temp %d %d %u %u", index, mode, point.x, point.y);
    uvc_command_t cmd = make_command(UVC_CMD_TPD_SHOW_POINT_TEMP, index, mode);
    cmd.args[2] = point.x;
    cmd.args[3] = point.y;
    return run_command(cmd);
}

int tpd_hide_point_temp(int index, int mode)
{
    trace_line("tpd_hide_point_temp %d %d", index, mode);
    return run_command(make_command(UVC_CMD_TPD_HIDE_POINT_TEMP, index, mode));
}

int tpd_show_rect_temp(int index, int mode, dev_rect_t rect)
{
    trace_line("tpd_show_rect_temp %d %d %u %u %u %u", index, mode, rect.start_x, rect.start_y,
               rect.end_x, rect.end_y);
    uvc_command_t cmd = make_command(UVC_CMD_TPD_SHOW_RECT_TEMP, index, mode);
    cmd.args[2] = rect.start_x;
    cmd.args[3] = rect.start_y;
    cmd.args[4] = rect.end_x;
    cmd.args[5] = rect.end_y;
    return run_command(cmd);
}

int tpd_hide_rect_temp(int index, int mode)
{
    trace_line("tpd_hide_rect_temp %d %d", index, mode);
    return run_command(make_command(UVC_CMD_TPD_HIDE_RECT_TEMP, index, mode));
}
