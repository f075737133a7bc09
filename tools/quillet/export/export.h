// "quillet export": every frame of a recording, in order, as the files capture writes for a
// snapshot, measured with the recording's settings (each measurement option given replacing its
// field, any --region all of the recording's regions).
#ifndef QUILLET_TOOLS_EXPORT_H
#define QUILLET_TOOLS_EXPORT_H

#include <string>
#include <vector>

#include "cli/options.h"

// export's row parts for the command table: its help, its options' rows and its check (it needs
// its recording and --out).
extern const char* const export_help;
const std::vector<const cli_option_spec_t*>& export_command_rows(void);
int check_export(cli_options_t* options, std::string* error);

// Runs the export; returns the exit status: 0 every frame written, 1 the library failed, a file
// could not be written or frames were missed (a machine too slow for the recording's pace), 2 a
// usage error: no recording, a file that is no recording, an output folder that cannot be written
// or that holds frames already.
int run_export(const cli_options_t& options);

#endif
