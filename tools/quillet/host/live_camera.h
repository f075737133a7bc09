// The camera a command streams from: a camera of its own (quillet_open) that waits for its
// device when the device is lost, or the library's default camera (quillet_start), which ends
// then. The commands call these in place of the library's functions, whichever camera it is.
#ifndef QUILLET_TOOLS_HOST_LIVE_CAMERA_H
#define QUILLET_TOOLS_HOST_LIVE_CAMERA_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_library.h"
#include "quillet.h"

struct live_camera_t {
    const host_library_t* library = nullptr;
    quillet_camera_t* handle = nullptr; // null: the default camera
    bool running = false;               // started and not yet stopped
    bool connected = true;              // as the last status read said
    uint32_t reconnects = 0;            // as the last status read said
    uint64_t first_after = 0;           // frames up to this one were cut before the settings
    bool settings_refused = false;      // the start failed as the settings were refused
};

// How a camera is to be started.
struct live_camera_start_t {
    bool reconnect = true;      // wait for a lost device (a handle of QUILLET_RECONNECT)
    uint32_t default_flags = 0; // QUILLET_PRINT, _CONSOLE, _VERSION_FILE: the default camera's
    uint32_t frame_budget = 0;
};

// Whether a start with these options streams from a camera of its own that reconnects: asked
// for, the library has quillet_open, the camera is not a recording (whose end is an end) and
// none of the default camera's own flags (its lines, console, version file) is wanted.
bool live_camera_reconnects(const host_library_t& library, const live_camera_start_t& start,
                            const std::string& camera);

// Opens a camera of its own (quillet_open) as options say (its camera, flags, budget), measured
// with m (null: the library's defaults) and regions (none when empty). A library that takes the
// settings with the open (it has quillet_camera_set_settings) measures the very first frame with
// them; an older one gets the older record, and the settings right after the open. Returns the
// open's code (QUILLET_OK and *handle). Once open, *at_open tells which way the settings went
// and *settings_rc is the code of setting them after the open (QUILLET_OK when they went with
// it); the handle stays open either way, for the caller to keep or close.
int live_camera_open_with_settings(const host_library_t& library, quillet_options_t options,
                                   const quillet_measurement_t* m,
                                   const std::vector<quillet_region_t>& regions,
                                   quillet_camera_t** handle, bool* at_open, int* settings_rc);

// Starts the camera QUILLET_CAMERA names with the settings (measurement, regions: none when
// regions is empty and m is null). The default camera takes them before it starts; a camera of
// its own with its open (live_camera_open_with_settings), or, from an older library, right after
// it, and the frames cut before that are never handed out. QUILLET_OK, or the
// library's code (the settings refused: QUILLET_E_ARGUMENT, the camera stopped again).
int live_camera_start(const host_library_t& library, const live_camera_start_t& start,
                      const std::string& camera, const quillet_measurement_t* m,
                      const std::vector<quillet_region_t>& regions, live_camera_t* out);

// As quillet_wait_frame and quillet_camera_wait_frame.
int live_camera_wait_frame(live_camera_t* camera, quillet_frame_t* frame, uint64_t after_sequence,
                           int32_t timeout_ms);

// As quillet_status and quillet_camera_status.
int live_camera_status(const live_camera_t& camera, quillet_status_t* status);

// Stops the camera and frees it; again is harmless.
void live_camera_stop(live_camera_t* camera);

// New settings from the next frame cut (either part may be absent: m null, regions null).
// QUILLET_OK or the library's code.
int live_camera_set_measurement(live_camera_t* camera, const quillet_measurement_t* m);
int live_camera_set_regions(live_camera_t* camera, const quillet_region_t* regions, int count);

enum live_change_t {
    LIVE_SAME = 0,
    LIVE_LOST = 1, // connected went from 1 to 0
    LIVE_BACK = 2, // connected again, with one more return than before
};

// Reads the status after a wait (a time-out, or the first frame after a loss) and says what
// changed since the last look; *status (may be null) gets it.
live_change_t live_camera_watch(live_camera_t* camera, quillet_status_t* status);

// The lines of a loss and of a return, as every command prints them: "quillet: the camera was
// lost; waiting for it to come back", "quillet: the camera is back after 2.1 s (return 1)"
// (the time since lost_ns, on the clock of the frames' timestamps).
std::string live_lost_line(void);
std::string live_back_line(const quillet_status_t& status);

#endif
