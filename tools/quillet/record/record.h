// "quillet record": writes every frame of the camera, both halves untouched, into a recording
// (FFV1 in Matroska) through the recording session (output/record_session.h).
#ifndef QUILLET_TOOLS_RECORD_H
#define QUILLET_TOOLS_RECORD_H

#include <string>
#include <vector>

#include "cli/options.h"

// record's row parts for the command table: its help, its options' rows and its check (record
// needs --out).
extern const char* const record_help;
const std::vector<const cli_option_spec_t*>& record_command_rows(void);
int check_record(cli_options_t* options, std::string* error);

// Runs the record command; returns the exit status: 0 done, 1 the camera failed or the file
// could not be written to the end, 2 a usage error or a file that cannot be created.
int run_record(const cli_options_t& options);

#endif
