#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// A whole decimal number in [low, high], nothing after it.
bool parse_int(const std::string& text, long low, long high, int* value)
{
    if (text.empty() || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < low || v > high) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// A finite decimal number (fractions allowed) in [0, high], nothing after it.
bool parse_seconds(const std::string& text, double high, double* value)
{
    if (text.empty() || !(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < 0.0 ||
        v > high) {
        return false;
    }
    *value = v;
    return true;
}

} // namespace

const char* cli_usage(void)
{
    return "usage: quillet capture [--camera sim|sim-fast|auto] [--seconds S] [--every MS]\n"
           "                       [--out DIR] [--csv] [--library PATH]\n"
           "       quillet devices [--camera sim|sim-fast|auto]\n"
           "       quillet --help\n"
           "\n"
           "capture   starts the camera and takes a snapshot every MS milliseconds (default 1000)\n"
           "          for S seconds (default 10; 0: until Ctrl-C or SIGTERM), writing into DIR\n"
           "          (default captures):\n"
           "            frame-NNNN.png      the picture, 192 x 256, 8-bit colour\n"
           "            frame-NNNN-raw.png  the temperature frame, 256 x 192, 16-bit grey,\n"
           "                                raw values in 1/16 kelvin\n"
           "            frame-NNNN.csv      with --csv: degrees Celsius, 192 lines of 256\n"
           "devices   lists the cameras found, their stream modes, and the one capture opens\n"
           "\n"
           "--camera sets QUILLET_CAMERA for the camera library: auto (real cameras), sim (the\n"
           "simulated camera at its frame rate) or sim-fast (the simulated camera unpaced).\n"
           "--library is the path of libquillet; by default QUILLET_LIBRARY, else the one\n"
           "installed with the program.\n"
           "\n"
           "exit status: 0 done, 1 the camera failed (none found, no frame, capture ended\n"
           "early) or a file could not be written during the run, 2 a usage error (a bad\n"
           "option or an output folder that cannot be written)\n";
}

int parse_options(const std::vector<std::string>& args, cli_options_t* options, std::string* error)
{
    *options = cli_options_t{};
    if (args.empty()) {
        *error = "no command given (capture or devices)";
        return -1;
    }
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        options->command = CLI_HELP;
        return 0;
    }
    if (command == "capture") {
        options->command = CLI_CAPTURE;
    } else if (command == "devices") {
        options->command = CLI_DEVICES;
    } else {
        *error = "unknown command '" + command + "' (capture or devices)";
        return -1;
    }
    bool capture = options->command == CLI_CAPTURE;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            options->command = CLI_HELP;
            return 0;
        }
        if (name == "--csv" && capture) {
            options->csv = true;
            continue;
        }
        bool takes_value =
            name == "--camera" || (capture && (name == "--seconds" || name == "--every" ||
                                               name == "--out" || name == "--library"));
        if (!takes_value) {
            *error = "unknown option '" + name + "' for " + command;
            return -1;
        }
        if (i + 1 >= args.size()) {
            *error = name + " needs a value";
            return -1;
        }
        const std::string& value = args[++i];
        if (name == "--camera") {
            if (value != "auto" && value != "sim" && value != "sim-fast") {
                *error = "--camera must be auto, sim or sim-fast, not '" + value + "'";
                return -1;
            }
            options->camera = value;
        } else if (name == "--seconds") {
            if (!parse_seconds(value, 86400.0, &options->seconds)) {
                *error =
                    "--seconds must be a number of seconds, 0 (until stopped) to 86400, not '" +
                    value + "'";
                return -1;
            }
        } else if (name == "--every") {
            if (!parse_int(value, 1, 3600000, &options->every_ms)) {
                *error = "--every must be a whole number of milliseconds from 1 to 3600000, not '" +
                         value + "'";
                return -1;
            }
        } else if (name == "--out") {
            if (value.empty()) {
                *error = "--out needs a folder";
                return -1;
            }
            options->out = value;
        } else {
            if (value.empty()) {
                *error = "--library needs a path";
                return -1;
            }
            options->library = value;
        }
    }
    return 0;
}
