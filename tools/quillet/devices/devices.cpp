/*
 * Lists the cameras on standard output and tells whether capture would have one to open.
 * run_devices fetches the list and hands it to print_devices, whose return value is both that
 * verdict and the exit status. Failure messages with a next step go to standard error, apart from
 * the list.
 */
#include "devices/devices.h"

#include <cstdio>

#include "cli/camera_lines.h"
#include "cli/options.h"
#include "host/cameras.h"

int print_devices(const std::vector<camera_device_t>& devices)
{
    std::printf("%zu device%s\n", devices.size(), devices.size() == 1 ? "" : "s");
    if (devices.empty()) {
        std::printf("no camera found\n");
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const camera_device_t& d = devices[i];
        // Masked to 16 bits so that each id prints as exactly four hex digits, whatever the width
        // or sign of the field's type.
        std::printf("device %zu: %04x:%04x %s\n", i, static_cast<unsigned>(d.vid) & 0xFFFFu,
                    static_cast<unsigned>(d.pid) & 0xFFFFu, d.name.c_str());
        if (!d.path.empty()) {
            std::printf("  --camera %s\n", d.path.c_str());
        }
        // the name that stays the same when the node's number changes (a replug, a reboot)
        if (!d.port.empty()) {
            std::printf("  --camera usb:%s\n", d.port.c_str());
        }
        // Modes that cannot be read do not end the listing: the reason is printed and the loop
        // goes on to the next device.
        if (d.modes_status < 0) {
            std::printf("  modes: cannot be read (uvc_camera_info_get: %s)\n",
                        camera_error_text(d.modes_status).c_str());
        }
        for (size_t m = 0; m < d.modes.size(); ++m) {
            std::printf("  mode %zu: %ux%u@%d\n", m, d.modes[m].width, d.modes[m].height,
                        d.modes[m].fps);
        }
    }
    // An index into devices, so it is the same number as in the "device N" lines above; negative
    // means there is none to open.
    int index = capture_device_index(devices);
    if (index < 0) {
        std::printf("capture opens: nothing (no device %04x:%04x)\n", capture_vid, capture_pid);
        return 1;
    }
    const camera_device_t& d = devices[static_cast<size_t>(index)];
    // Guards the modes[capture_mode_index] access below: a list exactly capture_mode_index long is
    // still one short. A device with no modes ends here too.
    if (d.modes.size() <= static_cast<size_t>(capture_mode_index)) {
        std::printf("capture opens: device %d, mode %d (not reported: the device has %zu)\n", index,
                    capture_mode_index, d.modes.size());
        return 1;
    }
    const camera_mode_t& m = d.modes[static_cast<size_t>(capture_mode_index)];
    std::printf("capture opens: device %d, mode %d (%ux%u@%d)\n", index, capture_mode_index,
                m.width, m.height, m.fps);
    return 0;
}

int run_devices(const cli_options_t& options)
{
    std::vector<camera_device_t> devices;
    std::string error;
    if (list_cameras(true, false, &devices, &error) != 0) {
        std::fprintf(stderr, "quillet: no camera found: %s%s\n", error.c_str(),
                     camera_next_step(camera_looked_for(options)).c_str());
        return 1;
    }
    const int status = print_devices(devices);
    // The options do not narrow the list; they only shape the hint in the two failure messages.
    if (status != 0) {
        std::fprintf(stderr, "quillet: no camera for capture%s\n",
                     camera_next_step(camera_looked_for(options)).c_str());
    }
    return status;
}

const char* const devices_help =
    "Lists the cameras found, their stream modes, and the one capture opens.\n";

const std::vector<const cli_option_spec_t*>& devices_command_rows(void)
{
    static const std::vector<const cli_option_spec_t*> rows = {&cli_opt_camera};
    return rows;
}
