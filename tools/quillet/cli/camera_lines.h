// The lines that say a camera was not found or did not start: every command words them the
// same, naming what was looked for and the next step.
#ifndef QUILLET_TOOLS_CLI_CAMERA_LINES_H
#define QUILLET_TOOLS_CLI_CAMERA_LINES_H

#include <string>

#include "cli/options.h"
#include "host/host_library.h"
#include "host/live_camera.h"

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

// Starts the camera of a command (record, view, capture): one that waits for its device when it
// is lost, unless --no-reconnect or the command needs the default camera's own flags
// (default_flags: its lines, console, version file) or replays a recording; then the default
// camera, which ends then. The settings hold from its first frame handed out. QUILLET_OK, or the
// library's code of a start that failed (for print_start_failure); or -1 with one line in
// *error when the settings could not be set (the library lacks the functions, or refused them).
int start_command_camera(const host_library_t& library, const cli_options_t& options,
                         const measure_settings_t& settings, uint32_t default_flags,
                         live_camera_t* camera, std::string* error);

// What a command does on each wait for a frame that timed out, and on the first frame after a
// loss: the status read, and one line on standard error at a loss and one at the return.
// With fresh_line, a line end first (a progress line rewritten in place stays whole). The change
// seen.
live_change_t note_camera_change(live_camera_t* camera, bool fresh_line = false);

#endif
