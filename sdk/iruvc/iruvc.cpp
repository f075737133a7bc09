// The public functions of libiruvc: the one place that chooses a backend, the handles (one per
// open device, the default one behind the uvc_camera_* calls), each with its state machine
// (idle, initialised, open, streaming), its call trace, the callback thread of a stream started
// with a callback record, and the mutex that keeps its frame fetches and device commands apart;
// and the process's registry of open devices.
//
// DESIGN. A handle's lock orders every call into its backend instance: the acquisition thread's
// fetches (or the callback thread's), the console's device commands, and the capture thread's
// setup and teardown. A fetch holds the lock while the backend waits for its frame, so a device
// command waits at most one frame interval (or timeout_ms). The callback thread is joined with
// the lock released, because its fetches need it; it is stopped by callback_stop, which it tests
// between fetches, so a join waits at most one fetch. Two handles share no lock on the frame
// path; the registry's lock is taken by open, close and listing only, always after a handle's
// lock and never the other way round.
#include "sdk/iruvc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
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

} // namespace

struct uvc_handle {
    std::mutex lock;
    const uvc_backend_t* backend = nullptr;
    void* self = nullptr; // the backend's instance, from its init to its release
    front_state_t state = FRONT_IDLE;
    // The trace of the handle's camera; never freed. Written by init and release under lock,
    // read by every call before it takes the lock (atomic).
    std::atomic<trace_t*> trace{nullptr};

    // What the handle's name selects.
    camera_kind_t kind = CAMERA_AUTO;
    int index = -1;              // auto:N, sim:N
    std::string selected_path;   // v4l2:PATH, mf:LINK; for auto:N and sim:N its last listing's
    std::string open_path;       // the device open through the handle, in the registry; else ""
    std::string identity;        // what stays of the device opened last while it is unplugged
                                 // (backend.h), kept after a close for uvc_handle_reconnect
    std::string usb_port;        // usb:BUS-PORT: the port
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

namespace {

typedef uvc_handle front_t;

const char* const trace_setting = "QUILLET_SIM_TRACE";

// The default handle, behind the uvc_camera_* calls. Every member except callback_stop and
// callback_thread's own running is read and written under lock, by the capture, acquisition,
// console and callback threads. callback_stop is written by the closing thread and read by the
// callback thread (atomic). Never destroyed: a host may exit with the stream running, and a
// destroyed joinable thread would end the process. A handle of uvc_handle_init is the same
// record, freed by uvc_handle_release.
front_t& front()
{
    static front_t* f = [] {
        front_t* made = new front_t();
        made->trace = trace_of(trace_setting);
        return made;
    }();
    return *f;
}

// The devices open through a handle, by path, and the handle that has each. Read and written
// under lock by open, close, release and listing, on any thread. Never destroyed, like the
// default handle.
struct registry_t {
    std::mutex lock;
    std::map<std::string, const front_t*> open;
};

registry_t& registry()
{
    static registry_t* r = new registry_t();
    return *r;
}

// Enters path as open through h; false when another handle has it.
bool registry_claim(const std::string& path, const front_t* h)
{
    registry_t& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto found = r.open.find(path);
    if (found != r.open.end()) {
        return found->second == h;
    }
    try {
        r.open.emplace(path, h);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void registry_drop(const std::string& path, const front_t* h)
{
    registry_t& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto found = r.open.find(path);
    if (found != r.open.end() && found->second == h) {
        r.open.erase(found);
    }
}

// The handle that has path open, or null.
const front_t* registry_holder(const std::string& path)
{
    registry_t& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto found = r.open.find(path);
    return found != r.open.end() ? found->second : nullptr;
}

void trace_dev(trace_t* trace, const char* name, const dev_cfg_t& dev)
{
    trace_line(trace, "%s %d %d", name, static_cast<int>(dev.pid), static_cast<int>(dev.vid));
}

// The fields of a camera_param_t, in their order, the name pointer left out.
void trace_param(trace_t* trace, const char* name, const camera_param_t& p, const char* tail)
{
    trace_line(trace, "%s %d %d %llu %u %u %u %d %u%s", name, static_cast<int>(p.dev_cfg.pid),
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
            rc = f->backend->frame_get(f->self, buf, size, timeout);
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
    f.backend->stream_close(f.self);
    f.state = FRONT_OPEN;
}

void close_locked(front_t& f, front_hold_t& hold)
{
    force_stream_off(f, hold);
    if (f.state == FRONT_OPEN) {
        f.backend->close(f.self);
        f.state = FRONT_INITIALISED;
        if (!f.open_path.empty()) {
            registry_drop(f.open_path, &f);
            f.open_path.clear();
        }
    }
    f.commands_ready = false;
}

void release_locked(front_t& f, front_hold_t& hold)
{
    close_locked(f, hold);
    if (f.state != FRONT_IDLE) {
        f.backend->release(f.self);
        f.backend = nullptr;
        f.self = nullptr;
        f.state = FRONT_IDLE;
    }
}

int run_command(const uvc_command_t& cmd)
{
    front_t& f = front();
    front_hold_t hold(f);
    if (f.state < FRONT_OPEN || !f.commands_ready) {
        return IRUVC_ERR_STATE;
    }
    return f.backend->command(f.self, &cmd);
}

// The trace a camera name feeds: QUILLET_SIM_TRACE_N for sim:N (N > 0), else QUILLET_SIM_TRACE.
trace_t* trace_for(const camera_name_t& name)
{
    const bool sim = name.kind == CAMERA_SIM || name.kind == CAMERA_SIM_FAST;
    char setting[48];
    sim_setting_name(trace_setting, sim ? name.index : -1, setting, sizeof setting);
    return trace_of(setting);
}

// Chooses and starts the backend of camera (null: QUILLET_CAMERA's value) on the idle f, as
// uvc_camera_init does for the default handle.
int init_locked(front_t& f, const char* camera)
{
    std::string text;
    const char* value = camera != nullptr                       ? camera
                        : sdk_env_read("QUILLET_CAMERA", &text) ? text.c_str()
                                                                : nullptr;
    camera_name_t name{};
    char why[SIM_SETTING_WHY_SIZE];
    const int parsed = parse_camera_name(value, &name, why, sizeof why);
    if (parsed == 0 && f.state == FRONT_IDLE) {
        f.trace = trace_for(name);
    }
    int rc = trace_start(f.trace);
    trace_line(f.trace, "uvc_camera_init");
    if (rc < 0) {
        return rc;
    }
    if (f.state != FRONT_IDLE) {
        return IRUVC_ERR_STATE;
    }
    if (parsed < 0) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s\"%s\" refused: %s",
                  camera != nullptr ? "camera " : "QUILLET_CAMERA=", value, why);
        return IRUVC_ERR_SETTING;
    }
    const uvc_backend_t* backend = nullptr;
    backend_target_t target{};
    target.index = -1;
    switch (name.kind) {
    case CAMERA_AUTO:
        backend = v4l2_backend() != nullptr ? v4l2_backend() : mf_backend();
        break;
    case CAMERA_USB:
        // A port names a camera where sysfs shows ports; Media Foundation's links already do.
        backend = v4l2_backend();
        if (backend == nullptr) {
            IRUVC_LOG(SDK_LOG_ERROR,
                      "\"%s\": usb:BUS-PORT names a camera on Linux; on Windows the "
                      "camera's mf:LINK names its port (quillet devices lists it)",
                      value);
            return IRUVC_ERR_NOT_SUPPORTED;
        }
        break;
    case CAMERA_V4L2:
        backend = v4l2_backend();
        break;
    case CAMERA_MF:
        backend = mf_backend();
        break;
    case CAMERA_SIM:
    case CAMERA_SIM_FAST:
        target.paced = name.kind == CAMERA_SIM ? 1 : 0;
        target.index = name.index;
        backend = sim_backend(target.paced);
        break;
    case CAMERA_REPLAY:
    case CAMERA_REPLAY_FAST:
        target.paced = name.kind == CAMERA_REPLAY ? 1 : 0;
        target.file = name.path;
        backend = replay_backend(target.paced);
        break;
    }
    if (backend == nullptr) {
        if (name.kind == CAMERA_V4L2 || name.kind == CAMERA_MF) {
            IRUVC_LOG(SDK_LOG_ERROR, "no %s camera in this build: \"%s\" names one",
                      name.kind == CAMERA_V4L2 ? "V4L2" : "Media Foundation", value);
        } else {
            IRUVC_LOG(SDK_LOG_ERROR, "no real-camera backend in this build; QUILLET_CAMERA=sim or "
                                     "sim-fast selects the simulated camera");
        }
        return IRUVC_ERR_NOT_SUPPORTED;
    }
    try {
        f.selected_path.clear();
        f.usb_port.clear();
        if (name.kind == CAMERA_V4L2) {
            f.selected_path = std::string("v4l2:") + name.path;
        } else if (name.kind == CAMERA_MF) {
            f.selected_path = std::string("mf:") + name.path;
        } else if (name.kind == CAMERA_USB) {
            f.usb_port = name.path;
        }
    } catch (const std::bad_alloc&) {
        return IRUVC_ERR_IO;
    }
    void* self = nullptr;
    rc = backend->init(&target, &self);
    if (rc < 0) {
        return rc;
    }
    f.backend = backend;
    f.self = self;
    f.kind = name.kind;
    f.index = name.index;
    f.state = FRONT_INITIALISED;
    IRUVC_LOG(SDK_LOG_DEBUG, "camera backend: %s", backend->name);
    return rc;
}

// Whether the handle's name selects one device, which its listing then holds alone.
bool selects_one(const front_t& f)
{
    return f.index >= 0 || f.kind == CAMERA_V4L2 || f.kind == CAMERA_MF || f.kind == CAMERA_USB;
}

// Whether a listing of the handle leaves out the devices open through another handle.
bool leaves_out_others(const front_t& f)
{
    return !selects_one(f) &&
           (f.kind == CAMERA_AUTO || f.kind == CAMERA_SIM || f.kind == CAMERA_SIM_FAST);
}

// One device of a listing.
struct listed_t {
    dev_cfg_t dev;
    std::string path;
    bool open_elsewhere; // open through a handle other than f
    bool open_here;
    std::string port; // its USB port, where the backend's identity is one ("usb-1-2.3")
};

// The USB port of a device whose identity names one ("usb-1-2.3"), else "".
std::string port_of(const front_t& f, const dev_cfg_t& dev)
{
    std::string identity;
    if (f.backend->device_identity(f.self, &dev, &identity) < 0 ||
        identity.compare(0, 4, "usb-") != 0 || identity.find(':') != std::string::npos) {
        return std::string();
    }
    return identity.substr(4);
}

// The devices the handle's name selects, from a fresh listing of its backend; a negative code
// when the backend fails it.
int list_locked(front_t& f, std::vector<listed_t>* out)
{
    dev_cfg_t devs[IRUVC_MAX_DEVICES];
    std::vector<std::string> paths;
    int n = 0;
    try {
        n = f.backend->list(f.self, devs, &paths, IRUVC_MAX_DEVICES);
        if (n < 0) {
            return n;
        }
        paths.resize(static_cast<size_t>(n));
        out->clear();
        if ((f.kind == CAMERA_SIM || f.kind == CAMERA_SIM_FAST) && f.index >= 0) {
            // A simulated entry keeps its path while another entry is unplugged.
            f.selected_path = "sim:" + std::to_string(f.index);
        } else if (f.index >= 0) {
            f.selected_path = n > f.index ? paths[static_cast<size_t>(f.index)] : std::string();
        } else if (f.kind == CAMERA_USB) {
            f.selected_path.clear();
            const std::string wanted = "usb-" + f.usb_port;
            for (int i = 0; i < n; i++) {
                std::string identity;
                if (f.backend->device_identity(f.self, &devs[i], &identity) >= 0 &&
                    identity == wanted) {
                    f.selected_path = paths[static_cast<size_t>(i)];
                    break;
                }
            }
        }
        for (int i = 0; i < n; i++) {
            const std::string& path = paths[static_cast<size_t>(i)];
            if (selects_one(f) && path != f.selected_path) {
                continue;
            }
            const front_t* holder = path.empty() ? nullptr : registry_holder(path);
            out->push_back(listed_t{devs[i], path, holder != nullptr && holder != &f, holder == &f,
                                    port_of(f, devs[i])});
        }
    } catch (const std::bad_alloc&) {
        return IRUVC_ERR_IO;
    }
    return static_cast<int>(out->size());
}

// sim:N past the entries of QUILLET_SIM_DEVICES: a line that says how many there are, since
// the listing alone would read as a camera that is missing.
void say_sim_index_beyond(front_t& f)
{
    if (f.index < 0 || (f.kind != CAMERA_SIM && f.kind != CAMERA_SIM_FAST)) {
        return;
    }
    dev_cfg_t devs[IRUVC_MAX_DEVICES];
    const int n = f.backend->list(f.self, devs, nullptr, IRUVC_MAX_DEVICES);
    if (n >= 0 && n <= f.index) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s:%d: only %d simulated device%s listed (QUILLET_SIM_DEVICES)",
                  f.kind == CAMERA_SIM ? "sim" : "sim-fast", f.index, n, n == 1 ? " is" : "s are");
    }
}

int handle_list(front_t& f, dev_cfg_t* devs_cfg)
{
    trace_line(f.trace, "uvc_camera_list");
    if (devs_cfg == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_hold_t hold(f);
    if (f.state == FRONT_IDLE) {
        return IRUVC_ERR_STATE;
    }
    std::vector<listed_t> listed;
    const int rc = list_locked(f, &listed);
    if (rc < 0) {
        return rc;
    }
    if (listed.empty()) {
        say_sim_index_beyond(f);
    }
    if (f.kind == CAMERA_USB && listed.empty()) {
        IRUVC_LOG(SDK_LOG_ERROR,
                  "no camera on USB port %s (quillet devices lists the cameras and their ports)",
                  f.usb_port.c_str());
    }
    int count = 0;
    for (const listed_t& d : listed) {
        if (d.open_elsewhere && leaves_out_others(f)) {
            continue;
        }
        devs_cfg[count++] = d.dev;
    }
    return count;
}

int handle_info_get(front_t& f, dev_cfg_t dev_cfg, camera_stream_info_t* camera_stream_info)
{
    trace_dev(f.trace, "uvc_camera_info_get", dev_cfg);
    if (camera_stream_info == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_hold_t hold(f);
    if (f.state == FRONT_IDLE) {
        return IRUVC_ERR_STATE;
    }
    return f.backend->info_get(f.self, &dev_cfg, camera_stream_info, IRUVC_MAX_STREAM_MODES);
}

int handle_open(front_t& f, dev_cfg_t dev_cfg)
{
    trace_dev(f.trace, "uvc_camera_open", dev_cfg);
    front_hold_t hold(f);
    if (f.state != FRONT_INITIALISED) {
        return IRUVC_ERR_STATE;
    }
    // A device the backend cannot name (one it never listed) goes on to its open, which says
    // what is wrong with it.
    std::string path;
    try {
        if (f.backend->device_path(f.self, &dev_cfg, &path) < 0) {
            path.clear();
        }
    } catch (const std::bad_alloc&) {
        return IRUVC_ERR_IO;
    }
    if (!path.empty() && selects_one(f) && path != f.selected_path) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s is not the camera this handle names (%s)", path.c_str(),
                  f.selected_path.empty() ? "none listed" : f.selected_path.c_str());
        return IRUVC_ERR_NO_DEVICE;
    }
    if (!path.empty() && !registry_claim(path, &f)) {
        // A handle of "auto" or "sim" that lost the claim to another goes on to the next free
        // device; only a camera named alone is refused for good.
        if (leaves_out_others(f)) {
            IRUVC_LOG(SDK_LOG_DEBUG, "%s was claimed by another handle first", path.c_str());
        } else {
            IRUVC_LOG(SDK_LOG_ERROR, "%s is open already in this process, through another handle",
                      path.c_str());
        }
        return IRUVC_ERR_BUSY;
    }
    int rc = f.backend->open(f.self, &dev_cfg);
    if (rc < 0) {
        if (!path.empty()) {
            registry_drop(path, &f);
        }
        return rc;
    }
    f.open_path = path;
    f.state = FRONT_OPEN;
    f.commands_ready = false;
    std::string identity;
    try {
        if (f.backend->device_identity(f.self, &dev_cfg, &identity) >= 0) {
            f.identity = identity;
        }
    } catch (const std::bad_alloc&) {
        f.identity.clear();
    }
    return rc;
}

// The mode of a device's modes that the stream param ran: the same size and frame rate.
// Its tag into *param; false when the device no longer offers it.
bool find_same_mode(const camera_stream_info_t* modes, int count, camera_param_t* param)
{
    for (int i = 0; i < count; i++) {
        const camera_stream_info_t& m = modes[i];
        if (m.width != param->width || m.height != param->height) {
            continue;
        }
        for (int r = 0; r < 32 && m.fps[r] != 0; r++) {
            if (m.fps[r] == param->fps) {
                param->stream_tag = m.stream_tag;
                return true;
            }
        }
    }
    return false;
}

// uvc_handle_reconnect, under the handle's lock.
int reconnect_locked(front_t& f, front_hold_t& hold)
{
    if (f.state == FRONT_IDLE || f.identity.empty() || f.stream.frame_size == 0) {
        return IRUVC_ERR_STATE;
    }
    close_locked(f, hold);
    if (f.state != FRONT_INITIALISED) {
        return IRUVC_ERR_STATE; // released by another call while the lock was let go
    }
    dev_cfg_t devs[IRUVC_MAX_DEVICES];
    std::vector<std::string> paths;
    int n = f.backend->list(f.self, devs, &paths, IRUVC_MAX_DEVICES);
    if (n < 0) {
        return n;
    }
    paths.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        std::string identity;
        if (f.backend->device_identity(f.self, &devs[i], &identity) < 0 || identity != f.identity) {
            continue;
        }
        const std::string& path = paths[static_cast<size_t>(i)];
        if (!path.empty() && !registry_claim(path, &f)) {
            // Another handle took it meanwhile: it is not this handle's to take back.
            return IRUVC_ERR_NO_DEVICE;
        }
        camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES];
        std::memset(modes, 0, sizeof modes);
        camera_param_t param = f.stream;
        param.dev_cfg = devs[i];
        int rc = f.backend->info_get(f.self, &devs[i], modes, IRUVC_MAX_STREAM_MODES);
        if (rc >= 0 && !find_same_mode(modes, rc, &param)) {
            IRUVC_LOG(SDK_LOG_ERROR, "%s is back but no longer offers %ux%u at %d fps",
                      path.c_str(), param.width, param.height, param.fps);
            rc = IRUVC_ERR_NOT_SUPPORTED;
        }
        if (rc >= 0) {
            rc = f.backend->open(f.self, &devs[i]);
        }
        if (rc < 0) {
            if (!path.empty()) {
                registry_drop(path, &f);
            }
            return rc;
        }
        rc = f.backend->stream_start(f.self, &param);
        if (rc < 0) {
            f.backend->close(f.self);
            if (!path.empty()) {
                registry_drop(path, &f);
            }
            return rc;
        }
        f.open_path = path;
        if (selects_one(f) && f.kind != CAMERA_USB && f.index < 0) {
            // v4l2:PATH, mf:LINK: the name follows the camera to its new node.
            f.selected_path = path;
        }
        f.stream = param;
        f.state = FRONT_STREAMING;
        return 0;
    }
    return IRUVC_ERR_NO_DEVICE;
}

int handle_stream_start(front_t& f, camera_param_t camera_param, user_callback_t* user_callback)
{
    trace_param(f.trace, "uvc_camera_stream_start", camera_param,
                user_callback != nullptr ? " callback" : " null");
    front_hold_t hold(f);
    if (f.state != FRONT_OPEN) {
        return IRUVC_ERR_STATE;
    }
    const uint64_t size = static_cast<uint64_t>(camera_param.width) * camera_param.height * 2;
    if (size == 0 || size != camera_param.frame_size ||
        (user_callback != nullptr && user_callback->callback == nullptr)) {
        return IRUVC_ERR_PARAM;
    }
    int rc = f.backend->stream_start(f.self, &camera_param);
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
    f.backend->stream_close(f.self);
    f.state = FRONT_OPEN;
    return IRUVC_ERR_IO;
}

int handle_frame_get(front_t& f, void* frame_buf)
{
    trace_line(f.trace, "uvc_frame_get");
    if (frame_buf == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_hold_t hold(f);
    if (f.state != FRONT_STREAMING || f.has_callback) {
        return IRUVC_ERR_STATE; // with a callback, the library's own thread takes the frames
    }
    const uint32_t timeout = f.stream.timeout_ms != 0 ? f.stream.timeout_ms : default_timeout_ms;
    return f.backend->frame_get(f.self, frame_buf, f.stream.frame_size, timeout);
}

int handle_stream_close(front_t& f)
{
    trace_line(f.trace, "uvc_camera_stream_close");
    front_hold_t hold(f);
    if (f.state != FRONT_STREAMING || on_callback_thread(f)) {
        trace_flush(f.trace);
        return IRUVC_ERR_STATE;
    }
    stop_callback_thread(f, hold);
    if (f.state != FRONT_STREAMING) {
        // Another call (a release) ended the stream while the lock was let go for the join.
        trace_flush(f.trace);
        return IRUVC_ERR_STATE;
    }
    int rc = f.backend->stream_close(f.self);
    if (rc >= 0) {
        f.state = FRONT_OPEN;
    }
    trace_flush(f.trace);
    return rc;
}

void handle_close(front_t& f)
{
    trace_line(f.trace, "uvc_camera_close");
    front_hold_t hold(f);
    if (!on_callback_thread(f)) {
        close_locked(f, hold);
    }
    trace_flush(f.trace);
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
    return init_locked(f, camera);
}

int uvc_camera_list(dev_cfg_t* devs_cfg)
{
    return handle_list(front(), devs_cfg);
}

int uvc_camera_info_get(dev_cfg_t dev_cfg, camera_stream_info_t* camera_stream_info)
{
    return handle_info_get(front(), dev_cfg, camera_stream_info);
}

int uvc_camera_open(dev_cfg_t dev_cfg)
{
    return handle_open(front(), dev_cfg);
}

void* uvc_frame_buf_create(camera_param_t camera_param)
{
    trace_param(front().trace, "uvc_frame_buf_create", camera_param, "");
    if (camera_param.frame_size == 0) {
        return nullptr;
    }
    // Zero-filled, so a buffer read before its first frame shows black and absolute zero
    // rather than whatever the heap held.
    return std::calloc(camera_param.frame_size, 1);
}

int uvc_camera_stream_start(camera_param_t camera_param, user_callback_t* user_callback)
{
    return handle_stream_start(front(), camera_param, user_callback);
}

int vdcmd_init(void)
{
    front_t& f = front();
    trace_line(f.trace, "vdcmd_init");
    front_hold_t hold(f);
    if (f.state < FRONT_OPEN) {
        return IRUVC_ERR_STATE;
    }
    f.commands_ready = true;
    return 0;
}

int uvc_frame_get(void* frame_buf)
{
    return handle_frame_get(front(), frame_buf);
}

int uvc_camera_stream_close(void)
{
    return handle_stream_close(front());
}

void uvc_frame_buf_release(void* frame_buf)
{
    trace_line(front().trace, "uvc_frame_buf_release");
    std::free(frame_buf);
}

void uvc_camera_close(void)
{
    handle_close(front());
}

void uvc_camera_release(void)
{
    front_t& f = front();
    trace_t* trace = f.trace;
    trace_line(trace, "uvc_camera_release");
    front_hold_t hold(f);
    if (on_callback_thread(f)) {
        trace_flush(trace);
        return;
    }
    release_locked(f, hold);
    // Calls before the next init trace where they always have.
    f.trace = trace_of(trace_setting);
    trace_stop(trace);
}

// ---- Handles ---------------------------------------------------------------------------

int uvc_handle_init(const char* camera, uvc_handle_t** handle)
{
    if (handle == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_t* f = new (std::nothrow) front_t();
    if (f == nullptr) {
        return IRUVC_ERR_IO;
    }
    f->trace = trace_of(trace_setting);
    int rc;
    {
        front_hold_t hold(*f);
        rc = init_locked(*f, camera);
    }
    if (rc < 0) {
        delete f;
        return rc;
    }
    *handle = f;
    return rc;
}

int uvc_handle_list(uvc_handle_t* handle, dev_cfg_t* devs_cfg)
{
    return handle != nullptr ? handle_list(*handle, devs_cfg) : IRUVC_ERR_PARAM;
}

int uvc_handle_list_entries(uvc_handle_t* handle, uvc_device_entry_t* entries, int cap)
{
    if (handle == nullptr || cap < 0 || (entries == nullptr && cap > 0)) {
        return IRUVC_ERR_PARAM;
    }
    front_t& f = *handle;
    trace_line(f.trace, "uvc_camera_list");
    front_hold_t hold(f);
    if (f.state == FRONT_IDLE) {
        return IRUVC_ERR_STATE;
    }
    std::vector<listed_t> listed;
    const int rc = list_locked(f, &listed);
    if (rc < 0) {
        return rc;
    }
    int count = 0;
    for (const listed_t& d : listed) {
        if (count == cap) {
            break;
        }
        if (d.path.size() >= IRUVC_PATH_BYTES) {
            // Never cut: a path that does not fit would name another device, or none.
            IRUVC_LOG(SDK_LOG_ERROR, "a device path of %lu bytes is left out of the listing",
                      static_cast<unsigned long>(d.path.size()));
            continue;
        }
        uvc_device_entry_t& e = entries[count++];
        std::memset(&e, 0, sizeof e);
        e.dev_cfg = d.dev;
        std::memcpy(e.path, d.path.c_str(), d.path.size() + 1);
        e.open_in_process = d.open_elsewhere || d.open_here ? 1 : 0;
        if (d.port.size() < sizeof e.port) {
            std::memcpy(e.port, d.port.c_str(), d.port.size() + 1);
        }
    }
    return count;
}

int uvc_handle_info_get(uvc_handle_t* handle, dev_cfg_t dev_cfg,
                        camera_stream_info_t* camera_stream_info)
{
    return handle != nullptr ? handle_info_get(*handle, dev_cfg, camera_stream_info)
                             : IRUVC_ERR_PARAM;
}

int uvc_handle_open(uvc_handle_t* handle, dev_cfg_t dev_cfg)
{
    return handle != nullptr ? handle_open(*handle, dev_cfg) : IRUVC_ERR_PARAM;
}

int uvc_handle_stream_start(uvc_handle_t* handle, camera_param_t camera_param,
                            user_callback_t* user_callback)
{
    return handle != nullptr ? handle_stream_start(*handle, camera_param, user_callback)
                             : IRUVC_ERR_PARAM;
}

int uvc_handle_frame_get(uvc_handle_t* handle, void* frame_buf)
{
    return handle != nullptr ? handle_frame_get(*handle, frame_buf) : IRUVC_ERR_PARAM;
}

int uvc_handle_stream_close(uvc_handle_t* handle)
{
    return handle != nullptr ? handle_stream_close(*handle) : IRUVC_ERR_PARAM;
}

int uvc_handle_device_path(uvc_handle_t* handle, char* path, size_t size)
{
    if (handle == nullptr || path == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_hold_t hold(*handle);
    const std::string& open = handle->open_path;
    if (open.size() >= size) {
        return IRUVC_ERR_PARAM;
    }
    std::memcpy(path, open.c_str(), open.size() + 1);
    return 0;
}

int uvc_handle_reconnect(uvc_handle_t* handle)
{
    if (handle == nullptr || handle == &front()) {
        return IRUVC_ERR_PARAM;
    }
    trace_line(handle->trace, "uvc_camera_reconnect");
    front_hold_t hold(*handle);
    if (handle->has_callback || on_callback_thread(*handle)) {
        return IRUVC_ERR_STATE; // a callback stream's thread takes the frames, and the losses
    }
    try {
        return reconnect_locked(*handle, hold);
    } catch (const std::bad_alloc&) {
        return IRUVC_ERR_IO;
    }
}

void uvc_handle_close(uvc_handle_t* handle)
{
    if (handle != nullptr) {
        handle_close(*handle);
    }
}

void uvc_handle_release(uvc_handle_t* handle)
{
    if (handle == nullptr || handle == &front()) {
        return;
    }
    trace_t* trace = handle->trace;
    trace_line(trace, "uvc_camera_release");
    {
        front_hold_t hold(*handle);
        if (on_callback_thread(*handle)) {
            // From inside its own callback: the handle cannot end the thread it runs on.
            trace_flush(trace);
            return;
        }
        release_locked(*handle, hold);
    }
    // A trace of its own is closed as the default handle's is at its release; one it shares
    // with the default handle stays as that handle left it.
    if (trace != default_handle_trace()) {
        trace_stop(trace);
    } else {
        trace_flush(trace);
    }
    delete handle;
}

trace_t* default_handle_trace(void)
{
    return front().trace;
}

void* default_instance_of(const uvc_backend_t* backend)
{
    const front_t& f = front();
    return f.backend == backend ? f.self : nullptr;
}

int get_device_info(int kind, uint8_t* id_data)
{
    trace_line(front().trace, "get_device_info %d", kind);
    if (id_data == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    uvc_command_t cmd = make_command(UVC_CMD_GET_DEVICE_INFO, kind, 0);
    cmd.data = id_data;
    return run_command(cmd);
}

int shutter_sta_set(int enable)
{
    trace_line(front().trace, "shutter_sta_set %d", enable);
    return run_command(make_command(UVC_CMD_SHUTTER_STA_SET, enable, 0));
}

int shutter_manual_switch(int mode)
{
    trace_line(front().trace, "shutter_manual_switch %d", mode);
    return run_command(make_command(UVC_CMD_SHUTTER_MANUAL_SWITCH, mode, 0));
}

int ooc_b_update(int mode)
{
    trace_line(front().trace, "ooc_b_update %d", mode);
    return run_command(make_command(UVC_CMD_OOC_B_UPDATE, mode, 0));
}

int zoom_center_up(int mode, int step)
{
    trace_line(front().trace, "zoom_center_up %d %d", mode, step);
    return run_command(make_command(UVC_CMD_ZOOM_CENTER_UP, mode, step));
}

int zoom_center_down(int mode, int step)
{
    trace_line(front().trace, "zoom_center_down %d %d", mode, step);
    return run_command(make_command(UVC_CMD_ZOOM_CENTER_DOWN, mode, step));
}

int gamma_param_get(uint8_t* gamma_param)
{
    trace_line(front().trace, "gamma_param_get");
    if (gamma_param == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    uvc_command_t cmd = make_command(UVC_CMD_GAMMA_PARAM_GET, 0, 0);
    cmd.data = gamma_param;
    return run_command(cmd);
}

int tpd_show_point_temp(int index, int mode, dev_point_t point)
{
    trace_line(front().trace, "tpd_show_point_temp %d %d %u %u", index, mode, point.x, point.y);
    uvc_command_t cmd = make_command(UVC_CMD_TPD_SHOW_POINT_TEMP, index, mode);
    cmd.args[2] = point.x;
    cmd.args[3] = point.y;
    return run_command(cmd);
}

int tpd_hide_point_temp(int index, int mode)
{
    trace_line(front().trace, "tpd_hide_point_temp %d %d", index, mode);
    return run_command(make_command(UVC_CMD_TPD_HIDE_POINT_TEMP, index, mode));
}

int tpd_show_rect_temp(int index, int mode, dev_rect_t rect)
{
    trace_line(front().trace, "tpd_show_rect_temp %d %d %u %u %u %u", index, mode, rect.start_x,
               rect.start_y, rect.end_x, rect.end_y);
    uvc_command_t cmd = make_command(UVC_CMD_TPD_SHOW_RECT_TEMP, index, mode);
    cmd.args[2] = rect.start_x;
    cmd.args[3] = rect.start_y;
    cmd.args[4] = rect.end_x;
    cmd.args[5] = rect.end_y;
    return run_command(cmd);
}

int tpd_hide_rect_temp(int index, int mode)
{
    trace_line(front().trace, "tpd_hide_rect_temp %d %d", index, mode);
    return run_command(make_command(UVC_CMD_TPD_HIDE_RECT_TEMP, index, mode));
}

// ---- A recording's settings with its frames (quillet's own addition) --------------------------

namespace {

// Not traced: it asks what the recording holds, not the device.
int handle_frame_settings(front_t& f, const char** before, const char** after)
{
    if (before == nullptr || after == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    front_hold_t hold(f);
    if (f.state != FRONT_STREAMING ||
        (f.backend != replay_backend(1) && f.backend != replay_backend(0))) {
        return 0;
    }
    return replay_frame_settings(f.self, before, after);
}

void handle_set_wait_cancel(front_t& f, uvc_wait_cancel_t fn, void* arg)
{
    front_hold_t hold(f);
    if (f.state >= FRONT_INITIALISED &&
        (f.backend == replay_backend(1) || f.backend == replay_backend(0))) {
        replay_set_wait_cancel(f.self, fn, arg);
    }
}

} // namespace

void uvc_set_wait_cancel(uvc_wait_cancel_t fn, void* arg)
{
    handle_set_wait_cancel(front(), fn, arg);
}

void uvc_handle_set_wait_cancel(uvc_handle_t* handle, uvc_wait_cancel_t fn, void* arg)
{
    if (handle != nullptr) {
        handle_set_wait_cancel(*handle, fn, arg);
    }
}

int uvc_frame_settings(const char** before, const char** after)
{
    return handle_frame_settings(front(), before, after);
}

int uvc_handle_frame_settings(uvc_handle_t* handle, const char** before, const char** after)
{
    return handle != nullptr ? handle_frame_settings(*handle, before, after) : IRUVC_ERR_PARAM;
}
