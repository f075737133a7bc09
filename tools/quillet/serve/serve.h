// "quillet serve": one process that owns the cameras and offers them to browsers: the live page,
// its API, the MJPEG stream and the live WebSocket (serve_http.h), each camera opened once
// (serve_camera.h) and its every frame made once for all of them.
#ifndef QUILLET_TOOLS_SERVE_H
#define QUILLET_TOOLS_SERVE_H

#include "cli/options.h"

// Runs "quillet serve" with its options (serve_options.h reads them); returns the exit status:
// 0 done (its time up, SIGINT or SIGTERM), 1 a camera that could not be opened or an address
// that could not be taken, 2 a usage error.
int run_serve(const cli_options_t& options);

#endif
