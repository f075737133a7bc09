// The command line's words: which command, and its options, checked before anything runs.
#ifndef QUILLET_TOOLS_OPTIONS_H
#define QUILLET_TOOLS_OPTIONS_H

#include <string>
#include <vector>

enum cli_command_t { CLI_HELP, CLI_CAPTURE, CLI_DEVICES, CLI_RECORD, CLI_VIEW };

// Everything the command line asked for; the defaults are those of a bare "quillet capture".
struct cli_options_t {
    cli_command_t command = CLI_HELP;
    // "", "auto", "sim", "sim-fast", "replay:FILE" or "replay-fast:FILE"; "" leaves
    // QUILLET_CAMERA as it is
    std::string camera;
    double seconds = 10.0;        // snapshots (capture) or recording; 0 until a signal
    bool seconds_given = false;   // record: without --seconds it records until stopped
    int every_ms = 1000;          // the time between two snapshots
    std::string out = "captures"; // capture and view: a folder; record: the file
    std::string palette;          // view: the first palette ("" the library's own)
    int scale = 3;                // view: window pixels per picture pixel
    bool csv = false;
    std::string library; // --library; "" looks for it (host_library.h)
};

// The palettes of the live view, in the order p steps through them, as one line of text, and
// whether name is one of them.
const char* view_palette_names(void);
bool view_palette_known(const std::string& name);

// The text of --help.
const char* cli_usage(void);

// Reads args (without the program name) into *options. Returns 0, or -1 with the reason in
// *error (the caller prints it and exits with status 2).
int parse_options(const std::vector<std::string>& args, cli_options_t* options, std::string* error);

#endif
