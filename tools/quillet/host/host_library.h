// Loads libquillet at run time and finds its functions by name, as any host does.
#ifndef QUILLET_TOOLS_HOST_LIBRARY_H
#define QUILLET_TOOLS_HOST_LIBRARY_H

#include <string>

#include "quillet.h"

// The loaded library. Made by host_library_load; never unloaded, since capture's threads run
// in it until the process ends.
struct host_library_t {
    void* handle = nullptr;
    void (*init)(void) = nullptr;
    void (*exp_data)(void** bgr_image, void** temperature) = nullptr;
    int (*start)(const quillet_options_t* options) = nullptr;
    int (*wait_frame)(quillet_frame_t* frame, uint64_t after_sequence,
                      int32_t timeout_ms) = nullptr;
    int (*stop)(void) = nullptr;
    int (*status)(quillet_status_t* status) = nullptr;
    const char* (*error_text)(int code) = nullptr;
    // The functions below came later: a library without one loads all the same, with it null;
    // a command that needs it says so (host_library_missing).
    int (*list_devices)(quillet_device_t* devices, int capacity, const char* camera) = nullptr;
    int (*open)(const quillet_options_t* options, quillet_camera_t** camera) = nullptr;
    int (*camera_wait_frame)(quillet_camera_t* camera, quillet_frame_t* frame,
                             uint64_t after_sequence, int32_t timeout_ms) = nullptr;
    int (*camera_status)(quillet_camera_t* camera, quillet_status_t* status) = nullptr;
    int (*camera_stop)(quillet_camera_t* camera) = nullptr;
    int (*close)(quillet_camera_t* camera) = nullptr;
    void (*measurement_defaults)(quillet_measurement_t* m) = nullptr;
    int (*set_measurement)(const quillet_measurement_t* m) = nullptr;
    int (*camera_set_measurement)(quillet_camera_t* camera,
                                  const quillet_measurement_t* m) = nullptr;
    void (*region_defaults)(quillet_region_t* r, uint32_t size) = nullptr;
    int (*set_regions)(const quillet_region_t* regions, int count) = nullptr;
    int (*camera_set_regions)(quillet_camera_t* camera, const quillet_region_t* regions,
                              int count) = nullptr;
    // The measurement and the regions at one cut (publish's set commands).
    int (*camera_set_settings)(quillet_camera_t* camera, const quillet_measurement_t* m,
                               const quillet_region_t* regions, int count) = nullptr;
    std::string path; // the file that was loaded
};

// The names of the host interface's functions (include/quillet.h), in the order of the DLL's
// ordinals, Init and ExpData first.
const char* const* host_library_function_names(int* count);

// The library's file name on this system: its SONAME libquillet.so.0, or quillet.dll on Windows.
const char* host_library_file_name(void);

// Loads the library from explicit_path when it is not empty; else from QUILLET_LIBRARY when
// set; else, on Windows, quillet.dll beside the program, and elsewhere the SONAME where the
// loader would look for a library the program links: its RUNPATH (the build tree's library
// folder, or the library folder of the prefix the program is installed in), LD_LIBRARY_PATH,
// the system's. Returns 0, or -1 with a reason in *error.
int host_library_load(const std::string& explicit_path, host_library_t* library,
                      std::string* error);

// The line a command prints when a function it needs (its name, "quillet_set_regions") is
// not in the loaded library: names the function and the file.
std::string host_library_missing(const host_library_t& library, const char* function);

#endif
