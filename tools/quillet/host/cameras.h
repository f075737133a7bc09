// What the camera library finds, through the command line's own copy of it: the device list
// that "quillet devices" prints, the check before capture that the camera it opens is there,
// and the check that a replay camera's file is a recording.
//
// libquillet carries its own copy of the camera library; both read the same QUILLET_CAMERA
// and QUILLET_SIM_* settings. This copy only initialises, lists and releases; it never opens
// a device, so it never competes with capture for one.
#ifndef QUILLET_TOOLS_HOST_CAMERAS_H
#define QUILLET_TOOLS_HOST_CAMERAS_H

#include <cstdint>
#include <string>
#include <vector>

// The device capture opens: USB ids and the index of its stream mode.
constexpr int capture_vid = 0x0BDA;
constexpr int capture_pid = 0x3901;
constexpr int capture_mode_index = 2;

// One stream mode as listed.
struct camera_mode_t {
    uint32_t width;
    uint32_t height;
    int32_t fps; // the fastest rate the mode offers, the one capture takes
};

// One listed device, with its modes when they were asked for.
struct camera_device_t {
    int vid;
    int pid;
    std::string name;
    int modes_status; // what listing the modes returned: their count, or a negative code
    std::vector<camera_mode_t> modes;
    std::string path; // the name that opens this device ("sim:1", "v4l2:/dev/video2"): --camera
    std::string port; // the USB port it is on ("1-2.3", opened as usb:1-2.3); "" where none
};

// The text of a camera library result code.
std::string camera_error_text(int code);

// Initialises the camera library, lists its devices (with their modes when with_modes is set)
// and releases it. With untraced set, QUILLET_SIM_TRACE is lifted for the duration, so that a
// trace file records capture's own calls only. Returns 0, or -1 with a reason in *error.
// Runs before any capture thread exists: it changes the environment.
int list_cameras(bool with_modes, bool untraced, std::vector<camera_device_t>* devices,
                 std::string* error);

// The index of the device capture opens, the first with its ids; -1 when there is none.
int capture_device_index(const std::vector<camera_device_t>& devices);

// The file of a replay camera ("replay:FILE", "replay-fast:FILE"); "" for any other camera.
std::string replay_file(const std::string& camera);

// For a replay camera, checks that its file is a recording before any camera library reads it,
// and gives its measurement settings (the JSON of its tag, "" when none; may be null): 0, or -1
// with one line in *error that names the file and why it cannot be replayed.
int check_replay_camera(const std::string& camera, std::string* measurement_json,
                        std::string* error);

// The whole frames of a recording and its measurement settings (the JSON of its tag, "" when
// none), the file checked as for a replay: 0, or -1 with one line in *error naming the file.
int recording_summary(const std::string& file, int64_t* frames, std::string* measurement_json,
                      std::string* error);

#endif
