/*
 * Lets a command stream from one camera without knowing which of two library interfaces serves it.
 * The start decides: a camera with its own handle when reconnecting is possible, otherwise the
 * library's default camera. Each later call then branches on whether the handle is null. The
 * live_camera_t carries that choice, together with what the last look at the status saw, from
 * which losses and returns are told. Start comes first and stop last, and the host_library_t must
 * outlive the camera because only its address is kept.
 */
#include "host/live_camera.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/cameras.h"

bool live_camera_reconnects(const host_library_t& library, const live_camera_start_t& start,
                            const std::string& camera)
{
    // camera_set_settings is not asked for here, since the open can fall back to setting the
    // measurement and the regions separately.
    const bool has_handles = library.open != nullptr && library.camera_wait_frame != nullptr &&
                             library.camera_status != nullptr && library.camera_stop != nullptr &&
                             library.close != nullptr &&
                             library.camera_set_measurement != nullptr &&
                             library.camera_set_regions != nullptr;
    return start.reconnect && has_handles && start.default_flags == 0 &&
           replay_file(camera).empty();
}

// options is a copy, so the size and the settings filled in here do not reach the caller's record.
int live_camera_open_with_settings(const host_library_t& library, quillet_options_t options,
                                   const quillet_measurement_t* m,
                                   const std::vector<quillet_region_t>& regions,
                                   quillet_camera_t** handle, bool* at_open, int* settings_rc)
{
    *at_open = library.camera_set_settings != nullptr;
    *settings_rc = QUILLET_OK;
    // The size tells the library how much of the record to read. The older size goes with the
    // settings left out of the record, which are then applied by separate calls after the open.
    if (*at_open) {
        options.size = sizeof options;
        options.measurement = m;
        options.regions = regions.empty() ? nullptr : regions.data();
        options.region_count = static_cast<int32_t>(regions.size());
    } else {
        options.size = QUILLET_OPTIONS_SIZE_V1;
    }
    const int rc = library.open(&options, handle);
    // Either there is no camera to set anything on, or the settings already went with the open.
    if (rc != QUILLET_OK || *at_open) {
        return rc;
    }
    if (m != nullptr) {
        *settings_rc = library.camera_set_measurement(*handle, m);
    }
    // Regions are tried only once the measurement was accepted, so *settings_rc holds the first
    // failure.
    if (*settings_rc == QUILLET_OK && !regions.empty()) {
        *settings_rc =
            library.camera_set_regions(*handle, regions.data(), static_cast<int>(regions.size()));
    }
    return rc;
}

int live_camera_start(const host_library_t& library, const live_camera_start_t& start,
                      const std::string& camera, const quillet_measurement_t* m,
                      const std::vector<quillet_region_t>& regions, live_camera_t* out)
{
    *out = live_camera_t{};
    out->library = &library;
    quillet_options_t options{};
    options.size = sizeof options;
    options.frame_budget = start.frame_budget;
    // The default camera is started without m and regions, which this path does not use; the
    // handle stays null and so steers the later calls.
    if (!live_camera_reconnects(library, start, camera)) {
        options.flags = start.default_flags;
        const int rc = library.start(&options);
        out->running = rc == QUILLET_OK;
        return rc;
    }
    options.flags = QUILLET_RECONNECT;
    quillet_camera_t* handle = nullptr;
    bool at_open = false;
    int settings_rc = QUILLET_OK;
    int rc = live_camera_open_with_settings(library, options, m, regions, &handle, &at_open,
                                            &settings_rc);
    // The code does not say which argument was refused, so when settings went with the open they
    // are taken as the cause. Without settings the same code is returned as a plain failure to
    // open.
    if (rc == QUILLET_E_ARGUMENT && at_open && (m != nullptr || !regions.empty())) {
        out->settings_refused = true;
        return rc;
    }
    if (rc != QUILLET_OK) {
        return rc;
    }
    // Handle and running are set before the settings are judged, because live_camera_stop does
    // nothing unless running is true and needs the handle to close it.
    out->handle = handle;
    out->running = true;
    if (settings_rc != QUILLET_OK) {
        live_camera_stop(out);
        out->settings_refused = true;
        return settings_rc;
    }
    if (at_open) {
        return QUILLET_OK;
    }
    // The settings hold from the next cut: what was cut before them is not this run's.
    if (m != nullptr || !regions.empty()) {
        quillet_status_t status{};
        status.size = sizeof status;
        // If 7 frames were already cut, first_after becomes 7, and a wait after sequence 0 asks
        // for a frame after 7. If the status cannot be read it stays 0 and no frame is held back.
        if (library.camera_status(handle, &status) == QUILLET_OK) {
            out->first_after = status.frames;
        }
    }
    return QUILLET_OK;
}

int live_camera_wait_frame(live_camera_t* camera, quillet_frame_t* frame, uint64_t after_sequence,
                           int32_t timeout_ms)
{
    const host_library_t& library = *camera->library;
    if (camera->handle == nullptr) {
        return library.wait_frame(frame, after_sequence, timeout_ms);
    }
    return library.camera_wait_frame(camera->handle, frame,
                                     std::max(after_sequence, camera->first_after), timeout_ms);
}

int live_camera_status(const live_camera_t& camera, quillet_status_t* status)
{
    if (camera.handle == nullptr) {
        return camera.library->status(status);
    }
    return camera.library->camera_status(camera.handle, status);
}

void live_camera_stop(live_camera_t* camera)
{
    // Covers a camera that was never started, whose library is null, as well as a second stop.
    if (camera->library == nullptr || !camera->running) {
        return;
    }
    camera->running = false;
    if (camera->handle == nullptr) {
        camera->library->stop();
        return;
    }
    // the handle stays for the status until here: the commands read it before they stop
    camera->library->close(camera->handle);
    // A null handle sends later calls to the default camera's functions, so this camera's last
    // status has to be read before the stop.
    camera->handle = nullptr;
}

int live_camera_set_measurement(live_camera_t* camera, const quillet_measurement_t* m)
{
    if (camera->handle == nullptr) {
        return camera->library->set_measurement(m);
    }
    return camera->library->camera_set_measurement(camera->handle, m);
}

int live_camera_set_regions(live_camera_t* camera, const quillet_region_t* regions, int count)
{
    if (camera->handle == nullptr) {
        return camera->library->set_regions(regions, count);
    }
    return camera->library->camera_set_regions(camera->handle, regions, count);
}

live_change_t live_camera_watch(live_camera_t* camera, quillet_status_t* out)
{
    quillet_status_t status{};
    status.size = sizeof status;
    // Set beforehand so that a library which does not fill this field counts as connected and no
    // loss is reported.
    status.connected = 1;
    // A failed read or an ended stream is not a loss: the remembered state stays as it was, and
    // the caller can tell the end from running in *out.
    if (live_camera_status(*camera, &status) != QUILLET_OK || !status.running) {
        if (out != nullptr) {
            *out = status;
        }
        return LIVE_SAME;
    }
    if (out != nullptr) {
        *out = status;
    }
    const bool connected = status.connected != 0;
    live_change_t change = LIVE_SAME;
    if (camera->connected && !connected) {
        // A return is told by the counter, not by the last connected state. If the device went and
        // came back between two looks, reconnects rises from 0 to 1 while connected reads 1 both
        // times, and this still gives LIVE_BACK.
        change = LIVE_LOST;
    } else if (connected && status.reconnects > camera->reconnects) {
        change = LIVE_BACK;
    }
    camera->connected = connected;
    camera->reconnects = status.reconnects;
    return change;
}

std::string live_lost_line(void)
{
    return "quillet: the camera was lost; waiting for it to come back";
}

std::string live_back_line(const quillet_status_t& status)
{
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    char line[160];
    // The duration is given only when a loss time is known and not ahead of the clock; a
    // difference of 2100000000 ns prints as 2.1 s.
    if (status.lost_ns > 0 && now_ns >= status.lost_ns) {
        std::snprintf(line, sizeof line, "quillet: the camera is back after %.1f s (return %u)",
                      static_cast<double>(now_ns - status.lost_ns) / 1e9,
                      static_cast<unsigned>(status.reconnects));
    } else {
        std::snprintf(line, sizeof line, "quillet: the camera is back (return %u)",
                      static_cast<unsigned>(status.reconnects));
    }
    return line;
}
