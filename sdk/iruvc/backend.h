// The seam between libiruvc's public functions (iruvc.cpp) and the backends that drive a
// device kind: the simulated camera (sim/), the V4L2 camera (v4l2/), the Media Foundation
// camera (mf/) and the replay camera (replay/).
//
// The front chooses one backend for each handle from its camera name, keeps the state machine
// (initialised, open, streaming), traces calls when QUILLET_SIM_TRACE is set, runs the callback
// thread of a stream started with a callback, and serialises device commands against frame
// fetches. A backend only talks to its devices. Every int result: 0 or more success, negative an
// IRUVC_ERR_* code (or a code injected into the simulated camera), passed on unchanged.
#ifndef QUILLET_SDK_IRUVC_BACKEND_H
#define QUILLET_SDK_IRUVC_BACKEND_H

#include <atomic>
#include <stdint.h>
#include <string>
#include <vector>

#include "sdk/iruvc.h"

// The device commands, as the front hands them on.
typedef enum uvc_command_id_t {
    UVC_CMD_GET_DEVICE_INFO,       // data: 8 bytes out
    UVC_CMD_SHUTTER_STA_SET,       // arg0: 0 or 1
    UVC_CMD_SHUTTER_MANUAL_SWITCH, // arg0
    UVC_CMD_OOC_B_UPDATE,          // arg0
    UVC_CMD_ZOOM_CENTER_UP,        // arg0 mode, arg1 step
    UVC_CMD_ZOOM_CENTER_DOWN,      // arg0 mode, arg1 step
    UVC_CMD_GAMMA_PARAM_GET,       // data: 5 bytes out
    UVC_CMD_TPD_SHOW_POINT_TEMP,   // arg0 index, arg1 mode, arg2 x, arg3 y
    UVC_CMD_TPD_HIDE_POINT_TEMP,   // arg0 index, arg1 mode
    UVC_CMD_TPD_SHOW_RECT_TEMP, // arg0 index, arg1 mode, arg2..arg5 start x, start y, end x, end y
    UVC_CMD_TPD_HIDE_RECT_TEMP  // arg0 index, arg1 mode
} uvc_command_id_t;

typedef struct uvc_command_t {
    uvc_command_id_t id;
    int32_t args[6];
    uint8_t* data; // the caller's buffer for the commands that fill one, else null
} uvc_command_t;

// What a camera name asks of a backend, as the front hands it to init.
typedef struct backend_target_t {
    int paced;        // sim and replay: 1 at the mode's or the recording's pace, 0 unpaced
    int index;        // sim:N: N (its scene, QUILLET_SIM_FAULTS_N); -1 for plain sim and others
    const char* file; // replay: the recording; null for the others
} backend_target_t;

// One backend: a set of functions over instances of its own. init makes an instance, which
// every other function takes as self, until release frees it; two instances share nothing on
// the frame path, so two handles stream at once. The front calls an instance's functions one
// at a time (under the handle's lock), but instances of one backend on different threads at
// once.
typedef struct uvc_backend_t {
    const char* name; // "sim", "sim-fast", "v4l2", "mf", "replay", "replay-fast"

    // Takes the backend's settings and makes *self; a bad one is named on standard error and
    // fails, *self left alone.
    int (*init)(const backend_target_t* target, void** self);
    // Fills up to cap devices, and when paths is not null sets it to each one's path as a
    // camera name gives it ("sim:1", "v4l2:/dev/video2", "mf:LINK", "replay:FILE"); returns
    // how many.
    int (*list)(void* self, dev_cfg_t* devs, std::vector<std::string>* paths, int cap);
    // The path, as list gives it, of a device of the last listing; IRUVC_ERR_NO_DEVICE for one
    // the listing did not give.
    int (*device_path)(void* self, const dev_cfg_t* dev, std::string* path);
    // Fills up to cap stream modes of a listed device; returns how many.
    int (*info_get)(void* self, const dev_cfg_t* dev, camera_stream_info_t* modes, int cap);
    int (*open)(void* self, const dev_cfg_t* dev);
    // Starts streaming the mode of param.
    int (*stream_start)(void* self, const camera_param_t* param);
    // Waits at most timeout_ms for the newest complete frame and copies exactly frame_size
    // bytes of it into frame_buf.
    int (*frame_get)(void* self, void* frame_buf, uint32_t frame_size, uint32_t timeout_ms);
    int (*stream_close)(void* self);
    void (*close)(void* self);
    // Gives back everything init took and frees self; the dev_cfg_t names stay valid until here.
    void (*release)(void* self);
    int (*command)(void* self, const uvc_command_t* cmd);
    // What stays the same of a device of the last listing while it is unplugged and plugged in
    // again, and tells it from every other device: its USB port ("usb-1-2.3") where the system
    // gives one, else its ids and serial, a recording's path, a simulated entry ("sim:1");
    // IRUVC_ERR_NO_DEVICE for one the listing did not give.
    int (*device_identity)(void* self, const dev_cfg_t* dev, std::string* identity);
} uvc_backend_t;

// A backend's command for a camera whose command protocol is unknown: returns
// IRUVC_ERR_NOT_SUPPORTED and says so on standard error the first time after warned was cleared
// (each backend clears its flag when it opens a camera). camera names the kind in the line.
int backend_command_not_supported(std::atomic<bool>* warned, const char* camera);

// The backends. v4l2_backend is null where V4L2 does not exist (Windows), mf_backend where
// Media Foundation does not (everywhere else).
const uvc_backend_t* sim_backend(int paced);
const uvc_backend_t* v4l2_backend(void);
const uvc_backend_t* mf_backend(void);
// The replay camera (replay/replay_camera.cpp); init opens target->file.
const uvc_backend_t* replay_backend(int paced);
// A replay camera's measurement settings at the frame it handed out last, when they changed
// there (or it is the stream's first frame): *before the recording's settings until then (null
// at the first frame), *after those from it on, JSON texts ("" for none) valid until release;
// 1. 0 when nothing changed or the frame was asked about already.
int replay_frame_settings(void* self, const char** before, const char** after);
// What a paced replay's wait for a frame asks whether to give up (uvc_set_wait_cancel).
void replay_set_wait_cancel(void* self, uvc_wait_cancel_t fn, void* arg);

// The instance of the default handle (the one the uvc_camera_* calls act on) when it runs
// backend, else null: for looks at a backend's state in tests, with no other thread inside the
// library.
void* default_instance_of(const uvc_backend_t* backend);

#endif
