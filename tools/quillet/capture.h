// "quillet capture": starts capture through libquillet's host interface, takes every frame
// (counting the ones it missed), and writes a snapshot of the newest at a fixed interval.
#ifndef QUILLET_TOOLS_CAPTURE_H
#define QUILLET_TOOLS_CAPTURE_H

#include <cstdint>
#include <string>

#include "options.h"

// Creates the folder if needed and proves it can hold a file, before the camera starts. 0, or -1
// with the reason in *error.
int prepare_output_folder(const std::string& folder, std::string* error);

// Writes snapshot number snapshot into folder from exactly these buffers (as ExpData fills
// them): frame-NNNN.png, frame-NNNN-raw.png and, with csv, frame-NNNN.csv. 0, or -1 with the
// reason in *error.
int write_snapshot(const std::string& folder, int snapshot, bool csv, const uint8_t* picture,
                   const uint16_t* temperature, std::string* error);

// Runs the capture command until its time is up (or, for 0 seconds, until SIGINT or SIGTERM),
// stops capture and returns the exit status: 0 done, 1 no camera, no library, no frame, capture
// ended early or a snapshot not written, 2 an output folder that cannot be written.
int run_capture(const cli_options_t& options);

#endif
