#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

const char* view_palette_names(void)
{
    return "library-1, library-2, white-hot, black-hot, iron, rainbow";
}

bool view_palette_known(const std::string& name)
{
    for (const char* known :
         {"library-1", "library-2", "white-hot", "black-hot", "iron", "rainbow"}) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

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
    return "usage: quillet capture [--camera CAMERA] [--seconds S] [--every MS]\n"
           "                       [--out DIR] [--csv] [--library PATH]\n"
           "       quillet devices [--camera CAMERA]\n"
           "       quillet record --out FILE.mkv [--seconds S] [--camera CAMERA] [--library PATH]\n"
           "       quillet view [--camera CAMERA] [--palette NAME] [--scale N] [--out DIR]\n"
           "                    [--library PATH]\n"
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
           "record    writes every frame, both halves (256 x 384 samples of 16 bits), losslessly\n"
           "          into FILE (FFV1 in Matroska) for S seconds, or until Ctrl-C\n"
           "view      shows the live picture in a window, scaled N times (default 3); keys:\n"
           "          p next palette, s snapshot into DIR (as capture writes, with the CSV),\n"
           "          r start or stop recording into DIR, space freeze, q or Esc quit\n"
           "\n"
           "--camera sets QUILLET_CAMERA for the camera library: auto (real cameras), sim (the\n"
           "simulated camera at its frame rate), sim-fast (the simulated camera unpaced),\n"
           "replay:FILE (a recording at its pace) or replay-fast:FILE (a recording unpaced).\n"
           "--palette: white-hot, black-hot, iron, rainbow, or library-1, library-2 (the\n"
           "library's own two).\n"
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
        *error = "no command given (capture, devices, record or view)";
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
    } else if (command == "record") {
        options->command = CLI_RECORD;
        options->out.clear();
    } else if (command == "view") {
        options->command = CLI_VIEW;
    } else {
        *error = "unknown command '" + command + "' (capture, devices, record or view)";
        return -1;
    }
    const bool capture = options->command == CLI_CAPTURE;
    const bool record = options->command == CLI_RECORD;
    const bool view = options->command == CLI_VIEW;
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
            name == "--camera" ||
            ((capture || record || view) && (name == "--out" || name == "--library")) ||
            ((capture || record) && name == "--seconds") || (capture && name == "--every") ||
            (view && (name == "--palette" || name == "--scale"));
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
            const bool replay = (value.rfind("replay:", 0) == 0 && value.size() > 7) ||
                                (value.rfind("replay-fast:", 0) == 0 && value.size() > 12);
            if (value != "auto" && value != "sim" && value != "sim-fast" && !replay) {
                *error = "--camera must be auto, sim, sim-fast, replay:FILE or replay-fast:FILE, "
                         "not '" +
                         value + "'";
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
            options->seconds_given = true;
        } else if (name == "--every") {
            if (!parse_int(value, 1, 3600000, &options->every_ms)) {
                *error = "--every must be a whole number of milliseconds from 1 to 3600000, not '" +
                         value + "'";
                return -1;
            }
        } else if (name == "--out") {
            if (value.empty()) {
                *error = record ? "--out needs a file" : "--out needs a folder";
                return -1;
            }
            options->out = value;
        } else if (name == "--palette") {
            if (!view_palette_known(value)) {
                *error = "--palette must be one of " + std::string(view_palette_names()) +
                         ", not '" + value + "'";
                return -1;
            }
            options->palette = value;
        } else if (name == "--scale") {
            if (!parse_int(value, 1, 8, &options->scale)) {
                *error = "--scale must be a whole number from 1 to 8, not '" + value + "'";
                return -1;
            }
        } else {
            if (value.empty()) {
                *error = "--library needs a path";
                return -1;
            }
            options->library = value;
        }
    }
    if (record && options->out.empty()) {
        *error = "record needs --out FILE.mkv";
        return -1;
    }
    return 0;
}
