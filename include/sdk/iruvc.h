// libiruvc: UVC camera access and device commands.
//
// One function set whatever drives it; the backend is chosen by uvc_camera_init from
// QUILLET_CAMERA: unset or "auto" real cameras (V4L2 on Linux, Media Foundation on Windows),
// "sim" the simulated camera paced at its mode's frame rate, "sim-fast" the simulated camera
// unpaced, "replay:FILE" and "replay-fast:FILE" a recording (the names of a handle, below, are
// taken too). Every function that reports a status returns an int: 0 or more success, negative
// failure (IRUVC_ERR_*, or a code injected into the simulated camera). Nothing is written to
// standard output; log lines go to standard error.
//
// Threads: uvc_frame_get runs on the acquisition thread while device commands may come from
// another thread; the library orders the two itself.
#ifndef QUILLET_SDK_IRUVC_H
#define QUILLET_SDK_IRUVC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    IRUVC_ERR_PARAM = -1,        // a null pointer or a value the call cannot take
    IRUVC_ERR_SETTING = -2,      // a QUILLET_* setting is malformed (named on standard error)
    IRUVC_ERR_NO_DEVICE = -3,    // no such device, or it vanished
    IRUVC_ERR_STATE = -4,        // called in the wrong state (not initialised, not open, ...)
    IRUVC_ERR_IO = -5,           // the device failed a request
    IRUVC_ERR_TIMEOUT = -6,      // no frame within timeout_ms
    IRUVC_ERR_ACCESS = -7,       // permission denied opening the device
    IRUVC_ERR_NOT_SUPPORTED = -8, // the backend cannot do this (device commands on a real camera)
    IRUVC_ERR_BUSY = -9,          // the device is open in this process already (another handle)
    IRUVC_ERR_ENDED = -10         // the source has no more frames (a recording played to its end)
};

// One listed device, 16 bytes.
typedef struct dev_cfg_t {
    int32_t pid;       // USB product id
    int32_t vid;       // USB vendor id
    const char* name;  // NUL-terminated; owned by the library, valid until uvc_camera_release
} dev_cfg_t;

// One stream mode of a device, 152 bytes.
typedef struct camera_stream_info_t {
    uint64_t stream_tag;   // opaque, identifies the mode to uvc_camera_stream_start
    uint32_t width;        // samples a row
    uint32_t height;       // rows
    uint32_t pixel_format; // the library's own: the format's four-character code
    int32_t fps[32];       // frame rates the mode offers, fastest first, then zeros
    uint32_t reserved;
} camera_stream_info_t;

// The parameters of one stream, 48 bytes.
typedef struct camera_param_t {
    dev_cfg_t dev_cfg;
    uint64_t stream_tag;
    uint32_t width;
    uint32_t height;
    uint32_t frame_size;  // width x height x 2 bytes
    int32_t fps;
    uint32_t timeout_ms;  // how long uvc_frame_get waits for a frame
    uint32_t reserved;
} camera_param_t;

// Called by the library for each frame when streaming with a callback.
typedef void (*uvc_frame_callback_t)(uint16_t* frame, void* usr_param);

// The frame callback record, 16 bytes.
typedef struct user_callback_t {
    uvc_frame_callback_t callback;
    void* usr_param;
} user_callback_t;

// A point of the device's picture, for its own temperature overlay.
typedef struct dev_point_t {
    uint16_t x;
    uint16_t y;
} dev_point_t;

// A rectangle of the device's picture: two corners.
typedef struct dev_rect_t {
    uint16_t start_x;
    uint16_t start_y;
    uint16_t end_x;
    uint16_t end_y;
} dev_rect_t;

#define IRUVC_MAX_DEVICES 64
#define IRUVC_MAX_STREAM_MODES 32
#define IRUVC_PATH_BYTES 512

// ---- Capture path, in calling order -----------------------------------------------------

// NUL-terminated version text.
const char* libiruvc_version(void);

// Log level: 0 silent, 1 errors and warnings, 2 also debugging lines; on standard error.
void iruvc_log_register(int level);

// Reads the settings and chooses the backend; a bad setting fails with IRUVC_ERR_SETTING.
int uvc_camera_init(void);

// quillet's own addition: uvc_camera_init with camera in place of QUILLET_CAMERA's value (null:
// QUILLET_CAMERA's), so that a host chooses the camera without changing its environment.
int uvc_camera_init_camera(const char* camera);

// Fills one entry per device from devs_cfg[0] (at most IRUVC_MAX_DEVICES); returns the count.
int uvc_camera_list(dev_cfg_t* devs_cfg);

// Fills one entry per stream mode (at most IRUVC_MAX_STREAM_MODES); returns the count.
int uvc_camera_info_get(dev_cfg_t dev_cfg, camera_stream_info_t* camera_stream_info);

// Opens the device.
int uvc_camera_open(dev_cfg_t dev_cfg);

// A raw frame buffer of camera_param.frame_size bytes; null when that is 0 or memory is short.
void* uvc_frame_buf_create(camera_param_t camera_param);

// Starts the stream of the mode in camera_param; with a callback record, the library calls it
// for every frame on a thread of its own until the stream is closed.
int uvc_camera_stream_start(camera_param_t camera_param, user_callback_t* user_callback);

// Prepares the device-command channel.
int vdcmd_init(void);

// Waits at most timeout_ms for the newest frame and copies its frame_size bytes into frame_buf.
int uvc_frame_get(void* frame_buf);

// Stops the stream.
int uvc_camera_stream_close(void);

// Releases a buffer of uvc_frame_buf_create; null is ignored.
void uvc_frame_buf_release(void* frame_buf);

// Closes the device; then uvc_camera_release gives back everything uvc_camera_init took.
void uvc_camera_close(void);
void uvc_camera_release(void);

// ---- Several devices: a handle per open device (quillet's own addition) ----------------------
//
// The calls above act on the library's default handle, exactly as they always have. A handle
// made by uvc_handle_init is a library of its own over one backend: its own state machine, its
// own lock, its own device and stream; no lock is shared with another handle on the frame path.
// The process keeps one registry of the devices its handles (the default one included) have
// open: a device is open through one handle at a time.
//
// Handles of different devices may be used from different threads at once; one handle's calls
// are ordered as the default handle's are. The calls of a handle are traced as the default
// handle's, under the same names, into QUILLET_SIM_TRACE (QUILLET_SIM_TRACE_N for sim:N).
//
// camera names the backend and, optionally, one device (null: QUILLET_CAMERA's value):
//   "auto"            real cameras; capture opens the first matching one not open in the process
//   "auto:N"          the N-th real camera of the listing (0-based) alone
//   "v4l2:/dev/videoN", "mf:LINK"   that real camera alone
//   "sim", "sim-fast" the simulated cameras of QUILLET_SIM_DEVICES, paced or not; as "auto"
//   "sim:N", "sim-fast:N"  the N-th of them alone, with a scene of its own and the settings
//                     QUILLET_SIM_FAULTS_N and QUILLET_SIM_TRACE_N (sim:0: the plain ones)
//   "replay:FILE", "replay-fast:FILE"  a recording, paced or not
//   "usb:BUS-PORT"    the real camera on that USB port (Linux: as sysfs names it, "1-2.3")
typedef struct uvc_handle uvc_handle_t; // opaque

// One listed device with the name that selects it and whether a handle of this process has it
// open.
typedef struct uvc_device_entry_t {
    dev_cfg_t dev_cfg;             // as uvc_handle_list fills it
    char path[IRUVC_PATH_BYTES];   // "sim:1", "v4l2:/dev/video2", "mf:LINK", "replay:FILE"; never cut
    int32_t open_in_process;       // 1 while a handle of this process has it open
    char port[64];                 // the USB port ("1-2.3", as usb:PORT names it), else ""
} uvc_device_entry_t;

// Makes a handle for camera and initialises it as uvc_camera_init does: 0 and *handle set, or
// a negative code (IRUVC_ERR_SETTING for a bad name or setting, named on standard error) and
// *handle left alone.
int uvc_handle_init(const char* camera, uvc_handle_t** handle);

// As uvc_camera_list, on the handle: the devices the name selects. For "auto", "sim" and
// "sim-fast" a device open through another handle of this process is left out.
int uvc_handle_list(uvc_handle_t* handle, dev_cfg_t* devs_cfg);

// Every device the handle's backend finds (for a name that selects one device, that one), with
// its path and whether it is open in this process, into entries[0 .. cap-1]; returns how many.
int uvc_handle_list_entries(uvc_handle_t* handle, uvc_device_entry_t* entries, int cap);

// As uvc_camera_info_get and uvc_camera_open, on the handle; open fails with IRUVC_ERR_BUSY when
// the device is open through another handle of this process.
int uvc_handle_info_get(uvc_handle_t* handle, dev_cfg_t dev_cfg,
                        camera_stream_info_t* camera_stream_info);
int uvc_handle_open(uvc_handle_t* handle, dev_cfg_t dev_cfg);

// As uvc_camera_stream_start, uvc_frame_get and uvc_camera_stream_close, on the handle. A fetch
// returns IRUVC_ERR_ENDED once a source that ends (a recording played once) has no more frames.
int uvc_handle_stream_start(uvc_handle_t* handle, camera_param_t camera_param,
                            user_callback_t* user_callback);
int uvc_handle_frame_get(uvc_handle_t* handle, void* frame_buf);
int uvc_handle_stream_close(uvc_handle_t* handle);

// The path of the device the handle has open ("" when none) into path (size bytes, NUL-ended);
// 0, or IRUVC_ERR_PARAM when it does not fit.
int uvc_handle_device_path(uvc_handle_t* handle, char* path, size_t size);

// After the handle's device was lost: closes what is left of it, then looks for the same device
// (by its USB port, else its ids and serial, else the recording's path; never another camera of
// the same kind) and, found, opens it and streams the mode of the last stream start again. 0 once
// it streams; IRUVC_ERR_NO_DEVICE while the device is not back (or another handle has it); the
// backend's code for a device that is back but failed. Only on a handle whose stream ran.
int uvc_handle_reconnect(uvc_handle_t* handle);

// As uvc_camera_close, on the handle: stops its stream and closes its device, which is free
// for another handle from then on; the handle stays, initialised, for another open. Null is
// ignored.
void uvc_handle_close(uvc_handle_t* handle);

// Closes the handle's device if it is open, gives back everything the handle took, and frees
// it; null is ignored. The handle is invalid after. No other thread may be inside a call on
// the handle (the caller orders that); called from the handle's own callback, it does nothing.
void uvc_handle_release(uvc_handle_t* handle);

// ---- A recording's measurement settings (quillet's own addition) -----------------------------
//
// A recording carries the measurement settings it was made with, and their changes frame by
// frame. Asked on the fetching thread right after a fetch: when the settings changed at the frame
// just fetched (or it is the stream's first frame), *before is set to the recording's settings
// until then (null at the first frame) and *after to those from that frame on, JSON texts of the
// measurement settings ("" for none), valid until the camera is released, and 1 is returned. 0
// when nothing changed, the frame was asked about already, or the camera is no recording. Not
// traced: it asks what the recording holds, not the device.
int uvc_frame_settings(const char** before, const char** after);
int uvc_handle_frame_settings(uvc_handle_t* handle, const char** before, const char** after);

// A function that a long wait inside a fetch (a recording's recorded pause of seconds) asks, a
// few times a second, whether to give up: nonzero cuts the wait short, the fetch returning
// IRUVC_ERR_TIMEOUT and the frame kept for the next one. So a stop need not wait the pause out.
// fn null: none. Kept for the stream until set again; arg must live as long.
typedef int (*uvc_wait_cancel_t)(void* arg);
void uvc_set_wait_cancel(uvc_wait_cancel_t fn, void* arg);
void uvc_handle_set_wait_cancel(uvc_handle_t* handle, uvc_wait_cancel_t fn, void* arg);

// ---- Device events (quillet's own addition) ---------------------------------------------

// A count that grows with every change to the devices this process can list: the system's
// device events (a camera plugged in or out) and the simulated camera's unplugs and returns.
uint64_t uvc_device_events_count(void);

// Waits until the count is other than seen, or timeout_ms passed (-1: no limit); where the system
// tells of no changes, at most a second, so that the caller lists again. Returns the count. Any
// number of threads may wait.
uint64_t uvc_device_events_wait(uint64_t seen, int32_t timeout_ms);

// ---- Device commands ------------------------------------------------------------------

int get_device_info(int kind, uint8_t* id_data);  // 8 bytes of sensor identification flags
int shutter_sta_set(int enable);                  // 1 automatic shutter on, 0 off
int shutter_manual_switch(int mode);              // closes the shutter once
int ooc_b_update(int mode);                       // re-takes the shutter background
int zoom_center_up(int mode, int step);
int zoom_center_down(int mode, int step);
int gamma_param_get(uint8_t* gamma_param);        // 5 bytes: en, two values, brightness (s16 LE)
int tpd_show_point_temp(int index, int mode, dev_point_t point);
int tpd_hide_point_temp(int index, int mode);
int tpd_show_rect_temp(int index, int mode, dev_rect_t rect);
int tpd_hide_rect_temp(int index, int mode);

#ifdef __cplusplus
}
#endif

#endif
