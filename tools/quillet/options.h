// The command line's words: which command, and its options, checked before anything runs.
#ifndef QUILLET_TOOLS_OPTIONS_H
#define QUILLET_TOOLS_OPTIONS_H

#include <string>
#include <vector>

enum cli_command_t { CLI_HELP, CLI_CAPTURE, CLI_DEVICES };

// Everything the command line asked for; the defaults are those of a bare "quillet capture".
struct cli_options_t {
    cli_command_t command = CLI_HELP;
    std::string camera;    // "", "auto", "sim" or "sim-fast"; "" leaves QUILLET_CAMERA as it is
    double seconds = 10.0; // how long to take snapshots; 0 until a signal to stop
    int every_ms = 1000;   // the time between two snapshots
    std::string out = "captures";
    bool csv = false;
    std::string library; // --library; "" looks for it (host_library.h)
};

// The text of --help.
const char* cli_usage(void);

// Reads args (without the program name) into *options. Returns 0, or -1 with the reason in
// *error (the caller prints it and exits with status 2).
int parse_options(const std::vector<std::string>& args, cli_options_t* options, std::string* error);

#endif
