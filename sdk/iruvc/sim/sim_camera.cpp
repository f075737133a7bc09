// The simulated camera: devices, stream modes, injected failures and pacing from the QUILLET_SIM_*
// settings, frames from sim_scene, and a device that remembers what its commands told it.
#include "sim_camera.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "device_events.h"
#include "iruvc_log.h"
#include "sdk_env.h"
#include "sdk_thread.h"
#include "settings.h"
#include "sim_scene.h"

const uint8_t sim_device_info_bytes[8] = {0x01, 0x02, 0x00, 0x10, 0x39, 0x01, 0x0b, 0xda};
// Enabled, two curve values, brightness 50 (0x0032, low byte first).
const uint8_t sim_gamma_param_bytes[5] = {0x01, 0x28, 0x64, 0x32, 0x00};

namespace {

using sim_clock = std::chrono::steady_clock;

// The four-character code the simulated modes report: 16-bit grey samples.

// Unpaced, the camera renders the frame it expects to be fetched next while the capture works
// on the last one, as a real camera has its next frame on the way: a fetch is then one copy.
// The worker reads only the scene and its own buffer; the fetching thread hands it an index
// and takes its buffer, both under lock.
struct sim_render_ahead_t {
    std::mutex lock;
    std::condition_variable changed;
    std::thread worker;
    std::vector<uint16_t> frame; // the frame rendered ahead, valid when ready
    uint64_t index = 0;          // the scene index it was asked for
    enum { IDLE, REQUESTED, RENDERING, READY } state = IDLE;
    bool stop = false;
};

struct sim_camera_t {
    bool initialised = false;
    bool paced = false;
    int index = -1;       // N of sim:N, -1 for plain sim (any entry)
    int opened = -1;      // the entry open, or -1
    uint32_t variant = 0; // the scene of the entry open: its N, or its rank among its kind
    sim_scene_kind_t scene_kind = SIM_SCENE_ROOM;
    sim_device_list_t devices{};
    char names[IRUVC_MAX_DEVICES][48]{}; // the dev_cfg_t names point here
    sim_mode_list_t modes{};
    sim_faults_t faults{};
    int frame_get_used = 0; // letters of faults.frame_get used up since init
    bool unplugged = false; // faults.unplug has pulled the cable once (it does so once a handle)
    uint64_t fetches = 0;   // fetches of the stream since its start

    bool open = false;
    sim_device_state_t device{};

    bool streaming = false;
    sim_mode_t mode{};
    uint32_t frame_size = 0;
    sim_scene_t scene{};
    uint64_t delivered = 0;  // frames handed out since the stream started
    uint64_t last_index = 0; // the scene index of the frame handed out last
    uint64_t frozen_index = 0;
    int freeze_frames = 1; // frames of one shutter freeze in this mode
    sim_clock::duration period{};
    sim_clock::time_point last_tick{};   // when the frame handed out last was made
    sim_render_ahead_t* ahead = nullptr; // unpaced streams only
};

// The simulated devices that are unplugged now, by entry, and until when: shared by every
// instance of the process, since a device that is gone is gone from every listing. Guarded by
// its lock; taken inside a backend call, never around another lock.
struct sim_unplugs_t {
    std::mutex lock;
    sim_clock::time_point gone_until[IRUVC_MAX_DEVICES]{};
};

sim_unplugs_t& unplugs()
{
    static sim_unplugs_t* u = new sim_unplugs_t(); // never destroyed, as the library's handles
    return *u;
}

bool entry_gone(int i)
{
    if (i < 0 || i >= IRUVC_MAX_DEVICES) {
        return false;
    }
    sim_unplugs_t& u = unplugs();
    std::lock_guard<std::mutex> hold(u.lock);
    return sim_clock::now() < u.gone_until[i];
}

void unplug_entry(int i, uint32_t ms)
{
    if (i < 0 || i >= IRUVC_MAX_DEVICES) {
        return;
    }
    {
        sim_unplugs_t& u = unplugs();
        std::lock_guard<std::mutex> hold(u.lock);
        u.gone_until[i] = sim_clock::now() + std::chrono::milliseconds(ms);
    }
    IRUVC_LOG(SDK_LOG_DEBUG, "simulated device sim:%d unplugged for %u ms", i, ms);
    device_events_note_in(ms);
}

// A simulated camera: one instance per handle, made by init and freed by release. Written
// and read only inside the backend's functions, which the front calls one at a time under the
// handle's mutex (sim_device_state_get: tests, with no other thread inside the library).
sim_camera_t& sim(void* self)
{
    return *static_cast<sim_camera_t*>(self);
}

// A setting's text, null when it is unset; *text holds it until the next read.
const char* setting(const char* name, std::string* text)
{
    return sdk_env_read(name, text) ? text->c_str() : nullptr;
}

int refuse(const char* name, const char* value, const char* why)
{
    IRUVC_LOG(SDK_LOG_ERROR, "%s=\"%s\" refused: %s", name, value, why);
    return IRUVC_ERR_SETTING;
}

// The entry a dev_cfg_t stands for: the one its name points into first (two entries may have
// the same ids), then the first with its ids. A camera of sim:N has entry N alone.
int find_device(const sim_camera_t& s, const dev_cfg_t* dev)
{
    auto matches = [&s, dev](int i) {
        return s.devices.ids[i].vid == dev->vid && s.devices.ids[i].pid == dev->pid;
    };
    if (s.index >= 0) {
        return s.index < s.devices.count && matches(s.index) ? s.index : -1;
    }
    for (int i = 0; i < s.devices.count; i++) {
        if (dev->name == s.names[i] && matches(i)) {
            return i;
        }
    }
    for (int i = 0; i < s.devices.count; i++) {
        if (matches(i)) {
            return i;
        }
    }
    return -1;
}

// The scene of entry i: sim:N draws scene N; plain sim draws the entry's rank among the
// entries of its ids, so that the first camera of a kind shows what it always has.
uint32_t scene_variant(const sim_camera_t& s, int i)
{
    if (s.index >= 0) {
        return static_cast<uint32_t>(s.index);
    }
    uint32_t rank = 0;
    for (int j = 0; j < i; j++) {
        if (s.devices.ids[j].vid == s.devices.ids[i].vid &&
            s.devices.ids[j].pid == s.devices.ids[i].pid) {
            rank++;
        }
    }
    return rank;
}

void render_ahead_loop(sim_render_ahead_t* a, const sim_scene_t* scene)
{
    std::unique_lock<std::mutex> hold(a->lock);
    while (true) {
        a->changed.wait(hold, [a] { return a->stop || a->state == sim_render_ahead_t::REQUESTED; });
        if (a->stop) {
            return;
        }
        a->state = sim_render_ahead_t::RENDERING;
        uint64_t index = a->index;
        hold.unlock();
        sim_scene_render(scene, index, a->frame.data());
        hold.lock();
        a->state = sim_render_ahead_t::READY;
        a->changed.notify_all();
    }
}

// Starts the worker for a stream just prepared; without one, fetches render themselves.
void start_render_ahead(sim_camera_t& s)
{
    sim_render_ahead_t* a = new (std::nothrow) sim_render_ahead_t;
    if (a == nullptr) {
        return;
    }
    try {
        a->frame.resize(s.frame_size / 2);
        a->state = sim_render_ahead_t::REQUESTED;
        a->index = 0;
        a->worker = sdk_thread_start(render_ahead_loop, a, &s.scene);
    } catch (...) {
        delete a;
        return;
    }
    s.ahead = a;
}

void stop_render_ahead(sim_camera_t& s)
{
    sim_render_ahead_t* a = s.ahead;
    if (a == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(a->lock);
        a->stop = true;
    }
    a->changed.notify_all();
    a->worker.join();
    delete a;
    s.ahead = nullptr;
}

// Copies the frame of index into frame_buf: the one rendered ahead when it is that one,
// otherwise rendered now; then asks for next_index to be rendered ahead.
void deliver_frame(sim_camera_t& s, uint64_t index, uint64_t next_index, uint16_t* frame_buf)
{
    sim_render_ahead_t* a = s.ahead;
    if (a == nullptr) {
        sim_scene_render(&s.scene, index, frame_buf);
        return;
    }
    std::unique_lock<std::mutex> hold(a->lock);
    if (a->index == index) {
        // Asked for or being rendered: wait for it rather than render it twice.
        a->changed.wait(hold, [a] {
            return a->state == sim_render_ahead_t::READY || a->state == sim_render_ahead_t::IDLE;
        });
    } else {
        // The worker may be busy with a frame that is not wanted; let it finish first, since
        // its buffer is about to be asked for another index.
        a->changed.wait(hold, [a] { return a->state != sim_render_ahead_t::RENDERING; });
    }
    if (a->state == sim_render_ahead_t::READY && a->index == index) {
        std::memcpy(frame_buf, a->frame.data(), s.frame_size);
    } else {
        sim_scene_render(&s.scene, index, frame_buf);
    }
    a->index = next_index;
    a->state = sim_render_ahead_t::REQUESTED;
    hold.unlock();
    a->changed.notify_all();
}

void stop_stream(sim_camera_t& s)
{
    s.streaming = false;
    stop_render_ahead(s);
    sim_scene_free(&s.scene);
    s.device.freeze_left = 0;
}

void start_freeze(sim_camera_t& s)
{
    s.device.shutter_count++;
    if (s.streaming) {
        s.frozen_index = s.delivered > 0 ? s.last_index : 0;
        s.device.freeze_left = s.freeze_frames;
    }
}

// Waits for the next frame of the mode's clock. A frame that came while nobody was fetching
// waits in the device, as a real camera's does, so a late fetch returns the newest at once.
int wait_for_frame(sim_camera_t& s, uint32_t timeout_ms)
{
    const sim_clock::time_point now = sim_clock::now();
    const sim_clock::time_point next = s.last_tick + s.period;
    if (now >= next) {
        s.last_tick += ((now - s.last_tick) / s.period) * s.period;
        return 0;
    }
    const std::chrono::milliseconds timeout(timeout_ms);
    if (next - now > timeout) {
        std::this_thread::sleep_for(timeout);
        return IRUVC_ERR_TIMEOUT;
    }
    std::this_thread::sleep_until(next);
    s.last_tick = next;
    return 0;
}

// Takes the settings into the fresh s; QUILLET_SIM_FAULTS_N in place of QUILLET_SIM_FAULTS
// for sim:N.
int sim_setup(sim_camera_t& s, const backend_target_t* target)
{
    const bool paced = target->paced != 0;
    s.index = target->index;
    char why[SIM_SETTING_WHY_SIZE];
    std::string text;
    const char* value = setting("QUILLET_SIM_SCENE", &text);
    if (parse_sim_scene(value, &s.scene_kind, why, sizeof why) < 0) {
        return refuse("QUILLET_SIM_SCENE", value, why);
    }
    value = setting("QUILLET_SIM_DEVICES", &text);
    if (parse_sim_devices(value, &s.devices, why, sizeof why) < 0) {
        return refuse("QUILLET_SIM_DEVICES", value, why);
    }
    value = setting("QUILLET_SIM_MODES", &text);
    if (parse_sim_modes(value, &s.modes, why, sizeof why) < 0) {
        return refuse("QUILLET_SIM_MODES", value, why);
    }
    char faults_name[48];
    sim_setting_name("QUILLET_SIM_FAULTS", s.index, faults_name, sizeof faults_name);
    value = setting(faults_name, &text);
    if (parse_sim_faults(value, &s.faults, why, sizeof why) < 0) {
        return refuse(faults_name, value, why);
    }
    if (s.faults.init != 0) {
        return s.faults.init;
    }
    for (int i = 0; i < s.devices.count; i++) {
        const sim_device_id_t id = s.devices.ids[i];
        if (id.vid == 0x0bda && id.pid == 0x3901) {
            std::snprintf(s.names[i], sizeof s.names[i], "Thermal Camera 256x192");
        } else {
            std::snprintf(s.names[i], sizeof s.names[i], "Simulated device %d", i + 1);
        }
    }
    s.paced = paced;
    s.initialised = true;
    IRUVC_LOG(SDK_LOG_DEBUG, "simulated camera: %d devices, %d modes, %s", s.devices.count,
              s.modes.count, paced ? "paced" : "unpaced");
    return 0;
}

int sim_init(const backend_target_t* target, void** self)
{
    sim_camera_t* made = new (std::nothrow) sim_camera_t();
    if (made == nullptr) {
        return IRUVC_ERR_IO;
    }
    int rc = sim_setup(*made, target);
    if (rc < 0) {
        delete made;
        return rc;
    }
    *self = made;
    return rc;
}

int sim_list(void* self, dev_cfg_t* devs, std::vector<std::string>* paths, int cap)
{
    sim_camera_t& s = sim(self);
    if (s.faults.list != 0) {
        return s.faults.list;
    }
    // An unplugged entry is left out; the others keep their paths (sim:N names an entry).
    if (paths != nullptr) {
        paths->clear();
    }
    int n = 0;
    for (int i = 0; i < s.devices.count && n < cap; i++) {
        if (entry_gone(i)) {
            continue;
        }
        devs[n].pid = s.devices.ids[i].pid;
        devs[n].vid = s.devices.ids[i].vid;
        devs[n].name = s.names[i];
        if (paths != nullptr) {
            paths->push_back("sim:" + std::to_string(i));
        }
        n++;
    }
    return n;
}

int sim_device_path(void* self, const dev_cfg_t* dev, std::string* path)
{
    const int i = find_device(sim(self), dev);
    if (i < 0) {
        return IRUVC_ERR_NO_DEVICE;
    }
    *path = "sim:" + std::to_string(i);
    return 0;
}

int sim_device_identity(void* self, const dev_cfg_t* dev, std::string* identity)
{
    // An entry of QUILLET_SIM_DEVICES stands for one device on one port. The entry a listing
    // gave is known by its name; a camera of sim:N would take any entry of its ids for its own.
    const sim_camera_t& s = sim(self);
    for (int i = 0; i < s.devices.count; i++) {
        if (dev->name == s.names[i]) {
            *identity = "sim:" + std::to_string(i);
            return 0;
        }
    }
    return sim_device_path(self, dev, identity);
}

int sim_info_get(void* self, const dev_cfg_t* dev, camera_stream_info_t* modes, int cap)
{
    sim_camera_t& s = sim(self);
    if (s.faults.info_get != 0) {
        return s.faults.info_get;
    }
    const int i = find_device(s, dev);
    if (i < 0 || entry_gone(i)) {
        return IRUVC_ERR_NO_DEVICE;
    }
    return fill_stream_modes(&s.modes, modes, cap);
}

int sim_open(void* self, const dev_cfg_t* dev)
{
    sim_camera_t& s = sim(self);
    if (s.faults.open != 0) {
        return s.faults.open;
    }
    const int i = find_device(s, dev);
    if (i < 0 || entry_gone(i)) {
        return IRUVC_ERR_NO_DEVICE;
    }
    s.opened = i;
    s.variant = scene_variant(s, i);
    s.open = true;
    s.device = sim_device_state_t();
    s.device.auto_shutter = 1;
    return 0;
}

int sim_stream_start(void* self, const camera_param_t* param)
{
    sim_camera_t& s = sim(self);
    if (s.faults.stream_start != 0) {
        return s.faults.stream_start;
    }
    if (param->stream_tag < 1 || param->stream_tag > static_cast<uint64_t>(s.modes.count)) {
        return IRUVC_ERR_PARAM;
    }
    const sim_mode_t mode = s.modes.modes[param->stream_tag - 1];
    if (mode.width != param->width || mode.height != param->height) {
        return IRUVC_ERR_PARAM;
    }
    int rc = sim_scene_prepare_variant(&s.scene, s.scene_kind, s.variant, mode.width, mode.height);
    if (rc < 0) {
        return rc;
    }
    if (entry_gone(s.opened)) {
        return IRUVC_ERR_NO_DEVICE;
    }
    s.mode = mode;
    s.frame_size = mode.width * mode.height * 2;
    s.delivered = 0;
    s.fetches = 0;
    s.last_index = 0;
    s.frozen_index = 0;
    s.device.freeze_left = 0;
    s.freeze_frames = std::max(1, (mode.fps * SIM_FREEZE_MS + 999) / 1000);
    s.period = std::chrono::duration_cast<sim_clock::duration>(
        std::chrono::nanoseconds(1000000000 / mode.fps));
    s.last_tick = sim_clock::now();
    s.streaming = true;
    if (!s.paced) {
        start_render_ahead(s);
    }
    IRUVC_LOG(SDK_LOG_DEBUG, "simulated stream %ux%u@%d started", mode.width, mode.height,
              mode.fps);
    return 0;
}

int sim_frame_get(void* self, void* frame_buf, uint32_t frame_size, uint32_t timeout_ms)
{
    sim_camera_t& s = sim(self);
    if (!s.streaming) {
        return IRUVC_ERR_STATE;
    }
    s.fetches++;
    if (!s.unplugged && s.faults.unplug_frame != 0 && s.fetches >= s.faults.unplug_frame) {
        s.unplugged = true;
        unplug_entry(s.opened, s.faults.unplug_ms);
    }
    if (entry_gone(s.opened)) {
        // As a real camera's stream after its cable is pulled: nothing more comes, at once.
        return IRUVC_ERR_NO_DEVICE;
    }
    if (s.frame_get_used < s.faults.frame_get_len) {
        if (s.faults.frame_get[s.frame_get_used++] == 'f') {
            return -1;
        }
    }
    if (frame_size != s.frame_size) {
        return IRUVC_ERR_PARAM;
    }
    if (s.paced) {
        int rc = wait_for_frame(s, timeout_ms);
        if (rc < 0) {
            return rc;
        }
    }
    uint64_t index = s.delivered;
    if (s.device.freeze_left > 0) {
        s.device.freeze_left--;
        index = s.frozen_index;
    }
    // The next fetch shows the next frame, or the frozen one while a shutter freeze lasts.
    uint64_t next_index = s.device.freeze_left > 0 ? s.frozen_index : s.delivered + 1;
    deliver_frame(s, index, next_index, static_cast<uint16_t*>(frame_buf));
    s.last_index = index;
    s.delivered++;
    return 0;
}

int sim_stream_close(void* self)
{
    sim_camera_t& s = sim(self);
    if (s.faults.stream_close != 0) {
        return s.faults.stream_close;
    }
    if (!s.streaming) {
        return IRUVC_ERR_STATE;
    }
    stop_stream(s);
    return 0;
}

void sim_close(void* self)
{
    sim_camera_t& s = sim(self);
    stop_stream(s);
    s.open = false;
    s.opened = -1;
}

void sim_release(void* self)
{
    sim_close(self);
    delete static_cast<sim_camera_t*>(self);
}

bool valid_overlay(int index)
{
    return index >= 0 && index < SIM_OVERLAYS;
}

int sim_command(void* self, const uvc_command_t* cmd)
{
    sim_camera_t& s = sim(self);
    if (!s.open) {
        return IRUVC_ERR_STATE;
    }
    sim_device_state_t& d = s.device;
    const int32_t* a = cmd->args;
    switch (cmd->id) {
    case UVC_CMD_GET_DEVICE_INFO:
        if (a[0] != 0) {
            return IRUVC_ERR_PARAM; // the only kind of information the device has
        }
        std::memcpy(cmd->data, sim_device_info_bytes, sizeof sim_device_info_bytes);
        return 0;
    case UVC_CMD_SHUTTER_STA_SET:
        if (a[0] != 0 && a[0] != 1) {
            return IRUVC_ERR_PARAM;
        }
        d.auto_shutter = a[0];
        return 0;
    case UVC_CMD_SHUTTER_MANUAL_SWITCH:
    case UVC_CMD_OOC_B_UPDATE:
        start_freeze(s);
        return 0;
    case UVC_CMD_ZOOM_CENTER_UP:
    case UVC_CMD_ZOOM_CENTER_DOWN:
        if (a[1] <= 0) {
            return IRUVC_ERR_PARAM;
        }
        // The device stops at its ends rather than refusing a step past them.
        {
            const int step = std::min<int>(a[1], SIM_ZOOM_MAX);
            const int zoom = cmd->id == UVC_CMD_ZOOM_CENTER_UP ? d.zoom + step : d.zoom - step;
            d.zoom = std::clamp<int>(zoom, 0, SIM_ZOOM_MAX);
        }
        return 0;
    case UVC_CMD_GAMMA_PARAM_GET:
        std::memcpy(cmd->data, sim_gamma_param_bytes, sizeof sim_gamma_param_bytes);
        return 0;
    case UVC_CMD_TPD_SHOW_POINT_TEMP:
    case UVC_CMD_TPD_HIDE_POINT_TEMP:
    case UVC_CMD_TPD_SHOW_RECT_TEMP:
    case UVC_CMD_TPD_HIDE_RECT_TEMP:
        break;
    default:
        return IRUVC_ERR_NOT_SUPPORTED;
    }
    const int index = a[0];
    if (!valid_overlay(index)) {
        return IRUVC_ERR_PARAM;
    }
    switch (cmd->id) {
    case UVC_CMD_TPD_SHOW_POINT_TEMP:
        d.point_shown[index] = 1;
        d.point[index] = dev_point_t{static_cast<uint16_t>(a[2]), static_cast<uint16_t>(a[3])};
        break;
    case UVC_CMD_TPD_HIDE_POINT_TEMP:
        d.point_shown[index] = 0;
        break;
    case UVC_CMD_TPD_SHOW_RECT_TEMP:
        d.rect_shown[index] = 1;
        d.rect[index] = dev_rect_t{static_cast<uint16_t>(a[2]), static_cast<uint16_t>(a[3]),
                                   static_cast<uint16_t>(a[4]), static_cast<uint16_t>(a[5])};
        break;
    default:
        d.rect_shown[index] = 0;
        break;
    }
    return 0;
}

const uvc_backend_t sim_paced_backend = {
    "sim",
    sim_init,
    sim_list,
    sim_device_path,
    sim_info_get,
    sim_open,
    sim_stream_start,
    sim_frame_get,
    sim_stream_close,
    sim_close,
    sim_release,
    sim_command,
    sim_device_identity,
};

const uvc_backend_t sim_fast_backend = {
    "sim-fast",          sim_init,  sim_list,         sim_device_path,
    sim_info_get,        sim_open,  sim_stream_start, sim_frame_get,
    sim_stream_close,    sim_close, sim_release,      sim_command,
    sim_device_identity,
};

} // namespace

const uvc_backend_t* sim_backend(int paced)
{
    return paced ? &sim_paced_backend : &sim_fast_backend;
}

int sim_device_state_get(sim_device_state_t* out)
{
    if (out == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    void* self = default_instance_of(&sim_paced_backend);
    if (self == nullptr) {
        self = default_instance_of(&sim_fast_backend);
    }
    if (self == nullptr) {
        return IRUVC_ERR_STATE;
    }
    const sim_camera_t& s = sim(self);
    if (!s.open) {
        return IRUVC_ERR_STATE;
    }
    *out = s.device;
    return 0;
}
