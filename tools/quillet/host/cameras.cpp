/*
 * Answers questions about cameras before capture starts: which devices are present, which of them
 * capture would open, and whether a replay camera's file can be read. Listing starts the camera
 * library, copies what it reports into plain records and releases it before returning, so the
 * other functions work on those copies or on strings alone. Failures come back as a code with a
 * sentence in *error, which is left untouched on success. The listing may change the process
 * environment for a while, so it must not overlap with threads that read it.
 */
#include "host/cameras.h"

#include <cstdio>
#include <cstdlib>

#include "quillet/internal/recording_file.h"
#include "sdk/iruvc.h"

namespace {

// Sets or removes one environment variable.
void put_env(const char* name, const char* value)
{
#if defined(_WIN32)
    // On Windows an empty value removes the variable, so null and "" have the same effect here.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

} // namespace

std::string camera_error_text(int code)
{
    const char* what = "error";
    switch (code) {
    case IRUVC_ERR_PARAM:
        what = "bad parameter";
        break;
    case IRUVC_ERR_SETTING:
        what = "a QUILLET_* setting is malformed";
        break;
    case IRUVC_ERR_NO_DEVICE:
        what = "no such device";
        break;
    case IRUVC_ERR_STATE:
        what = "wrong state";
        break;
    case IRUVC_ERR_IO:
        what = "the device failed a request";
        break;
    case IRUVC_ERR_TIMEOUT:
        what = "timed out";
        break;
    case IRUVC_ERR_ACCESS:
        what = "permission denied";
        break;
    case IRUVC_ERR_NOT_SUPPORTED:
        what = "not supported";
        break;
    default:
        break;
    }
    return std::to_string(code) + ", " + what;
}

int list_cameras(bool with_modes, bool untraced, std::vector<camera_device_t>* devices,
                 std::string* error)
{
    devices->clear();
    // The text is copied because the pointer from getenv may not survive the removal below;
    // afterwards trace only tells whether there is something to restore.
    std::string saved_trace;
    const char* trace = untraced ? std::getenv("QUILLET_SIM_TRACE") : nullptr;
    if (trace != nullptr) {
        saved_trace = trace;
        put_env("QUILLET_SIM_TRACE", nullptr);
    }

    int result = 0;
    // a handle of QUILLET_CAMERA's camera: it lists each device with the path that names it
    uvc_handle_t* handle = nullptr;
    int code = uvc_handle_init(nullptr, &handle);
    if (code < 0) {
        *error =
            "the camera library did not start (uvc_camera_init: " + camera_error_text(code) + ")";
        result = -1;
    } else {
        std::vector<uvc_device_entry_t> listed(IRUVC_MAX_DEVICES, uvc_device_entry_t{});
        int count = uvc_handle_list_entries(handle, listed.data(), IRUVC_MAX_DEVICES);
        if (count < 0) {
            *error = "listing failed (uvc_camera_list: " + camera_error_text(count) + ")";
            result = -1;
        }
        // A negative count skips the loop, and the second bound keeps the reads inside the buffer
        // should the count exceed its size.
        for (int i = 0; i < count && i < IRUVC_MAX_DEVICES; ++i) {
            const dev_cfg_t& cfg = listed[i].dev_cfg;
            camera_device_t device{
                cfg.vid,        cfg.pid,       cfg.name != nullptr ? cfg.name : "", 0, {},
                listed[i].path, listed[i].port};
            if (with_modes) {
                std::vector<camera_stream_info_t> modes(IRUVC_MAX_STREAM_MODES,
                                                        camera_stream_info_t{});
                // A negative status is kept in the record and leaves modes empty, so one device
                // that fails to list its modes does not fail the whole listing.
                device.modes_status = uvc_handle_info_get(handle, cfg, modes.data());
                for (int m = 0; m < device.modes_status && m < IRUVC_MAX_STREAM_MODES; ++m) {
                    device.modes.push_back(
                        camera_mode_t{modes[m].width, modes[m].height, modes[m].fps[0]});
                }
            }
            devices->push_back(device);
        }
        // The names belong to the library until here; the records hold copies.
        uvc_handle_release(handle);
    }

    // Failures above set result instead of returning, so that the variable is put back on every
    // path.
    if (trace != nullptr) {
        put_env("QUILLET_SIM_TRACE", saved_trace.c_str());
    }
    return result;
}

// Both ids must match; with two such devices at positions 1 and 3 the answer is 1.
int capture_device_index(const std::vector<camera_device_t>& devices)
{
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].vid == capture_vid && devices[i].pid == capture_pid) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string replay_file(const std::string& camera)
{
    for (const char* prefix : {"replay:", "replay-fast:"}) {
        const std::string p = prefix;
        // rfind from position 0 matches only at the start of the name: "replay:a.rec" gives
        // "a.rec", while a name with "replay:" further in is no replay camera.
        if (camera.rfind(p, 0) == 0) {
            return camera.substr(p.size());
        }
    }
    return "";
}

int check_replay_camera(const std::string& camera, std::string* measurement_json,
                        std::string* error)
{
    // Cleared before the early returns, so a caller never sees settings left from an earlier call.
    if (measurement_json != nullptr) {
        measurement_json->clear();
    }
    const std::string file = replay_file(camera);
    if (file.empty()) {
        return 0;
    }
    recording_info_t info;
    recording_reader_t* reader = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    // A successful open is the whole check; no frame is read, and the reader is closed at once.
    if (recording_open(file.c_str(), &info, &reader, why, sizeof why) < 0) {
        *error = "cannot replay " + file + ": " + why;
        return -1;
    }
    recording_close(reader);
    if (measurement_json != nullptr) {
        *measurement_json = info.measurement;
    }
    return 0;
}

// Takes a plain file path, without a replay prefix. On failure *frames and *measurement_json keep
// their old values.
int recording_summary(const std::string& file, int64_t* frames, std::string* measurement_json,
                      std::string* error)
{
    recording_info_t info;
    recording_reader_t* reader = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    if (recording_open(file.c_str(), &info, &reader, why, sizeof why) < 0) {
        *error = "cannot replay " + file + ": " + why;
        return -1;
    }
    recording_close(reader);
    *frames = info.frames;
    *measurement_json = info.measurement;
    return 0;
}
