// "quillet capture": starts capture in libquillet and writes a snapshot of the newest frame
// at a fixed interval.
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

// Runs the capture command. Returns only for failures found before capture starts (the exit
// status: 1 no camera or no library, 2 an output folder that cannot be written); once the
// library runs, it ends the process itself (see capture.cpp).
int run_capture(const cli_options_t& options);

#endif
