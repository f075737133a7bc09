// "quillet capture": starts capture in libquillet and writes a snapshot of the newest frame
// at a fixed interval.
#ifndef QUILLET_TOOLS_CAPTURE_H
#define QUILLET_TOOLS_CAPTURE_H

#include "options.h"

// Runs the capture command. Returns only for failures found before capture starts (the exit
// status: 1 no camera or no library, 2 an output folder that cannot be written); once the
// library runs, it ends the process itself (see capture.cpp).
int run_capture(const cli_options_t& options);

#endif
