// The picture's orientation options every command with a picture shares: --rotate, --mirror and
// --flip (output/orient.h says what they do to the picture).
#ifndef QUILLET_TOOLS_CLI_ORIENTATION_H
#define QUILLET_TOOLS_CLI_ORIENTATION_H

#include <string>
#include <vector>

#include "cli/options.h"
#include "output/orient.h"

// The rows of --rotate, --mirror and --flip for the command table: each checks its value as it
// is read and keeps it in cli_options_t::extra.
const std::vector<const cli_option_spec_t*>& cli_orientation_rows(void);

// Reads one of them (name "--rotate", "--mirror" or "--flip"; any other name is left alone) into
// *o: 0, or -1 with the reason in *error.
int orientation_option_parse(const std::string& name, const std::string& value,
                             view_orientation_t* o, std::string* error);

// The orientation the command line asked for: 0, or -1 with the reason in *error.
int orientation_from(const cli_options_t& options, view_orientation_t* o, std::string* error);

#endif
