// The lines that say a camera was not found or did not start: every command words them the
// same, naming what was looked for and the next step.
#ifndef QUILLET_TOOLS_CLI_CAMERA_LINES_H
#define QUILLET_TOOLS_CLI_CAMERA_LINES_H

#include <string>

#include "cli/options.h"
#include "host/host_library.h"

// The camera a command looks for, as its lines name it: the --camera of options, else
// QUILLET_CAMERA, else auto.
std::string camera_looked_for(const cli_options_t& options);

// The end of every such line: what was looked for and what to try next: " (looked for sim:1);
// quillet devices lists the cameras found, and --camera sim runs without one", and for a real
// camera on Linux the udev rule that lets a user open it.
std::string camera_next_step(const std::string& camera);

// Prints the line of a start that failed (the library's result rc): "quillet: the camera did not
// start: TEXT (the camera library's code N)", more when given, then camera_next_step.
void print_start_failure(const host_library_t& library, int rc, const std::string& camera,
                         const std::string& more = "");

#endif
