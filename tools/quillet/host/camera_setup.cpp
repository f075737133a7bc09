/*
 * Prepares a command that opens cameras by handle. host_check_camera_functions has to pass first,
 * because host_list_devices calls list_devices without testing the pointer. The other two
 * functions work on the returned list alone, and host_camera_stream matches by path, which is what
 * host_resolve_auto makes of an auto name.
 */
#include "host/camera_setup.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "host/cameras.h"

int host_check_camera_functions(const host_library_t& library, std::string* error)
{
    // Tested in this order, stopping at the first null one, so *error names a single function even
    // when several are absent.
    for (const auto& needed :
         {std::make_pair(library.open != nullptr, "quillet_open"),
          std::make_pair(library.camera_wait_frame != nullptr, "quillet_camera_wait_frame"),
          std::make_pair(library.camera_status != nullptr, "quillet_camera_status"),
          std::make_pair(library.close != nullptr, "quillet_close"),
          std::make_pair(library.camera_set_measurement != nullptr,
                         "quillet_camera_set_measurement"),
          std::make_pair(library.camera_set_regions != nullptr, "quillet_camera_set_regions"),
          std::make_pair(library.list_devices != nullptr, "quillet_list_devices")}) {
        if (!needed.first) {
            *error = host_library_missing(library, needed.second);
            return -1;
        }
    }
    return 0;
}

std::vector<quillet_device_t> host_list_devices(const host_library_t& calls,
                                                const std::string& camera)
{
    std::vector<quillet_device_t> devices(64);
    devices[0].size = sizeof(quillet_device_t);
    int n = calls.list_devices(devices.data(), static_cast<int>(devices.size()), camera.c_str());
    // Keeps the size within the array: a count of 70 gives 64 entries, a negative one an empty
    // list.
    devices.resize(n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), devices.size()));
    return devices;
}

std::string host_resolve_auto(const std::string& camera,
                              const std::vector<quillet_device_t>& devices)
{
    if (camera != "auto" && camera.rfind("auto:", 0) != 0) {
        return camera;
    }
    // Skips the five characters of "auto:", so auto:1 gives 1; text that starts with no number
    // gives 0.
    int wanted = camera == "auto" ? -1 : std::atoi(camera.c_str() + 5);
    int n = 0;
    for (const auto& d : devices) {
        if (d.vendor_id != capture_vid || d.product_id != capture_pid) {
            continue;
        }
        // n counts matching devices only, so auto:1 is the second match, wherever it stands in the
        // list. Plain auto takes the first match not open in this process; auto:N takes its device
        // even if open.
        if ((wanted < 0 && d.open_in_process == 0) || n == wanted) {
            return d.path;
        }
        ++n;
    }
    return camera;
}

host_stream_t host_camera_stream(const std::string& camera,
                                 const std::vector<quillet_device_t>& devices)
{
    host_stream_t out;
    const quillet_device_t* device = nullptr;
    for (const auto& d : devices) {
        // A match by path replaces an earlier fallback, while capture_opens only fills an empty
        // choice, so the order of the list cannot hide the named device.
        if (camera == d.path || (device == nullptr && d.capture_opens != 0)) {
            device = &d;
        }
    }
    if (device == nullptr && !devices.empty()) {
        device = &devices[0];
    }
    if (device == nullptr) {
        return out;
    }
    int fastest = 0;
    for (int m = 0; m < device->mode_count; ++m) {
        out.modes.push_back(device->modes[m]);
        fastest = std::max(fastest, device->modes[m].fps);
    }
    // modes[2] exists only from three modes up. Two modes of 25 and 50 give 50; no modes give 0.
    out.fps = device->mode_count > 2 ? device->modes[2].fps : fastest;
    return out;
}
