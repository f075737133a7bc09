// A snapshot's files, as capture and the view write them, and the check that their folder can
// hold them before the camera starts.
#ifndef QUILLET_TOOLS_OUTPUT_SNAPSHOT_H
#define QUILLET_TOOLS_OUTPUT_SNAPSHOT_H

#include <cstdint>
#include <string>

#include "output/orient.h"

// Creates the folder if needed and proves it can hold a file, before the camera starts. 0, or -1
// with the reason in *error.
int prepare_output_folder(const std::string& folder, std::string* error);

// Writes snapshot number snapshot into folder from exactly these buffers (as ExpData fills
// them): frame-NNNN.png (the picture in orientation, output/orient.h), frame-NNNN-raw.png and,
// with csv, frame-NNNN.csv, each only where no file has its name. The CSV holds the object
// temperatures of celsius when it is given, else the raw frame's. 0; out_file_exists
// (output/out_files.h) when one is taken; or -1 with the reason in *error.
int write_snapshot(const std::string& folder, int snapshot, bool csv, const uint8_t* picture,
                   const view_orientation_t& orientation, const uint16_t* temperature,
                   std::string* error, const float* celsius = nullptr);

#endif
