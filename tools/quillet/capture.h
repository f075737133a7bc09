// "quillet capture": starts capture through libquillet's host interface, takes every frame
// (counting the ones it missed), and writes a snapshot of the newest at a fixed interval.
#ifndef QUILLET_TOOLS_CAPTURE_H
#define QUILLET_TOOLS_CAPTURE_H

#include "options.h"

// Runs the capture command until its time is up (or, for 0 seconds, until SIGINT or SIGTERM),
// stops capture and returns the exit status: 0 done, 1 no camera, no library, no frame, capture
// ended early or a snapshot not written, 2 an output folder that cannot be written.
int run_capture(const cli_options_t& options);

#endif
