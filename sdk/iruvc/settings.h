// The QUILLET_* settings of libiruvc, parsed from their text. Pure functions with no state and
// no output, so that a fuzzer can drive them on their own; the caller names a refused value on
// standard error with the reason these functions give.
//
// Every parser takes the setting's value (null when the setting is unset), fills *out, and
// returns 0; or writes one line of reason into why (at most why_size bytes, NUL-terminated) and
// returns -1, leaving *out in an unspecified but harmless state.
#ifndef QUILLET_SDK_IRUVC_SETTINGS_H
#define QUILLET_SDK_IRUVC_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include "sdk/iruvc.h"

// Limits of the simulated camera's settings.
enum {
    SIM_MAX_SIDE = 16384,         // a mode's width and height are 1 to this
    SIM_MAX_FPS = 1000,           // a mode's frame rate is 1 to this
    SIM_MAX_FRAME_PATTERN = 4096, // letters of frame_get=PATTERN
    SIM_MAX_UNPLUG_MS = 3600000,  // an unplug lasts at most an hour
    SIM_SETTING_WHY_SIZE = 160    // room enough for any reason these parsers give
};

// Which backend a camera name (QUILLET_CAMERA, or the name a host gives) selects.
typedef enum camera_kind_t {
    CAMERA_AUTO,        // unset, "auto" or "auto:N": real cameras only
    CAMERA_SIM,         // "sim", "sim:N": the simulated camera at its mode's frame rate
    CAMERA_SIM_FAST,    // "sim-fast", "sim-fast:N": the simulated camera, unpaced
    CAMERA_REPLAY,      // "replay:FILE": a recording, at its recorded pace
    CAMERA_REPLAY_FAST, // "replay-fast:FILE": a recording, unpaced
    CAMERA_V4L2,        // "v4l2:/dev/videoN": that V4L2 node alone
    CAMERA_MF,          // "mf:LINK": the Media Foundation source of that symbolic link alone
    CAMERA_USB          // "usb:BUS-PORT": the real camera on that USB port, whatever its node
} camera_kind_t;

// The most a sim:N or auto:N may name: one less than the devices a listing holds.
enum { CAMERA_MAX_INDEX = IRUVC_MAX_DEVICES - 1 };

// A camera name taken apart.
typedef struct camera_name_t {
    camera_kind_t kind;
    int index;        // N of "auto:N", "sim:N", "sim-fast:N"; -1 for a name without one
    const char* path; // into the value: FILE, /dev/videoN, LINK or BUS-PORT; null for the others
} camera_name_t;

// The simulated camera's scene.
typedef enum sim_scene_kind_t {
    SIM_SCENE_ROOM,   // "room" (the default)
    SIM_SCENE_PATTERN // "pattern"
} sim_scene_kind_t;

typedef struct sim_device_id_t {
    uint16_t vid;
    uint16_t pid;
} sim_device_id_t;

typedef struct sim_device_list_t {
    int count;
    sim_device_id_t ids[IRUVC_MAX_DEVICES];
} sim_device_list_t;

typedef struct sim_mode_t {
    uint32_t width;
    uint32_t height;
    int32_t fps;
} sim_mode_t;

typedef struct sim_mode_list_t {
    int count;
    sim_mode_t modes[IRUVC_MAX_STREAM_MODES];
} sim_mode_list_t;

// Injected failures. A code of 0 injects nothing; every other code is negative and is what the
// call returns every time. frame_get holds frame_get_len letters 's' and 'f'.
typedef struct sim_faults_t {
    int32_t init;
    int32_t list;
    int32_t info_get;
    int32_t open;
    int32_t stream_start;
    int32_t stream_close;
    int frame_get_len;
    char frame_get[SIM_MAX_FRAME_PATTERN + 1];
    // unplug=FRAME:MS: the device is gone (from the listing and from fetches) for unplug_ms from
    // the stream's fetch number unplug_frame (1: the first); 0: no unplug.
    uint32_t unplug_frame;
    uint32_t unplug_ms;
} sim_faults_t;

// A camera name: unset or "auto", "auto:N", "sim", "sim:N", "sim-fast", "sim-fast:N",
// "v4l2:/dev/videoN" (any absolute node path), "mf:LINK", "usb:BUS-PORT" (as sysfs names a USB
// port: "1-2", "3-1.4.2"), "replay:FILE", "replay-fast:FILE"; N decimal, 0 to CAMERA_MAX_INDEX.
int parse_camera_name(const char* value, camera_name_t* out, char* why, size_t why_size);

// parse_camera_name, the kind alone.
int parse_camera_setting(const char* value, camera_kind_t* out, char* why, size_t why_size);

// The FILE of a value that parse_camera_name takes as a replay camera (a pointer into value),
// else null.
const char* camera_setting_file(const char* value);

// The name of the setting that steers a simulated camera named with index (-1: none) in the
// family of base ("QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"): base itself for no index and for
// 0, base_N for N > 0. Writes at most size bytes, NUL-terminated.
void sim_setting_name(const char* base, int index, char* out, size_t size);

// QUILLET_REPLAY_LOOP: unset, "0" (the recording plays once) or "1" (it starts again at its end).
int parse_replay_loop(const char* value, int* out, char* why, size_t why_size);

// QUILLET_SIM_SCENE: unset, "room" or "pattern".
int parse_sim_scene(const char* value, sim_scene_kind_t* out, char* why, size_t why_size);

// QUILLET_SIM_DEVICES: "vid:pid" in hex (1 to 4 digits each), comma-separated, at most
// IRUVC_MAX_DEVICES; unset gives the one default device 0bda:3901, empty gives none.
int parse_sim_devices(const char* value, sim_device_list_t* out, char* why, size_t why_size);

// QUILLET_SIM_MODES: "WxH@fps" in decimal, comma-separated, 1 to IRUVC_MAX_STREAM_MODES of them;
// unset gives the default list, whose third mode is 256x384@25.
int parse_sim_modes(const char* value, sim_mode_list_t* out, char* why, size_t why_size);

// The list as uvc_camera_info_get reports it: up to cap entries of 16-bit grey ("Y16 ") modes,
// tagged 1, 2, ... in order; returns how many were filled.
int fill_stream_modes(const sim_mode_list_t* list, camera_stream_info_t* modes, int cap);

// QUILLET_SIM_FAULTS: "name=CODE" (CODE a negative decimal integer) for init, list, info_get,
// open, stream_start, stream_close, "frame_get=PATTERN" and "unplug=FRAME:MS" (FRAME 1 to
// 2^32-1, MS 1 to SIM_MAX_UNPLUG_MS), comma-separated, each name at most once; unset or empty
// injects nothing.
int parse_sim_faults(const char* value, sim_faults_t* out, char* why, size_t why_size);

#endif
