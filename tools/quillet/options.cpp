/*
 * Holds the command table of the program and reads the command line against it. Each row of
 * cli_commands joins a name, its help, its option rows, a run function and an optional final
 * check; parse_options, cli_usage and the error messages work from these rows, so a new command or
 * option is mostly a new row. parse_options finds the command, matches each option to a row and
 * lets the row's store function check and keep the value in cli_options_t. The help text is built
 * from the same rows and wrapped to 80 columns at the end.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "capture.h"
#include "devices.h"
#if defined(QUILLET_HAVE_MQTT)
#include "publish.h"
#include "publish_options.h"
#endif
#include "record.h"
#include "recording.h"
#include "view.h"

#ifndef QUILLET_VERSION_TEXT
#error "QUILLET_VERSION_TEXT is set by the build"
#endif

// The same names as in view_palette_known, as text for messages; a palette added to one list must
// be added to the other.
const char* view_palette_names(void)
{
    return "library-1, library-2, white-hot, black-hot, iron, rainbow";
}

// The match is exact, so "Iron" is not known.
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

const char* cli_version_line(void)
{
    // Two string literals joined by the compiler, so QUILLET_VERSION_TEXT must be defined as a
    // quoted string.
    return "quillet " QUILLET_VERSION_TEXT;
}

// Scans the characters before strtod sees them, because strtod alone would also take leading
// spaces, 0x10, 1e3, inf and nan. On failure *value is left alone.
bool cli_parse_decimal(const std::string& text, double* value)
{
    size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    size_t digits = 0;
    size_t points = 0;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.') {
            ++points;
        } else {
            return false;
        }
    }
    // At least one digit and at most one point: "5." and ".5" pass, while "-", "." and "1.2.3" do
    // not. A leading '+' has already been refused by the scan.
    if (digits == 0 || points > 1) {
        return false;
    }
    // strtod reports a number out of range through errno and does not clear it on success, so it
    // is zeroed first. The end test also refuses a number that was read only in part, as happens
    // when the locale's decimal sign is not a point.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) {
        return false;
    }
    *value = v;
    return true;
}

// Whole decimal numbers with an optional minus, within low and high inclusive. As in
// cli_parse_decimal, the characters are scanned first, since strtol would accept spaces and a plus
// sign, and *value changes only on success.
bool cli_parse_whole(const std::string& text, long low, long high, long* value)
{
    // Steps over a minus sign; the test below then refuses both empty text and a lone "-".
    size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    if (i >= text.size()) {
        return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    // A number too large for long makes strtol return the nearest limit and set errno, so without
    // this test it could pass as a value inside a wide range.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

namespace {

// ---- The options, one store function each -----------------------------------------------------

int store_camera(const std::string& value, cli_options_t* options, std::string* error)
{
    // The two prefixes are 7 and 12 characters long, so the size tests ask for at least one
    // character of file name: "replay:" alone is refused. Whether the file exists is not looked at
    // here.
    const bool replay = (value.rfind("replay:", 0) == 0 && value.size() > 7) ||
                        (value.rfind("replay-fast:", 0) == 0 && value.size() > 12);
    if (value != "auto" && value != "sim" && value != "sim-fast" && !replay) {
        *error = "--camera must be auto, sim, sim-fast, replay:FILE or replay-fast:FILE, not '" +
                 value + "'";
        return -1;
    }
    options->camera = value;
    return 0;
}

// The range includes 0, which means until stopped. seconds_given records that the option was
// present, so a command can tell a given value from the default; capture and record have different
// defaults.
int store_seconds(const std::string& value, cli_options_t* options, std::string* error)
{
    double v = 0.0;
    if (!cli_parse_decimal(value, &v) || v < 0.0 || v > 86400.0) {
        *error = "--seconds must be a number of seconds, 0 (until stopped) to 86400, not '" +
                 value + "'";
        return -1;
    }
    options->seconds = v;
    options->seconds_given = true;
    return 0;
}

// The upper limit of 3600000 also keeps the value well inside an int for the cast.
int store_every(const std::string& value, cli_options_t* options, std::string* error)
{
    long v = 0;
    if (!cli_parse_whole(value, 1, 3600000, &v)) {
        *error =
            "--every must be a whole number of milliseconds from 1 to 3600000, not '" + value + "'";
        return -1;
    }
    options->every_ms = static_cast<int>(v);
    return 0;
}

// The wording depends on options->command, so parse_options must set the command before it stores
// any option.
int store_out(const std::string& value, cli_options_t* options, std::string* error)
{
    if (value.empty()) {
        *error = options->command == CLI_RECORD ? "--out needs a file" : "--out needs a folder";
        return -1;
    }
    options->out = value;
    return 0;
}

// An empty path is refused because host_library_load takes one to mean that no path was given, and
// would quietly look elsewhere.
int store_library(const std::string& value, cli_options_t* options, std::string* error)
{
    if (value.empty()) {
        *error = "--library needs a path";
        return -1;
    }
    options->library = value;
    return 0;
}

int store_palette(const std::string& value, cli_options_t* options, std::string* error)
{
    if (!view_palette_known(value)) {
        *error = "--palette must be one of " + std::string(view_palette_names()) + ", not '" +
                 value + "'";
        return -1;
    }
    options->palette = value;
    return 0;
}

// At most 8, so the cast to int loses nothing.
int store_scale(const std::string& value, cli_options_t* options, std::string* error)
{
    long v = 0;
    if (!cli_parse_whole(value, 1, 8, &v)) {
        *error = "--scale must be a whole number from 1 to 8, not '" + value + "'";
        return -1;
    }
    options->scale = static_cast<int>(v);
    return 0;
}

// The rows for switches have no value name, so parse_options refuses a joined value and calls this
// with an empty string. The same holds for the other store functions that ignore their value.
int store_csv(const std::string&, cli_options_t* options, std::string*)
{
    options->csv = true;
    return 0;
}

int store_quiet(const std::string&, cli_options_t* options, std::string*)
{
    options->quiet = true;
    return 0;
}

int store_console(const std::string&, cli_options_t* options, std::string*)
{
    options->console = true;
    return 0;
}

int store_version_file(const std::string&, cli_options_t* options, std::string*)
{
    options->version_file = true;
    return 0;
}

int store_force(const std::string&, cli_options_t* options, std::string*)
{
    options->force = true;
    return 0;
}

// The codec found is used only to test the name; the name itself is what is kept.
int store_codec(const std::string& value, cli_options_t* options, std::string* error)
{
    recording_codec_t codec = RECORDING_CODEC_FFV1;
    if (recording_codec_from_name(value.c_str(), &codec) != 0) {
        *error = "--codec takes ffv1, ffvhuff or png, not \"" + value + "\"";
        return -1;
    }
    options->codec = value;
    return 0;
}

int store_append(const std::string&, cli_options_t* options, std::string*)
{
    options->append = true;
    return 0;
}

// ---- The measurement options' rows, all through measure_option_parse --------------------------

#define MEASURE_STORE(function, option)                                                            \
    int function(const std::string& value, cli_options_t* options, std::string* error)             \
    {                                                                                              \
        return measure_option_parse(option, value, &options->measure, error);                      \
    }
// A store function receives the value but not the option's name, so each of these wrappers
// supplies its own name to measure_option_parse. The name must match the one in the option's row,
// or the value would land in another field.
MEASURE_STORE(store_emissivity, "--emissivity")
MEASURE_STORE(store_reflected, "--reflected")
MEASURE_STORE(store_air, "--air")
MEASURE_STORE(store_humidity, "--humidity")
MEASURE_STORE(store_distance, "--distance")
MEASURE_STORE(store_window, "--window")
MEASURE_STORE(store_planck, "--planck")
MEASURE_STORE(store_region, "--region")
#undef MEASURE_STORE

const cli_option_spec_t opt_camera = {
    "--camera", "CAMERA", "auto, sim, sim-fast, replay:FILE or replay-fast:FILE", store_camera};
// In these rows a null value name marks a switch, which takes no value. The help text says nothing
// of measurement options, whose rows further down have none.
const cli_option_spec_t opt_library = {
    "--library", "PATH", "the libquillet to load (default QUILLET_LIBRARY, else the installed one)",
    store_library};
const cli_option_spec_t opt_quiet = {
    "--quiet", nullptr, "without the library's diagnostic lines on standard output", store_quiet};
// Two rows for --seconds share one store function, because the default they describe differs by
// command. A command lists just one of them.
const cli_option_spec_t opt_seconds_capture = {
    "--seconds", "S", "how long to capture (default 10; 0: until Ctrl-C or SIGTERM)",
    store_seconds};
const cli_option_spec_t opt_seconds_record = {
    "--seconds", "S", "how long to record (default: until Ctrl-C or SIGTERM)", store_seconds};
const cli_option_spec_t opt_every = {
    "--every", "MS", "milliseconds between two snapshots (default 1000)", store_every};
// --out is a folder for capture and view and a file for record, hence two rows with the same name
// and store function.
const cli_option_spec_t opt_out_folder = {"--out", "DIR",
                                          "the folder to write into (default captures)", store_out};
const cli_option_spec_t opt_out_file = {"--out", "FILE.mkv", "the recording to create", store_out};
const cli_option_spec_t opt_csv = {
    "--csv", nullptr, "also frame-NNNN.csv, object temperatures in degrees Celsius", store_csv};
const cli_option_spec_t opt_append = {
    "--append", nullptr,
    "write into a folder that holds frames already, after the highest number there", store_append};
const cli_option_spec_t opt_console = {
    "--console", nullptr,
    "read console command numbers on standard input and send them to the camera (without it "
    "standard input is not read)",
    store_console};
const cli_option_spec_t opt_version_file = {
    "--version-file", nullptr,
    "have the library write its versions into ../libs_version.txt (as Init does)",
    store_version_file};
const cli_option_spec_t opt_force = {
    "--force", nullptr,
    "replace FILE.mkv when it exists, once the new recording is whole (FILE.mkv.part until then)",
    store_force};
const cli_option_spec_t opt_codec = {
    "--codec", "NAME",
    "ffv1 (default: the smallest files), ffvhuff (a tenth of the processor time, 1.6 times the "
    "bytes) or png (two thirds of the time, 1.35 times the bytes); each lossless, read by "
    "FFmpeg's tools, every frame checked when it is replayed",
    store_codec};
const cli_option_spec_t opt_palette = {"--palette", "NAME",
                                       "white-hot, black-hot, iron, rainbow, or library-1, "
                                       "library-2 (the library's own two; default library-1)",
                                       store_palette};
const cli_option_spec_t opt_scale = {
    "--scale", "N", "window pixels per picture pixel, 1 to 8 (default 3)", store_scale};

// The null help in this row and the seven after it is a marker: synopsis shows such rows as one
// entry, and cli_usage prints measure_options_help for them once. Giving one a help text would
// take it out of that group.
const cli_option_spec_t opt_emissivity = {"--emissivity", "E", nullptr, store_emissivity};
const cli_option_spec_t opt_reflected = {"--reflected", "C", nullptr, store_reflected};
const cli_option_spec_t opt_air = {"--air", "C", nullptr, store_air};
const cli_option_spec_t opt_humidity = {"--humidity", "H", nullptr, store_humidity};
const cli_option_spec_t opt_distance = {"--distance", "M", nullptr, store_distance};
const cli_option_spec_t opt_window = {"--window", "T[@C]", nullptr, store_window};
const cli_option_spec_t opt_planck = {"--planck", "R1,R2,B,F,O", nullptr, store_planck};
const cli_option_spec_t opt_region = {"--region", "NAME:KIND:POINTS", nullptr, store_region};

// The measurement rows, appended to the rows of the commands that take them.
std::vector<const cli_option_spec_t*> with_measurement(std::vector<const cli_option_spec_t*> rows)
{
    // Works on its own copy of the list, so one command's rows do not affect another's. The rows
    // added last also come last in the help.
    for (const cli_option_spec_t* m : {&opt_emissivity, &opt_reflected, &opt_air, &opt_humidity,
                                       &opt_distance, &opt_window, &opt_planck, &opt_region}) {
        rows.push_back(m);
    }
    return rows;
}

// The picture's --rotate, --mirror and --flip (view.cpp) after rows.
std::vector<const cli_option_spec_t*>
orientation_rows_after(std::vector<const cli_option_spec_t*> rows)
{
    // The begin and end of the range come from two calls, so view_orientation_rows must return a
    // reference to one lasting list and not a fresh copy each time.
    rows.insert(rows.end(), view_orientation_rows().begin(), view_orientation_rows().end());
    return rows;
}

// The view's own rows (view.cpp) after rows.
std::vector<const cli_option_spec_t*> view_rows_after(std::vector<const cli_option_spec_t*> rows)
{
    // The same condition applies to view_option_rows: both calls must refer to one list.
    rows.insert(rows.end(), view_option_rows().begin(), view_option_rows().end());
    return rows;
}

// parse_options empties out for record before it reads the options, so an empty value here means
// that --out was not given.
int check_record(cli_options_t* options, std::string* error)
{
    if (options->out.empty()) {
        *error = "record needs --out FILE.mkv";
        return -1;
    }
    return 0;
}

// The help texts hold one logical line per paragraph or table entry; cli_usage wraps them.
const char* const capture_help =
    "Starts the camera and takes a snapshot every MS milliseconds for S seconds: the first at "
    "the first frame, the next MS later, each frame written at most once; the command ends S "
    "seconds after the first frame. It writes into DIR:\n"
    "  frame-NNNN.png      the picture, 8-bit colour, in the sensor's own orientation (256 x "
    "192, as the temperatures are laid out) unless --rotate, --mirror or --flip turn it "
    "(--rotate 90: 192 x 256, as the library exports it)\n"
    "  frame-NNNN-raw.png  the temperature frame, 256 x 192, 16-bit grey, the camera's raw "
    "values in 1/16 kelvin\n"
    "  frame-NNNN.csv      with --csv: object temperatures in degrees Celsius, 192 lines of 256 "
    "(nan where a pixel has none)\n"
    "  regions.csv         with --region: a line per snapshot and region (time, sequence, "
    "region, min, max, mean, positions, alarm); an alarm's changes are also printed on standard "
    "error\n"
    "A folder that holds frames already is refused unless --append is given. Positions are in "
    "the temperature frame's own coordinates (column 0-255, row 0-191), as the CSV and the raw "
    "PNG are laid out. Standard input is read only with --console.\n";

const char* const devices_help =
    "Lists the cameras found, their stream modes, and the one capture opens.\n";

const char* const record_help =
    "Writes every frame, both halves (256 x 384 samples of 16 bits), losslessly into FILE.mkv "
    "(FFV1 in Matroska unless --codec names another) for S seconds, or until Ctrl-C. An existing "
    "FILE.mkv is refused unless "
    "--force is given, and the recording being replayed is never recorded into. The measurement "
    "settings go into the recording (its tag QUILLET_MEASUREMENT); its replay applies them.\n";

} // namespace

// Built on the first call and then kept, so pointers to its rows stay valid for the rest of the
// run. The order of the rows is the order in the usage text and in command_names. A null last
// field means the command needs no check after its options are read.
const std::vector<cli_command_spec_t>& cli_commands(void)
{
    // A command written in its own files adds its row here.
    static const std::vector<cli_command_spec_t> commands = {
        {"capture", CLI_CAPTURE, "snapshots of the camera at a fixed interval", capture_help,
         with_measurement(orientation_rows_after(
             {&opt_camera, &opt_seconds_capture, &opt_every, &opt_out_folder, &opt_csv, &opt_append,
              &opt_console, &opt_version_file, &opt_quiet, &opt_library})),
         run_capture, nullptr},
        {"devices",
         CLI_DEVICES,
         "the cameras found and their stream modes",
         devices_help,
         {&opt_camera},
         run_devices,
         nullptr},
        {"record", CLI_RECORD, "every frame, losslessly, into a recording", record_help,
         with_measurement({&opt_out_file, &opt_seconds_record, &opt_camera, &opt_force, &opt_codec,
                           &opt_quiet, &opt_library}),
         run_record, check_record},
        {"view", CLI_VIEW, "the live picture in a window", view_command_help(),
         with_measurement(view_rows_after(
             {&opt_camera, &opt_palette, &opt_scale, &opt_out_folder, &opt_quiet, &opt_library})),
         run_view, nullptr},
#if defined(QUILLET_HAVE_MQTT)
        {"publish", CLI_OTHER, "cameras as MQTT devices: measurements, alarms, frames, settings",
         publish_help, publish_option_rows(), run_publish, publish_check},
#endif
    };
    return commands;
}

// The pointer leads into the lasting table and is not to be freed; null means no command has
// exactly this name.
const cli_command_spec_t* cli_find_command(const std::string& name)
{
    for (const cli_command_spec_t& c : cli_commands()) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

namespace {

const char* const common_help =
    "CAMERA (QUILLET_CAMERA for the camera library): auto (real cameras), sim (the simulated "
    "camera at its frame rate), sim-fast (the simulated camera unpaced), replay:FILE (a "
    "recording at its pace) or replay-fast:FILE (a recording unpaced).\n"
    "Numbers are plain decimals (2.5, not 0x10 or 1e3); a value follows its option or is joined "
    "to it with = (--seconds 5, --seconds=5).\n"
    "\n"
    "exit status: 0 done (also when a recording played to its end), 1 the camera failed (none "
    "found, no frame, capture ended early) or output could not be written, 2 a usage error (a "
    "bad option, an output that exists or cannot be created)\n";

// Each line of text that is wider than width broken at spaces; the lines it is broken into are
// indented to its description column (after the first gap of two spaces past its start), or
// else as the line itself.
std::string wrap(const std::string& text, size_t width)
{
    // Each input line is handled alone and ends in a newline in the output, even when the last one
    // had none. A final newline in the text does not add an empty line.
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        std::string line =
            text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        from = nl == std::string::npos ? text.size() : nl + 1;
        // hang is the indent for continued lines. For "  --scale N           window pixels" the
        // first gap of two spaces follows N, so hang becomes the column of "window"; for a plain
        // paragraph without such a gap it stays at the line's own indent.
        size_t lead = line.find_first_not_of(' ');
        size_t hang = lead == std::string::npos ? 0 : lead;
        size_t gap = lead == std::string::npos ? std::string::npos : line.find("  ", lead);
        // Spaces that merely trail at the end of a line do not count as a gap, as no description
        // follows them.
        if (gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos) {
            hang = line.find_first_not_of(' ', gap);
        }
        while (line.size() > width) {
            // A space at index width itself is allowed, since the part before it is then exactly
            // width characters. With width 10 and hang 2, "  abc defgh" is cut at index 5 into "
            // abc" and "  defgh".
            size_t cut = line.rfind(' ', width);
            // A cut at or before hang would fall in the indent or the option's name. On a
            // continued line it would bring no progress and the loop would not end, so a word too
            // long for the line is left to stick out.
            if (cut == std::string::npos || cut <= hang) {
                break;
            }
            out += line.substr(0, cut) + "\n";
            // The space at the cut is dropped and the indent put in its place, so the next round
            // measures the line as it will be printed.
            line = std::string(hang, ' ') + line.substr(cut + 1);
        }
        out += line + "\n";
    }
    return out;
}

// Joins the names for error messages, with "or" before the last: "capture, devices, record or
// view", with more names when the build adds commands.
std::string command_names()
{
    std::string names;
    const auto& commands = cli_commands();
    for (size_t i = 0; i < commands.size(); ++i) {
        names += i == 0 ? "" : (i + 1 == commands.size() ? " or " : ", ");
        names += commands[i].name;
    }
    return names;
}

// "usage: quillet NAME [--opt V] ...", wrapped at 80 columns; the measurement options (the
// rows without help of their own) stand as one entry.
std::string synopsis(const cli_command_spec_t& c, const char* first)
{
    std::string text = std::string(first) + "quillet " + c.name;
    // The 8 is the length of "quillet ". For "usage: " and capture this makes 7 + 8 + 7 = 22
    // spaces; the space put before each word then places options on later lines under the first
    // one.
    const std::string indent(std::string(first).size() + 8 + std::string(c.name).size(), ' ');
    size_t line_start = 0;
    bool measurement = false;
    for (const cli_option_spec_t* o : c.options) {
        std::string word;
        // Of the rows without help, the first yields the one entry and the others are skipped.
        if (o->help == nullptr) {
            if (measurement) {
                continue;
            }
            measurement = true;
            // Shown without brackets because record cannot run without it; check_record enforces
            // that.
            word = "[measurement options]";
        } else if (c.command == CLI_RECORD && std::string(o->name) == "--out") {
            word = "--out FILE.mkv";
        } else {
            word = "[" + std::string(o->name) +
                   (o->value_name != nullptr ? " " + std::string(o->value_name) : "") + "]";
        }
        // Only the current line counts, from line_start on, and the 1 stands for the space before
        // the word. A line of exactly 80 characters is still allowed.
        if (text.size() - line_start + 1 + word.size() > 80) {
            text += "\n";
            // Noted before the indent is added, so the indent counts towards the new line's 80
            // columns.
            line_start = text.size();
            text += indent;
        }
        text += " " + word;
    }
    return text + "\n";
}

} // namespace

// An empty name gives the general usage, and so does an unknown one, since the lookup then returns
// null. parse_options refuses unknown names earlier, so help_for holds a known command or nothing.
std::string cli_usage(const std::string& command)
{
    const cli_command_spec_t* c = command.empty() ? nullptr : cli_find_command(command);
    if (c == nullptr) {
        std::string text;
        bool first = true;
        for (const cli_command_spec_t& each : cli_commands()) {
            // The second prefix is seven spaces, as wide as "usage: ", so the commands stand in
            // one column.
            text += synopsis(each, first ? "usage: " : "       ");
            first = false;
        }
        text += "       quillet COMMAND --help\n"
                "       quillet --version\n"
                "\n";
        for (const cli_command_spec_t& each : cli_commands()) {
            std::string name = each.name;
            // Names are padded to 10 characters: "capture" gets 3 spaces and its summary begins at
            // column 12, counted from 0. A name of 10 or more still gets one space.
            text += "  " + name + std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') +
                    each.summary + "\n";
        }
        text += "\n";
        text += common_help;
        return wrap(text, 80);
    }
    std::string text = synopsis(*c, "usage: ");
    text += "\n";
    text += c->help;
    text += "\noptions:\n";
    // Remembers that rows without help were passed, so that their common text can follow the other
    // options.
    bool measurement = false;
    for (const cli_option_spec_t* o : c->options) {
        if (o->help == nullptr) {
            measurement = true;
            continue;
        }
        // A head of up to 20 characters leaves at least two spaces before the help at column 22,
        // counted from 0. wrap needs that gap to find the column; "  --scale N" is 11 characters
        // and gets 11 spaces.
        std::string head = "  " + std::string(o->name) +
                           (o->value_name != nullptr ? " " + std::string(o->value_name) : "");
        std::string help = o->help;
        // a name too long for the column puts its help on the next line, in the column
        std::string pad =
            head.size() < 21 ? std::string(22 - head.size(), ' ') : "\n" + std::string(22, ' ');
        // A help text may have several lines. The first follows pad, so only the later ones get
        // the 22 spaces here.
        std::string body;
        size_t from = 0;
        // The comparison is <= so that an empty help text still gives one line and the row ends in
        // a newline. The loop then leaves through the break once no newline is left.
        while (from <= help.size()) {
            size_t nl = help.find('\n', from);
            std::string line =
                help.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            body += (body.empty() ? "" : std::string(22, ' ')) + line + "\n";
            if (nl == std::string::npos) {
                break;
            }
            from = nl + 1;
        }
        text += head + pad + body;
    }
    if (measurement) {
        text += "\n";
        text += measure_options_help();
    }
    text += "\n";
    text += common_help;
    // Wrapping comes last, over the joined text, so the help strings can hold long lines and one
    // rule for width and indent covers them.
    return wrap(text, 80);
}

std::string cli_usage(void)
{
    return cli_usage("");
}

// *options is reset first and filled as the words are read, so after -1 it is only partly set.
// command_name is already there when an option is at fault, and main uses it to point to that
// command's own help.
int parse_options(const std::vector<std::string>& args, cli_options_t* options, std::string* error)
{
    *options = cli_options_t{};
    if (args.empty()) {
        *error = "no command given (" + command_names() + ")";
        return -1;
    }
    const std::string& word = args[0];
    if (word == "--help" || word == "-h" || word == "help") {
        options->command = CLI_HELP;
        // "help record" and "--help record" both lead here; words after the second are not looked
        // at.
        if (args.size() > 1) {
            if (cli_find_command(args[1]) == nullptr) {
                *error = "unknown command '" + args[1] + "' (" + command_names() + ")";
                return -1;
            }
            options->help_for = args[1];
        }
        return 0;
    }
    if (word == "--version") {
        options->command = CLI_VERSION;
        return 0;
    }
    const cli_command_spec_t* c = cli_find_command(word);
    if (c == nullptr) {
        *error = "unknown command '" + word + "' (" + command_names() + ")";
        return -1;
    }
    // Both are set before the loop because store_out chooses its message by the command.
    options->command = c->command;
    options->command_name = c->name;
    if (c->command == CLI_RECORD) {
        // Removes the default output, which is a folder, so that check_record can tell whether a
        // file was named.
        options->out.clear();
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help takes effect as soon as it is reached: options after it are not read, but a bad one
        // before it has already been reported. A --help that directly follows an option needing a
        // value is taken as that value.
        if (arg == "--help" || arg == "-h") {
            options->command = CLI_HELP;
            options->help_for = c->name;
            return 0;
        }
        if (arg.rfind("--", 0) != 0) {
            *error = "unexpected word '" + arg + "' for " + word + " (options begin with --)";
            return -1;
        }
        // Only the first '=' separates, so "--region=door:spot:1,2:e=0.9" gives the name --region
        // and the value "door:spot:1,2:e=0.9". Without one, substr(0, npos) is the whole word.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const cli_option_spec_t* spec = nullptr;
        for (const cli_option_spec_t* o : c->options) {
            if (name == o->name) {
                spec = o;
            }
        }
        if (spec == nullptr) {
            *error = "unknown option '" + name + "' for " + word;
            return -1;
        }
        std::string value;
        // A switch refuses a joined value, even an empty one as in "--csv=", so that --csv=no is
        // not taken for --csv.
        if (spec->value_name == nullptr) {
            if (equals != std::string::npos) {
                *error = name + " takes no value";
                return -1;
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next word is taken whatever it begins with, so "--reflected -10" works. The
            // increment keeps the loop from reading it again as an option.
            value = args[++i];
        } else {
            *error = name + " needs a value";
            return -1;
        }
        // A row without a store function leaves its values to the command: they collect under the
        // option's name in the order given, and a switch adds an empty string each time.
        if (spec->store == nullptr) {
            options->extra[name].push_back(value);
        } else if (spec->store(value, options, error) != 0) {
            return -1;
        }
    }
    // Runs after the last option, so it sees the final values and the order in which options were
    // typed does not matter.
    if (c->check != nullptr && c->check(options, error) != 0) {
        return -1;
    }
    return 0;
}
