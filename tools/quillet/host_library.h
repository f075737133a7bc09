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
    std::string path; // the file that was loaded
};

// The library's file name on this system: its SONAME libquillet.so.0, or quillet.dll on Windows.
const char* host_library_file_name(void);

// Loads the library from explicit_path when it is not empty; else from QUILLET_LIBRARY when
// set; else, on Windows, quillet.dll beside the program, and elsewhere the SONAME where the
// loader would look for a library the program links: its RUNPATH (the build tree's library
// folder, or the library folder of the prefix the program is installed in), LD_LIBRARY_PATH,
// the system's. Returns 0, or -1 with a reason in *error.
int host_library_load(const std::string& explicit_path, host_library_t* library,
                      std::string* error);

#endif
