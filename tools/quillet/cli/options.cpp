/*
 * Turns the command line into a cli_options_t and runs the command it names, driven by the rows of
 * cli_commands(). cli_main hands the words to parse_options, which finds the command's row,
 * matches each option to a row and lets that row's store function check and keep the value;
 * cli_usage builds the help from the same rows. Order matters: the command is set before a store
 * function runs, the checks across options come after the last word, and QUILLET_CAMERA is set
 * before the command runs. Failures come back as -1 with a reason in *error, which cli_main prints
 * before it returns 2. The text and number helpers at the top serve these functions and the
 * commands.
 */
#include "cli/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "cli/measure_options.h"
#include "quillet/internal/palettes.h"

#ifndef QUILLET_VERSION_TEXT
#error "QUILLET_VERSION_TEXT is set by the build"
#endif

// Works in two passes: the whole file is read into memory under the size bound, then split into
// lines. When a line is too long, the lines before it are already in *lines, so a caller must go
// by the return value and not by what the vector holds.
int cli_read_text_file(const std::string& path, const char* what, std::vector<std::string>* lines,
                       std::string* error)
{
    lines->clear();
    const std::string named = std::string(what) + " " + cli_shown(path);
    std::error_code ec;
    // The kind of file is looked at before fopen, because opening a FIFO for reading can block
    // until something writes to it. status follows symbolic links, so a link to a regular file is
    // accepted.
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        *error = "cannot read " + named + ": no such file";
        return -1;
    }
    if (!std::filesystem::is_regular_file(st)) {
        *error =
            "cannot read " + named + ": " +
            (std::filesystem::is_directory(st) ? "it is a folder" : "it is not a regular file");
        return -1;
    }
    // Binary mode keeps the bytes as they are on each platform, so the size bound counts the
    // file's own bytes and the \r of a \r\n end is still there to be removed below.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot read " + named + ": " + std::strerror(errno);
        return -1;
    }
    std::string text;
    char chunk[4096];
    size_t got = 0;
    // one byte past the bound tells a file that is too long, without reading the rest of it
    while (text.size() <= cli_file_limit && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        text.append(chunk, got);
    }
    // The error flag has to be read before fclose, after which f may not be used. fread returns 0
    // both at the end of the file and on an error, so only this flag tells them apart.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *error = "cannot read " + named;
        return -1;
    }
    if (text.size() > cli_file_limit) {
        *error = named + " is longer than " + std::to_string(cli_file_limit) + " bytes";
        return -1;
    }
    size_t from = 0;
    // A line end closes a line and does not open another: "a\nb\n" gives two lines, "a\n\nb" gives
    // three with an empty one in the middle, and an empty file gives none.
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        std::string line =
            text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        from = nl == std::string::npos ? text.size() : nl + 1;
        // The \r goes before the length is checked, so cli_line_limit counts the text without its
        // line end. Only one is taken off, and a \r elsewhere in the line stays.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > cli_line_limit) {
            *error = named + ":" + std::to_string(lines->size() + 1) + ": a line longer than " +
                     std::to_string(cli_line_limit) + " bytes";
            return -1;
        }
        lines->push_back(line);
    }
    return 0;
}

// Bytes from 0x80 up pass through, so UTF-8 text stays readable. A backslash is not escaped, so
// the result is for showing and cannot be turned back into the exact input.
std::string cli_printable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the test for
        // control bytes below; the cast keeps UTF-8 out of the escapes.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The limit counts the bytes of value before they are escaped. A control byte becomes four
// characters, so 64 of them are shown as 256.
std::string cli_shown(const std::string& value)
{
    const size_t limit = 64;
    if (value.size() <= limit) {
        return "'" + cli_printable(value) + "'";
    }
    // cut on a character's first byte, so that what is shown stays UTF-8
    size_t cut = limit;
    // value[cut] is the first byte left out. If it continues a character (10xxxxxx in UTF-8), the
    // cut moves back to that character's first byte: a two-byte character at 63 and 64 moves the
    // cut from 64 to 63 and is dropped whole. The index is in range because value is longer than
    // limit here.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "'" + cli_printable(value.substr(0, cut)) + "...' (" + std::to_string(value.size()) +
           " bytes)";
}

const char* cli_version_line(void)
{
    return "quillet " QUILLET_VERSION_TEXT;
}

// The characters are checked before strtod sees them, because strtod alone would also take leading
// spaces, a plus, exponents, hex, inf and nan. ".5", "5." and "-0" pass; "", "-" and "." fail for
// want of a digit. *value is written only on success.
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
    if (digits == 0 || points > 1) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod follows the locale's decimal point. Where that is not '.', it would stop at the point
    // in "2.5", and the test of end refuses the text instead of storing 2. errno catches a number
    // out of double's range.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) {
        return false;
    }
    *value = v;
    return true;
}

bool cli_parse_whole(const std::string& text, long low, long high, long* value)
{
    // i starts after a leading minus, so both "" and "-" have no characters left and are refused
    // by the next test.
    size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    if (i >= text.size()) {
        return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // errno catches digits too long for a long, which strtol would otherwise return as the nearest
    // limit, a value that could lie inside [low, high].
    if (errno != 0 || *end != '\0' || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

namespace {

// ---- The shared options, one store function each
// -----------------------------------------------------

// Any name the camera library takes: the library alone says whether a name is good (it refuses
// one it does not know with its list of names before any camera starts).
int store_camera(const std::string& value, cli_options_t* options, std::string* error)
{
    if (value.empty()) {
        *error = "--camera needs a camera: auto, sim, a name quillet devices prints, or "
                 "replay:FILE";
        return -1;
    }
    if (value.size() > cli_value_limit) {
        *error = "--camera " + cli_shown(value) + " is longer than " +
                 std::to_string(cli_value_limit) + " bytes";
        return -1;
    }
    options->camera = value;
    return 0;
}

// A flag's store function gets an empty value and has nothing to check, so it cannot fail; the
// unnamed parameters are there to fit the store pointer of cli_option_spec_t.
int store_no_reconnect(const std::string&, cli_options_t* options, std::string*)
{
    options->no_reconnect = true;
    return 0;
}

} // namespace

// seconds_given is kept apart from the number because a typed "--seconds 10" equals the default
// 10.0 and could not be told from no option at all.
int cli_store_seconds(const std::string& value, cli_options_t* options, std::string* error)
{
    double v = 0.0;
    if (!cli_parse_decimal(value, &v) || v < 0.0 || v > 86400.0) {
        *error = "--seconds must be a number of seconds, 0 (until stopped) to 86400, not " +
                 cli_shown(value);
        return -1;
    }
    options->seconds = v;
    options->seconds_given = true;
    return 0;
}

// The wording of the reason depends on options->command, so the command must be set before this is
// called, as parse_options does.
int cli_store_out(const std::string& value, cli_options_t* options, std::string* error)
{
    if (value.empty()) {
        *error = options->command == CLI_RECORD ? "--out needs a file" : "--out needs a folder";
        return -1;
    }
    options->out = value;
    return 0;
}

namespace {

int store_library(const std::string& value, cli_options_t* options, std::string* error)
{
    // In cli_options_t::library an empty string means that the option was not given, so an empty
    // path is refused here and not stored.
    if (value.empty()) {
        *error = "--library needs a path";
        return -1;
    }
    options->library = value;
    return 0;
}

int store_quiet(const std::string&, cli_options_t* options, std::string*)
{
    options->quiet = true;
    return 0;
}

} // namespace

int cli_store_palette(const std::string& value, cli_options_t* options, std::string* error)
{
    if (!view_palette_known(value)) {
        *error = "--palette must be one of " + std::string(view_palette_names()) + ", not " +
                 cli_shown(value);
        return -1;
    }
    options->palette = value;
    return 0;
}

namespace {

int store_verbose(const std::string&, cli_options_t* options, std::string*)
{
    options->verbose = true;
    return 0;
}

// ---- The measurement options' rows, all through measure_option_parse --------------------------

#define MEASURE_STORE(function, option)                                                            \
    int function(const std::string& value, cli_options_t* options, std::string* error)             \
    {                                                                                              \
        return measure_option_parse(option, value, &options->measure, error);                      \
    }
// A store pointer receives the value but not the option's name, so one function per option passes
// its own name on to measure_option_parse. The name here and the name in the row below must stay
// the same.
MEASURE_STORE(store_emissivity, "--emissivity")
MEASURE_STORE(store_reflected, "--reflected")
MEASURE_STORE(store_air, "--air")
MEASURE_STORE(store_humidity, "--humidity")
MEASURE_STORE(store_distance, "--distance")
MEASURE_STORE(store_window, "--window")
MEASURE_STORE(store_planck, "--planck")
MEASURE_STORE(store_region, "--region")
#undef MEASURE_STORE

const cli_option_spec_t opt_emissivity = {"--emissivity", "E", nullptr, store_emissivity};
// The null help in these rows is a mark and not a gap: synopsis folds such rows into one
// "[measurement options]" entry, and cli_usage leaves them out of its list and appends
// measure_options_help. A row given a help text here would be listed on its own.
const cli_option_spec_t opt_reflected = {"--reflected", "C", nullptr, store_reflected};
const cli_option_spec_t opt_air = {"--air", "C", nullptr, store_air};
const cli_option_spec_t opt_humidity = {"--humidity", "H", nullptr, store_humidity};
const cli_option_spec_t opt_distance = {"--distance", "M", nullptr, store_distance};
const cli_option_spec_t opt_window = {"--window", "T[@C]", nullptr, store_window};
const cli_option_spec_t opt_planck = {"--planck", "R1,R2,B,F,O", nullptr, store_planck};
const cli_option_spec_t opt_region = {"--region", "NAME:KIND:POINTS", nullptr, store_region};

} // namespace

// This row and the others named cli_opt_ get external linkage from their extern declarations in
// the header; a const at namespace scope would otherwise be private to this file.
const cli_option_spec_t cli_opt_camera = {
    "--camera", "CAMERA",
    "auto, auto:N, sim, sim:N, sim-fast, v4l2:/dev/videoN, usb:BUS-PORT, mf:LINK, replay:FILE "
    "or replay-fast:FILE (CAMERA below)",
    store_camera};
const cli_option_spec_t cli_opt_no_reconnect = {
    "--no-reconnect", nullptr,
    "end when the camera is lost (unplugged, or three fetches in a row fail) rather than wait for "
    "the same camera to come back",
    store_no_reconnect};
const cli_option_spec_t cli_opt_library = {
    "--library", "PATH", "the libquillet to load (default QUILLET_LIBRARY, else the installed one)",
    store_library};
const cli_option_spec_t cli_opt_quiet = {
    "--quiet", nullptr, "without the library's diagnostic lines (the default; over --verbose)",
    store_quiet};
const cli_option_spec_t cli_opt_palette = {"--palette", "NAME",
                                           "white-hot, black-hot, iron, rainbow, or library-1, "
                                           "library-2 (the library's own two; default library-1)",
                                           cli_store_palette};
const cli_option_spec_t cli_opt_verbose = {
    "--verbose", nullptr, "with the library's diagnostic lines on standard output", store_verbose};
const cli_option_spec_t cli_opt_out_folder = {
    "--out", "DIR", "the folder to write into (default captures)", cli_store_out};

// The measurement rows, appended to the rows of the commands that take them.
std::vector<const cli_option_spec_t*>
cli_with_measurement(std::vector<const cli_option_spec_t*> rows)
{
    // The pointers lead to rows with static storage, so the returned table may be kept for the
    // whole run. Since they are appended, their single entry in the synopsis comes after the
    // command's own options.
    for (const cli_option_spec_t* m : {&opt_emissivity, &opt_reflected, &opt_air, &opt_humidity,
                                       &opt_distance, &opt_window, &opt_planck, &opt_region}) {
        rows.push_back(m);
    }
    return rows;
}

// The pointer leads into the vector cli_commands() returns, so it is good only while that vector
// stays unchanged.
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

// Each paragraph is one long line, with \n only where it ends, because cli_usage passes the text
// through wrap.
const char* const common_help =
    "CAMERA (QUILLET_CAMERA for the camera library): auto (the first real camera), auto:N (the "
    "N-th, from 0), v4l2:/dev/videoN or mf:LINK (one by its path, as quillet devices prints it), "
    "usb:BUS-PORT (Linux: the camera on that USB port, usb:1-2.3, whatever its /dev/videoN), "
    "sim (the simulated camera at its frame rate), sim-fast (unpaced), sim:N and sim-fast:N "
    "(the N-th of QUILLET_SIM_DEVICES), replay:FILE (a recording at its pace) or "
    "replay-fast:FILE (a recording unpaced).\n"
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
    std::string out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        std::string line =
            text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        from = nl == std::string::npos ? text.size() : nl + 1;
        // Works out the hanging indent. For "  --quiet" followed by a run of spaces and a help
        // text at column 22, lead is 2, gap is the first pair of spaces after the name, and hang
        // becomes 22. Searching from lead keeps the line's own indentation from counting as the
        // gap, and a gap with nothing after it is ignored.
        size_t lead = line.find_first_not_of(' ');
        size_t hang = lead == std::string::npos ? 0 : lead;
        size_t gap = lead == std::string::npos ? std::string::npos : line.find("  ", lead);
        if (gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos) {
            hang = line.find_first_not_of(' ', gap);
        }
        while (line.size() > width) {
            // The search starts at index width, so a space right after 80 characters still gives a
            // full line of 80.
            size_t cut = line.rfind(' ', width);
            // A cut inside the indent would yield the same line again and never end. A word too
            // long for the width therefore stays whole and sticks out.
            if (cut == std::string::npos || cut <= hang) {
                break;
            }
            out += line.substr(0, cut) + "\n";
            line = std::string(hang, ' ') + line.substr(cut + 1);
        }
        out += line + "\n";
    }
    return out;
}

std::string command_names()
{
    std::string names;
    const auto& commands = cli_commands();
    for (size_t i = 0; i < commands.size(); ++i) {
        // Three names come out as "a, b or c", two as "a or b", and one stands alone.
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
    // The 8 is the length of "quillet ". For "usage: " and "capture" the indent is 7 + 8 + 7 = 22
    // spaces, and the space put before each word then lines continued options up under the first
    // one at column 23.
    const std::string indent(std::string(first).size() + 8 + std::string(c.name).size(), ' ');
    size_t line_start = 0;
    if (c.operand != nullptr) {
        text += " " + std::string(c.operand);
    }
    bool measurement = false;
    for (const cli_option_spec_t* o : c.options) {
        std::string word;
        if (o->help == nullptr) {
            // The first measurement row adds the shared entry; the flag makes the later ones skip.
            if (measurement) {
                continue;
            }
            measurement = true;
            word = "[measurement options]";
        } else if (c.required != nullptr && std::string(o->name) == c.required) {
            word = std::string(o->name) +
                   (o->value_name != nullptr ? " " + std::string(o->value_name) : "");
        } else {
            word = "[" + std::string(o->name) +
                   (o->value_name != nullptr ? " " + std::string(o->value_name) : "") + "]";
        }
        // line_start is where the current line begins in text, so the difference is the line's
        // length so far, and the 1 is the space before the word. A line of exactly 80 columns is
        // still allowed.
        if (text.size() - line_start + 1 + word.size() > 80) {
            text += "\n";
            line_start = text.size();
            text += indent;
        }
        text += " " + word;
    }
    return text + "\n";
}

} // namespace

std::string cli_usage(const std::string& command)
{
    // An empty name and one that is not in the table both lead to the overview of all commands.
    const cli_command_spec_t* c = command.empty() ? nullptr : cli_find_command(command);
    if (c == nullptr) {
        std::string text;
        bool first = true;
        for (const cli_command_spec_t& each : cli_commands()) {
            // The seven spaces are as wide as "usage: ", so the later commands line up under the
            // first.
            text += synopsis(each, first ? "usage: " : "       ");
            first = false;
        }
        text += "       quillet COMMAND --help\n"
                "       quillet --version\n"
                "\n";
        for (const cli_command_spec_t& each : cli_commands()) {
            std::string name = each.name;
            // Names are padded to 10 columns: "capture" gets three spaces, and a name of 10 or
            // more gets one. wrap needs at least two to find the summary's column, so with a name
            // of nine characters or more a long summary wraps to the line's own indent.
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
    bool measurement = false;
    for (const cli_option_spec_t* o : c->options) {
        if (o->help == nullptr) {
            measurement = true;
            continue;
        }
        // The help starts at column 22. "  --library PATH" has 16 characters and gets 6 spaces; a
        // head of 20 gets 2, the least that wrap takes for a gap. A head of 21 would leave only
        // one, so its help moves to the next line.
        std::string head = "  " + std::string(o->name) +
                           (o->value_name != nullptr ? " " + std::string(o->value_name) : "");
        std::string help = o->help;
        // a name too long for the column puts its help on the next line, in the column
        std::string pad =
            head.size() < 21 ? std::string(22 - head.size(), ' ') : "\n" + std::string(22, ' ');
        std::string body;
        size_t from = 0;
        // The <= lets an empty help text still end its row with a line break. The first line
        // stands after the head and its padding, so only later lines get the 22 spaces.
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
        text += measure_options_help(c->name);
    }
    text += "\n";
    text += common_help;
    return wrap(text, 80);
}

std::string cli_usage(void)
{
    return cli_usage("");
}

// Reads the words from left to right and stops at the first one that is wrong. After a failure
// *options holds what was read until then; cli_main relies on command_name being set as soon as
// the command is known, to point at that command's help.
int parse_options(const std::vector<std::string>& args, cli_options_t* options, std::string* error)
{
    *options = cli_options_t{};
    if (args.empty()) {
        *error = "no command given (" + command_names() + ")";
        return -1;
    }
    const std::string& word = args[0];
    // Help and version are settled before the table is searched, so a command with one of these
    // names could not be reached.
    if (word == "--help" || word == "-h" || word == "help") {
        options->command = CLI_HELP;
        if (args.size() > 1) {
            if (cli_find_command(args[1]) == nullptr) {
                *error = "unknown command " + cli_shown(args[1]) + " (" + command_names() + ")";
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
        *error = "unknown command " + cli_shown(word) + " (" + command_names() + ")";
        return -1;
    }
    options->command = c->command;
    options->command_name = c->name;
    // The default "captures" is a folder for other commands. Emptied here, out tells these two
    // commands whether --out was given.
    if (c->command == CLI_RECORD || c->command == CLI_EXPORT) {
        options->out.clear();
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // As a word of its own, --help wins over what follows it, and the checks after the loop
        // are skipped, so help is available even when a required option is missing. A wrong word
        // before it is still reported first.
        if (arg == "--help" || arg == "-h") {
            options->command = CLI_HELP;
            options->help_for = c->name;
            return 0;
        }
        // rfind with position 0 tests only the start of the word. The first word without "--"
        // becomes the operand; a second finds operand filled and is refused below. An empty word
        // is refused too, because an empty operand means that none was given.
        if (arg.rfind("--", 0) != 0 && c->operand != nullptr && options->operand.empty() &&
            !arg.empty()) {
            options->operand = arg;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            *error =
                "unexpected word " + cli_shown(arg) + " for " + word + " (options begin with --)";
            return -1;
        }
        const size_t equals = arg.find('=');
        // Only the first = divides name from value, so a value may contain more of them. Without
        // one, equals is npos and substr takes the whole word.
        const std::string name = arg.substr(0, equals);
        const cli_option_spec_t* spec = nullptr;
        for (const cli_option_spec_t* o : c->options) {
            if (name == o->name) {
                spec = o;
            }
        }
        if (spec == nullptr) {
            *error = "unknown option " + cli_shown(name) + " for " + word;
            return -1;
        }
        std::string value;
        if (spec->value_name == nullptr) {
            if (equals != std::string::npos) {
                *error = name + " takes no value";
                return -1;
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next word is taken whatever it looks like. This lets "--reflected -5" pass a
            // negative number, and it also means that "--out --quiet" stores "--quiet" as the
            // value.
            value = args[++i];
        } else {
            *error = name + " needs a value";
            return -1;
        }
        if (value.size() > cli_value_limit) {
            *error = name + "'s value is longer than " + std::to_string(cli_value_limit) + " bytes";
            return -1;
        }
        if (spec->store == nullptr) {
            // Repeated options add to the list here, and a flag adds an empty string, so its
            // presence can still be seen. With a store function, that function decides what a
            // repetition does: --camera keeps the last value.
            options->extra[name].push_back(value);
        } else if (spec->store(value, options, error) != 0) {
            return -1;
        }
    }
    // the regions together: a reference may name a region given after it
    if (measure_regions_check(options->measure, error) != 0) {
        return -1;
    }
    // Runs last because it judges the options as a whole; it may also change them, since it gets
    // them without const.
    if (c->check != nullptr && c->check(options, error) != 0) {
        return -1;
    }
    return 0;
}

bool cli_library_lines(const cli_options_t& options)
{
    // The two flags are stored apart and combined only here, so their order on the command line
    // makes no difference.
    return options.verbose && !options.quiet;
}

std::string chosen_camera(const cli_options_t& options)
{
    if (!options.camera.empty()) {
        return options.camera;
    }
    const char* from_env = std::getenv("QUILLET_CAMERA");
    // getenv returns null for a variable that is not set, which a std::string cannot be built
    // from. An unset variable and an empty one give the same result.
    return from_env != nullptr ? from_env : "";
}

namespace {

// Sets QUILLET_CAMERA for both copies of the camera library, before either reads it.
void choose_camera(const std::string& camera)
{
    // Without --camera the variable is left as the user set it, which is the same precedence that
    // chosen_camera reports.
    if (camera.empty()) {
        return;
    }
#if defined(_WIN32)
    _putenv_s("QUILLET_CAMERA", camera.c_str());
#else
    // The 1 lets the option replace a value already in the environment.
    setenv("QUILLET_CAMERA", camera.c_str(), 1);
#endif
}

// Standard output delivered whole (a full disk, a closed descriptor): status stays, or 1 with a
// line on standard error.
int finish_output(int status)
{
    // A write may have failed earlier, leaving the stream's error flag set while this fflush
    // succeeds. errno is cleared so that an unrelated old value is not printed as the cause; if it
    // is still 0, the plain "write error" is used.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int why = errno;
        std::fprintf(stderr, "quillet: cannot write the output: %s\n",
                     why != 0 ? std::strerror(why) : "write error");
        return 1;
    }
    return status;
}

} // namespace

int cli_main(int argc, char** argv)
{
    // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start
    // of the range after its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    cli_options_t options;
    std::string error;
    if (parse_options(args, &options, &error) != 0) {
        // command_name is empty when the words failed before a command was recognised. The hint
        // then reads "quillet --help", otherwise for example "quillet capture --help".
        const std::string command = options.command_name;
        std::fprintf(stderr, "quillet: %s\n(quillet %s--help tells the options)\n",
                     cli_printable(error).c_str(), command.empty() ? "" : (command + " ").c_str());
        return 2;
    }
    if (options.command == CLI_HELP) {
        std::fputs(cli_usage(options.help_for).c_str(), stdout);
        return finish_output(0);
    }
    if (options.command == CLI_VERSION) {
        std::printf("%s\n", cli_version_line());
        return finish_output(0);
    }
    const cli_command_spec_t* command = cli_find_command(options.command_name);
    if (command == nullptr || command->run == nullptr) {
        std::fprintf(stderr, "quillet: %s cannot run\n", options.command_name.c_str());
        return 2;
    }
    // Comes after help and version have returned, so only a command that is about to run changes
    // the environment.
    choose_camera(options.camera);
    // Output can sit in stdout's buffer until the command has returned, so a full disk may show
    // only at this flush; the command's own status is then replaced by 1.
    return finish_output(command->run(options));
}
