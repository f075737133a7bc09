// The command line's words: which command, and its options, checked before anything runs.
//
// Every command is one row of a table (cli_commands): its name, its one-line summary, its help,
// the function that runs it, and its own table of options. An option is one row too: its name,
// the word that stands for its value, its help, and the function that checks and stores the value.
// The table itself is the program's (main.cpp): a command in its own room adds its row there and
// keeps its options' rows beside its code; the rows every command shares are here. Values of
// options without a store function land in cli_options_t::extra, for the command to read.
#ifndef QUILLET_TOOLS_OPTIONS_H
#define QUILLET_TOOLS_OPTIONS_H

#include <map>
#include <string>
#include <vector>

#include "cli/measure_options.h"

enum cli_command_t {
    CLI_HELP,
    CLI_VERSION,
    CLI_CAPTURE,
    CLI_DEVICES,
    CLI_RECORD,
    CLI_VIEW,
    CLI_EXPORT,
    CLI_OTHER
};

// Everything the command line asked for; the defaults are those of a bare "quillet capture".
struct cli_options_t {
    cli_command_t command = CLI_HELP;
    std::string command_name; // the command's word ("capture"); "" for --help and --version
    std::string operand;      // the word the command takes beside its options (export's file)
    std::string help_for;     // CLI_HELP: the command whose help was asked for; "" all of them
    // "", "auto", "sim", "sim-fast", "replay:FILE" or "replay-fast:FILE"; "" leaves
    // QUILLET_CAMERA as it is
    std::string camera;
    double seconds = 10.0;        // snapshots (capture) or recording; 0 until a signal
    bool seconds_given = false;   // record: without --seconds it records until stopped
    int every_ms = 1000;          // the time between two snapshots
    std::string out = "captures"; // capture and view: a folder; record: the file
    std::string palette; // view: the first palette; capture: the pictures' ("" the library's own)
    int scale = 3;       // view: window pixels per picture pixel
    bool csv = false;
    bool quiet = false;        // --quiet: the default, kept for the scripts that give it
    bool verbose = false;      // the library's diagnostic lines on standard output
    bool console = false;      // capture: the library reads console commands on standard input
    bool version_file = false; // capture: the library writes its versions file
    bool force = false;        // record: an existing --out may be replaced
    bool no_reconnect = false; // --no-reconnect: a lost camera ends the command
    // record: the recording's codec, by recording.h's names
    std::string codec = "ffv1";
    bool append = false;       // capture: continue the numbers of a folder that holds frames
    std::string library;       // --library; "" looks for it (host_library.h)
    measure_options_t measure; // --emissivity ... --region (measure_options.h)
    // Options whose row has no store function: every value given, in order, by option name.
    std::map<std::string, std::vector<std::string>> extra;
};

// One option of a command. value_name is null for a flag (which takes no value).
struct cli_option_spec_t {
    const char* name;       // "--seconds"
    const char* value_name; // "S"; null: a flag
    const char* help;       // one or more lines, without the option's name
    // Checks and stores the value ("" for a flag): 0, or -1 with the reason in *error. Null:
    // the value is kept in options->extra[name].
    int (*store)(const std::string& value, cli_options_t* options, std::string* error);
};

// One command of the table.
struct cli_command_spec_t {
    const char* name; // "capture"
    cli_command_t command;
    const char* summary; // one line for the overview
    const char* help;    // the paragraphs of "quillet NAME --help" after the synopsis
    std::vector<const cli_option_spec_t*> options;
    int (*run)(const cli_options_t& options);
    // Checks what the options say together (record needs --out): 0, or -1 with *error. May be null.
    int (*check)(cli_options_t* options, std::string* error);
    // The one word the command takes that is no option ("RECORDING"), kept in
    // cli_options_t::operand; null when it takes none.
    const char* operand;
    // The option the command cannot do without ("--out"), shown without brackets in its
    // synopsis (its check refuses the command without it); null when none.
    const char* required;
};

// The commands, in the order the overview lists them: the program's command table (main.cpp).
const std::vector<cli_command_spec_t>& cli_commands(void);

// The row of the command called name, or null.
const cli_command_spec_t* cli_find_command(const std::string& name);

// The version line of --version: "quillet 0.4.0", as the library's banner.
const char* cli_version_line(void);

// The text of --help: with command "" the overview of every command, else that command's help.
std::string cli_usage(const std::string& command);
// The overview (as cli_usage("")).
std::string cli_usage(void);

// The longest value an option takes (a camera's name, a path): longer ones are refused.
constexpr size_t cli_value_limit = 4096;

// The bounds of a file a command reads as text (a --config file, a password file).
constexpr size_t cli_file_limit = 64 * 1024;
constexpr size_t cli_line_limit = 4096;

// Reads the regular file path (what names a folder, a device or a FIFO is refused unread) of at
// most cli_file_limit bytes into *lines, one string a line without its line end (\n or \r\n),
// refusing a line over cli_line_limit. what names the file in the reasons ("the config file").
// 0, or -1 with the reason in *error.
int cli_read_text_file(const std::string& path, const char* what, std::vector<std::string>* lines,
                       std::string* error);

// text with its control bytes written as \xNN, so that a line printed with it stays one line.
std::string cli_printable(const std::string& text);

// value as an error line shows it: quoted, its control bytes as \xNN, and one over 64 bytes cut
// with its length said ('abc...' (200000 bytes)).
std::string cli_shown(const std::string& value);

// A plain decimal number: an optional minus, digits with at most one point, nothing else (no
// sign +, no exponent, no hex, no inf or nan). True and *value when text is one.
bool cli_parse_decimal(const std::string& text, double* value);

// A whole plain decimal number in [low, high]. True and *value when text is one.
bool cli_parse_whole(const std::string& text, long low, long high, long* value);

// Reads args (without the program name) into *options. Returns 0, or -1 with the reason in
// *error (the caller prints it and exits with status 2).
int parse_options(const std::vector<std::string>& args, cli_options_t* options, std::string* error);

// The rows more than one command takes: --camera, --library, --quiet, --verbose, and --out DIR.
extern const cli_option_spec_t cli_opt_camera;
extern const cli_option_spec_t cli_opt_library;
extern const cli_option_spec_t cli_opt_quiet;
extern const cli_option_spec_t cli_opt_verbose;
extern const cli_option_spec_t cli_opt_palette; // --palette NAME, as the view's palettes name it
extern const cli_option_spec_t cli_opt_out_folder;
// --no-reconnect, for every command that opens a camera (cli_options_t::no_reconnect)
extern const cli_option_spec_t cli_opt_no_reconnect;

// The store functions of --seconds and --out, for the rows whose help differs by command.
int cli_store_seconds(const std::string& value, cli_options_t* options, std::string* error);
int cli_store_out(const std::string& value, cli_options_t* options, std::string* error);
// The store function of --palette: one of the view's palettes (quillet/internal/palettes.h).
int cli_store_palette(const std::string& value, cli_options_t* options, std::string* error);

// rows followed by the measurement options' rows (--emissivity ... --region).
std::vector<const cli_option_spec_t*>
cli_with_measurement(std::vector<const cli_option_spec_t*> rows);

// Whether the library's diagnostic lines go to standard output: --verbose, unless --quiet.
bool cli_library_lines(const cli_options_t& options);

// The camera the library will open: the --camera of options, else QUILLET_CAMERA, else "".
std::string chosen_camera(const cli_options_t& options);

// The whole program: reads the command line, prints help, the version or the usage error, sets
// QUILLET_CAMERA for --camera and runs the command; returns the exit status (2 a usage error;
// 1 when standard output could not be written).
int cli_main(int argc, char** argv);

#endif
