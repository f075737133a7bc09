// The steps every command that runs cameras through the loaded library takes before it opens
// one: the functions it needs are there, the camera's backend listed, auto named as the device
// it stands for, and the modes and rate of the device that camera opens.
#ifndef QUILLET_TOOLS_HOST_CAMERA_SETUP_H
#define QUILLET_TOOLS_HOST_CAMERA_SETUP_H

#include <string>
#include <vector>

#include "host/host_library.h"
#include "quillet.h"

// 0 when the library has every function a command that opens cameras by handle calls; else -1
// with host_library_missing's line for the first one it lacks in *error.
int host_check_camera_functions(const host_library_t& library, std::string* error);

// The devices of camera's backend; empty when listing fails.
std::vector<quillet_device_t> host_list_devices(const host_library_t& calls,
                                                const std::string& camera);

// auto and auto:N named as the device they stand for (so that a default id is the device's);
// any other camera, or an auto that stands for none of devices, as it was given.
std::string host_resolve_auto(const std::string& camera,
                              const std::vector<quillet_device_t>& devices);

// What the camera streams, from the listing.
struct host_stream_t {
    std::vector<quillet_mode_t> modes; // the device's modes as listed
    int fps = 0;                       // the rate capture streams at; 0 when the listing has none
};

// The stream of the device camera opens: the listed device of that name, else the first that
// capture opens, else the first listed. Its rate is the third mode's (capture streams both
// halves at it) when the device has one, else its fastest mode's.
host_stream_t host_camera_stream(const std::string& camera,
                                 const std::vector<quillet_device_t>& devices);

#endif
