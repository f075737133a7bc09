// "quillet capture": starts capture through libquillet's host interface, takes every frame
// (counting the ones it missed), and writes a snapshot of the newest at a fixed interval.
#ifndef QUILLET_TOOLS_CAPTURE_H
#define QUILLET_TOOLS_CAPTURE_H

#include <cstdint>
#include <cstdio>

#include <string>

#include <vector>

#include "cli/options.h"
#include "quillet.h"

// The regions' results of a run, regions.csv: a header line, then a line per snapshot and region
// (time_s from the first frame, sequence, region, min_c, max_c, mean_c, positions as "min column,
// min row, max column, max row" separated by spaces, alarm clear/warning/above/below/rising). A
// mask's line has its name and nothing else: no statistics, no state.
struct region_log_t {
    std::string path;
    std::FILE* file = nullptr;
};

// Opens it: a new file (with its header), or with append an existing one. 0, or -1 with *error.
int region_log_open(region_log_t* log, const std::string& path, bool append, std::string* error);

// Writes a snapshot's lines and flushes them. 0, or -1 with *error.
// regions (count of them, as set; may be null) tell the masks.
int region_log_write(region_log_t* log, double time_s, uint64_t sequence,
                     const quillet_region_result_t* results, int count, std::string* error,
                     const quillet_region_t* regions = nullptr);

// Closes it: 0, or -1 with *error when something was not written.
int region_log_close(region_log_t* log, std::string* error);

// capture's row parts for the command table: its help and its options' rows.
extern const char* const capture_help;
const std::vector<const cli_option_spec_t*>& capture_command_rows(void);

// Runs the capture command for its seconds from the first frame (or, for 0 seconds, until
// SIGINT or SIGTERM, or the end of a recording), stops capture and returns the exit status: 0
// done (a recording that played to its end included), 1 no camera, no library, no frame,
// capture ended early or a snapshot not written, 2 a replay file that is no recording, an
// output folder that cannot be written or that holds frames without --append.
int run_capture(const cli_options_t& options);

#endif
