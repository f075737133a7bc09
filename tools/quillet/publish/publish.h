// "quillet publish": every camera of the command an MQTT device. Each camera is opened through
// the host interface as a camera of its own, with its own thread that takes every frame (so
// that no alarm change is missed) and its own connection to the broker (so that each has its
// own last will).
#ifndef QUILLET_TOOLS_PUBLISH_H
#define QUILLET_TOOLS_PUBLISH_H

#include "cli/options.h"

// Runs "quillet publish" with its options (publish_options.h reads them); returns the exit status:
// 0 done (its time up, SIGINT or SIGTERM, or every camera's source at its end), 1 a camera that
// could not be opened or failed, 2 a usage error, a refused login or a refused certificate.
int run_publish(const cli_options_t& options);

#endif
