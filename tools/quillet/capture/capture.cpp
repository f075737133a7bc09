#include "capture/capture.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "cli/camera_lines.h"
#include "cli/measure_options.h"
#include "cli/orientation.h"
#include "host/cameras.h"
#include "host/host_library.h"
#include "output/frame.h"
#include "output/out_files.h"
#include "output/snapshot.h"
#include "quillet/internal/measurement.h"
#include "quillet/internal/palettes.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long after the start the first frame may take before the camera counts as failed.
constexpr auto first_frame_limit = std::chrono::seconds(5);
// How long one wait for a frame lasts at most: the longest a stop by signal or the end of the
// run waits to be noticed.
constexpr int32_t wait_slice_ms = 200;

// Set by the handler of SIGINT and SIGTERM; read by the capture loop between two waits.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

// The hottest or coldest spot seen so far (degrees Celsius), in the temperature frame's own
// coordinates.
struct spot_t {
    bool seen = false;
    double celsius = 0.0;
    pixel_t at{0, 0};
    int snapshot = 0;
};

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Why capture ended, from the library's status, for the summary.
const char* end_reason_text(int reason)
{
    switch (reason) {
    case QUILLET_END_BUDGET:
        return "its frame budget was spent";
    case QUILLET_END_FAILURES:
        return "the camera stopped delivering frames";
    case QUILLET_END_STOPPED:
        return "it was stopped";
    case QUILLET_END_START_FAILED:
        return "the camera did not start";
    case QUILLET_END_SOURCE_ENDED:
        return "the recording ended";
    default:
        return "the camera stopped";
    }
}

void note_spot(spot_t* spot, bool hotter, double celsius, pixel_t camera, int snapshot)
{
    if (!spot->seen || (hotter ? celsius > spot->celsius : celsius < spot->celsius)) {
        *spot = spot_t{true, celsius, camera, snapshot};
    }
}

// The apparent temperatures' extremes and centre, as celsius_stats gives the object's: each
// the degrees of its raw value, as the CSV of the raw frame has them.
celsius_stats_t raw_stats(const uint16_t* temperature)
{
    const frame_stats_t raw = frame_stats(temperature);
    celsius_stats_t s{};
    s.any = true;
    s.min = raw_to_celsius(raw.min_raw);
    s.min_at = raw.min_at;
    s.max = raw_to_celsius(raw.max_raw);
    s.max_at = raw.max_at;
    s.centre = raw_to_celsius(raw.centre_raw);
    s.mean = NAN; // not shown
    return s;
}

// The state's word, as every output names it; "" for a mask, which has none.
const char* alarm_word(const quillet_region_result_t& r, int32_t kind)
{
    const char* word = region_alarm_name(r.alarm);
    return kind == QUILLET_REGION_MASK || word == nullptr ? "" : word;
}

// What a region's rule compared, as its change line says it: a degree, a difference from a
// reference in kelvin, or a rate in kelvin a minute.
std::string alarm_value(double value, int32_t state, const quillet_region_t* region)
{
    char text[48];
    const char* unit = state == QUILLET_ALARM_RISING                       ? " K/min"
                       : region != nullptr && region->reference[0] != '\0' ? " K"
                                                                           : " C";
    std::snprintf(text, sizeof text, std::isnan(value) ? "none" : "%.2f%s", value, unit);
    return text;
}

// Prints each region whose state is not the one last printed, with what the frame's results
// say of the change: the frame it happened at (a frame this run did not take, maybe), the state
// before, the value and the threshold; and keeps the new states.
void note_alarms(const quillet_region_result_t* results, int32_t count,
                 const std::vector<quillet_region_t>& regions, bool terminal,
                 std::vector<int32_t>* alarms)
{
    const size_t n = std::min(alarms->size(), static_cast<size_t>(count < 0 ? 0 : count));
    for (size_t i = 0; i < n; ++i) {
        const quillet_region_result_t& r = results[i];
        const quillet_region_t* region = i < regions.size() ? &regions[i] : nullptr;
        if (r.alarm == (*alarms)[i] || (region != nullptr && region->kind == QUILLET_REGION_MASK)) {
            continue;
        }
        (*alarms)[i] = r.alarm;
        const char* before = region_alarm_name(r.previous_alarm);
        const std::string value = alarm_value(r.value_c, r.alarm, region);
        // for clear, the rule it cleared from
        const std::string threshold = alarm_value(
            r.threshold_c, r.alarm == QUILLET_ALARM_NONE ? r.previous_alarm : r.alarm, region);
        if (r.alarm == QUILLET_ALARM_NONE) {
            std::fprintf(stderr,
                         "%squillet: alarm of %s cleared at frame %llu (was %s; value %s, "
                         "threshold %s)\n",
                         terminal ? "\n" : "", r.name,
                         static_cast<unsigned long long>(r.changed_sequence),
                         before != nullptr ? before : "?", value.c_str(), threshold.c_str());
        } else {
            std::fprintf(stderr,
                         "%squillet: alarm of %s: %s at frame %llu (was %s; value %s, threshold "
                         "%s)\n",
                         terminal ? "\n" : "", r.name, region_alarm_name(r.alarm),
                         static_cast<unsigned long long>(r.changed_sequence),
                         before != nullptr ? before : "?", value.c_str(), threshold.c_str());
        }
    }
}

void print_spot(const char* what, const spot_t& spot)
{
    std::fprintf(stderr,
                 "quillet: %s %.2f C at column %d, row %d of the temperature frame "
                 "(frame-%04d-raw.png)\n",
                 what, spot.celsius, spot.at.column, spot.at.row, spot.snapshot);
}

// The first line of regions.csv: a column for each number.
const char* const regions_header =
    "time_s,sequence,region,min_c,max_c,mean_c,min_x,min_y,max_x,max_y,alarm";

// The first line of a file, without its line end; "" for none.
std::string first_line(const std::string& path)
{
    std::string line;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[512];
        if (std::fgets(buf, sizeof buf, f) != nullptr) {
            line = buf;
        }
        std::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

} // namespace

int region_log_open(region_log_t* log, const std::string& path, bool append, std::string* error)
{
    *log = region_log_t{};
    log->path = path;
    std::error_code ec;
    if (check_regular_or_absent(path, error) != 0) {
        return -1;
    }
    const bool existed = std::filesystem::exists(path, ec);
    if (existed && !append) {
        *error = path + " exists already";
        return -1;
    }
    // lines of another layout below would read as nonsense to whatever reads the file
    if (existed && first_line(path) != regions_header) {
        *error = path + ": its header is not \"" + regions_header +
                 "\" (an older quillet's, with the positions in one column): give another "
                 "--out, or move the file away";
        return -1;
    }
    if (!existed && claim_new_file(path, error) != 0) {
        return -1;
    }
    log->file = std::fopen(path.c_str(), "ab");
    if (log->file == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    if (!existed) {
        std::fprintf(log->file, "%s\n", regions_header);
    }
    return 0;
}

int region_log_write(region_log_t* log, double time_s, uint64_t sequence,
                     const quillet_region_result_t* results, int count, std::string* error,
                     const quillet_region_t* regions)
{
    auto number = [](double v) {
        if (std::isnan(v)) {
            return std::string("nan");
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v);
        return std::string(text);
    };
    for (int i = 0; i < count; ++i) {
        const quillet_region_result_t& r = results[i];
        const int32_t kind = regions != nullptr ? regions[i].kind : QUILLET_REGION_BOX;
        if (kind == QUILLET_REGION_MASK) {
            std::fprintf(log->file, "%.3f,%llu,%s,,,,,,,,\n", time_s,
                         static_cast<unsigned long long>(sequence), r.name);
            continue;
        }
        std::fprintf(log->file, "%.3f,%llu,%s,%s,%s,%s,%d,%d,%d,%d,%s\n", time_s,
                     static_cast<unsigned long long>(sequence), r.name, number(r.min_c).c_str(),
                     number(r.max_c).c_str(), number(r.mean_c).c_str(), r.min_x, r.min_y, r.max_x,
                     r.max_y, alarm_word(r, kind));
    }
    if (std::fflush(log->file) != 0 || std::ferror(log->file) != 0) {
        *error = log->path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

int region_log_close(region_log_t* log, std::string* error)
{
    if (log->file == nullptr) {
        return 0;
    }
    const bool failed = std::ferror(log->file) != 0;
    const int rc = std::fclose(log->file);
    log->file = nullptr;
    if (failed || rc != 0) {
        *error = log->path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

namespace {

// ---- capture's rows of the command table ----------------------------------------------------

int store_every(const std::string& value, cli_options_t* options, std::string* error)
{
    long v = 0;
    if (!cli_parse_whole(value, 1, 3600000, &v)) {
        *error = "--every must be a whole number of milliseconds from 1 to 3600000, not " +
                 cli_shown(value);
        return -1;
    }
    options->every_ms = static_cast<int>(v);
    return 0;
}

int store_csv(const std::string&, cli_options_t* options, std::string*)
{
    options->csv = true;
    return 0;
}

int store_append(const std::string&, cli_options_t* options, std::string*)
{
    options->append = true;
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

const cli_option_spec_t opt_seconds_capture = {
    "--seconds", "S", "how long to capture (default 10; 0: until Ctrl-C or SIGTERM)",
    cli_store_seconds};
const cli_option_spec_t opt_palette = {
    "--palette", "NAME",
    "colour the picture's temperatures over each frame's range in white-hot, black-hot, iron, "
    "rainbow, library-1 or library-2 (default: the library's own exported picture)",
    cli_store_palette};
const cli_option_spec_t opt_every = {
    "--every", "MS", "milliseconds between two snapshots (default 1000)", store_every};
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

} // namespace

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
    "region, min, max, mean, the minimum's column and row, the maximum's, alarm); an alarm's "
    "changes are also printed on standard "
    "error\n"
    "A folder that holds frames already is refused unless --append is given. Positions are in "
    "the temperature frame's own coordinates (column 0-255, row 0-191), as the CSV and the raw "
    "PNG are laid out. Standard input is read only with --console.\n";

const std::vector<const cli_option_spec_t*>& capture_command_rows(void)
{
    static const std::vector<const cli_option_spec_t*> rows = [] {
        std::vector<const cli_option_spec_t*> all = {
            &cli_opt_camera,      &opt_seconds_capture, &opt_every,
            &cli_opt_out_folder,  &opt_palette,         &opt_csv,
            &opt_append,          &opt_console,         &opt_version_file,
            &cli_opt_quiet,       &cli_opt_verbose,     &cli_opt_library,
            &cli_opt_no_reconnect};
        all.insert(all.end(), cli_orientation_rows().begin(), cli_orientation_rows().end());
        return cli_with_measurement(all);
    }();
    return rows;
}

namespace {

// One run of capture: what it was asked for, the library and the frame it fills, and what the
// run has seen so far. run_capture hands it to the steps below.
struct capture_run_t {
    const cli_options_t* options = nullptr;
    view_orientation_t orientation;
    measure_settings_t settings;
    int highest = 0; // the highest snapshot number in the folder before the run
    std::string regions_path;
    region_log_t region_log;
    host_library_t library;
    live_camera_t camera;

    std::vector<uint8_t> picture = std::vector<uint8_t>(picture_bytes);
    std::vector<uint16_t> temperature = std::vector<uint16_t>(temperature_values);
    std::vector<float> celsius = std::vector<float>(temperature_values);
    std::vector<quillet_region_result_t> results =
        std::vector<quillet_region_result_t>(QUILLET_MAX_REGIONS);
    std::vector<int32_t> alarms;
    std::vector<uint8_t> painted; // the picture of --palette, in the frame's layout
    // A library without measurement takes the record only up to raw; its CSV is then the
    // camera's apparent temperatures.
    bool measuring = false;
    quillet_frame_t frame{};
    // The progress line is rewritten in place only on a terminal that the library's own lines
    // do not share: a rectangle-temperature line of the library would land in the middle of it.
    bool terminal = false;

    uint64_t last = 0; // the sequence of the newest frame taken
    uint64_t seen = 0;
    uint64_t missed = 0;
};

// What the snapshots of a run came to.
struct capture_outcome_t {
    spot_t hottest, coldest;
    int written = 0;
    int skipped = 0;           // snapshots due when no frame had come since the one before
    int late = 0;              // snapshots whose time passed while an earlier one was written
    bool missing_said = false; // the line on pixels without an object temperature was printed
    bool ended = false;
    int status_code = 0;
};

// The checks before the camera starts (the options, the folder, the camera, the library, the
// settings) and the regions' file opened: -1 when all is ready, else the exit status.
int capture_prepare(const cli_options_t& options, capture_run_t* run)
{
    std::string error;
    run->options = &options;
    if (orientation_from(options, &run->orientation, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    measure_settings_t& settings = run->settings;
    if (measure_settings_for(options.measure, chosen_camera(options), &settings, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    if (prepare_output_folder(options.out, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot write to %s: %s\n", options.out.c_str(),
                     error.c_str());
        return 2;
    }
    // Snapshots of two runs never mix: a folder with frames is continued only when asked.
    std::string old_frame;
    run->highest = highest_snapshot_number(options.out, &old_frame);
    if (run->highest > 0 && !options.append) {
        std::fprintf(stderr,
                     "quillet: %s holds frames already (%s); give --append to add to them, or "
                     "another --out\n",
                     options.out.c_str(), old_frame.c_str());
        return 2;
    }
    run->regions_path = (std::filesystem::path(options.out) / "regions.csv").string();
    std::error_code exists_ec;
    if (!settings.regions.empty() && !options.append &&
        std::filesystem::exists(run->regions_path, exists_ec)) {
        std::fprintf(stderr,
                     "quillet: %s holds regions.csv of an earlier run; give --append to add to it, "
                     "or another --out\n",
                     options.out.c_str());
        return 2;
    }
    std::vector<camera_device_t> devices;
    if (list_cameras(false, true, &devices, &error) != 0) {
        std::fprintf(stderr, "quillet: no camera found: %s%s\n", error.c_str(),
                     camera_next_step(camera_looked_for(options)).c_str());
        return 1;
    }
    if (capture_device_index(devices) < 0) {
        std::fprintf(stderr,
                     "quillet: no camera found: no device %04x:%04x among the %zu listed%s\n",
                     capture_vid, capture_pid, devices.size(),
                     camera_next_step(camera_looked_for(options)).c_str());
        return 1;
    }
    if (host_library_load(options.library, &run->library, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    // The regions' file: continued with --append, else new.
    if (!settings.regions.empty() &&
        region_log_open(&run->region_log, run->regions_path, options.append, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot write %s\n", error.c_str());
        return 2;
    }

    for (quillet_region_result_t& r : run->results) {
        r.size = sizeof r;
    }
    run->alarms.assign(settings.regions.size(), QUILLET_ALARM_NONE);
    run->measuring = run->library.set_measurement != nullptr;
    quillet_frame_t& frame = run->frame;
    frame.size = run->measuring ? sizeof frame : offsetof(quillet_frame_t, celsius);
    frame.bgr_image = run->picture.data();
    frame.temperature = run->temperature.data();
    if (run->measuring) {
        frame.celsius = run->celsius.data();
        frame.regions = run->results.data();
        frame.region_capacity = static_cast<int32_t>(settings.regions.size());
    }
    run->terminal =
        isatty(fileno(stderr)) != 0 && (!cli_library_lines(options) || isatty(fileno(stdout)) == 0);
    return -1;
}

// Takes the next frame, waiting at most limit (none at all when it is 0 or less: a frame
// already there is still taken, and an end already there still seen); the wait's result.
int next_frame(capture_run_t* run, clock_type::duration limit)
{
    auto deadline = clock_type::now() + limit;
    while (true) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
                .count();
        int32_t slice =
            static_cast<int32_t>(left <= 0 ? 0 : std::min<long long>(left, wait_slice_ms));
        int got = live_camera_wait_frame(&run->camera, &run->frame, run->last, slice);
        if (got == QUILLET_E_TIMEOUT || (got == QUILLET_OK && !run->camera.connected)) {
            note_camera_change(&run->camera, run->terminal);
        }
        if (got != QUILLET_E_TIMEOUT || stop_signal != 0 || clock_type::now() >= deadline) {
            if (got == QUILLET_OK) {
                ++run->seen;
                run->missed += run->frame.sequence - run->last - 1;
                run->last = run->frame.sequence;
                if (run->measuring) {
                    note_alarms(run->results.data(), run->frame.region_count, run->settings.regions,
                                run->terminal, &run->alarms);
                }
            }
            return got;
        }
    }
}

// Takes every frame until the time point (or the end of capture, or a signal): false when
// capture ended on the way.
bool frames_until(capture_run_t* run, clock_type::time_point until)
{
    int got = QUILLET_OK;
    do {
        got = next_frame(run, until - clock_type::now());
    } while (got != QUILLET_E_ENDED && stop_signal == 0 && clock_type::now() < until);
    return got != QUILLET_E_ENDED;
}

// The picture of --palette: the frame's temperatures (the object's, else the apparent ones)
// painted over the frame's own range, in the frame's layout; into run->painted.
const uint8_t* paint_frame(capture_run_t* run)
{
    std::vector<float> apparent;
    const float* celsius = run->celsius.data();
    if (!run->measuring) {
        apparent.resize(temperature_values);
        raw_frame_to_celsius(run->temperature.data(), apparent.data());
        celsius = apparent.data();
    }
    const celsius_stats_t stats = celsius_stats(celsius);
    double low = stats.any ? stats.min : 0;
    double high = stats.any ? stats.max : 1;
    if (high - low < 0.1) {
        // a frame of one temperature gets a degree round it, as the view's range does
        const double middle = (low + high) / 2;
        low = middle - 0.5;
        high = middle + 0.5;
    }
    run->painted.resize(temperature_values * 3);
    view_palette_paint(celsius, temperature_values,
                       view_palette_colours(view_palette_from_name(run->options->palette.c_str())),
                       low, high, run->painted.data());
    return run->painted.data();
}

// Says once, on the first snapshot where more than a tenth of the frame has no object
// temperature, how much of it and which settings cause it.
void note_missing(const capture_run_t& run, capture_outcome_t* out)
{
    size_t missing = 0;
    for (const float v : run.celsius) {
        missing += std::isnan(v) ? 1 : 0;
    }
    if (out->missing_said || missing * 10 <= temperature_values) {
        return;
    }
    out->missing_said = true;
    std::fprintf(stderr, "%squillet: %zu of %zu pixels (%.0f%%) have no object temperature: %s\n",
                 run.terminal ? "\n" : "", missing, temperature_values,
                 100.0 * static_cast<double>(missing) / static_cast<double>(temperature_values),
                 measure_missing_reason(run.settings.measurement).c_str());
}

// The progress line of a snapshot: its time, the count, the frame's extremes and centre, and
// the measurement settings they were measured with.
void print_progress(const capture_run_t& run, const capture_outcome_t& out,
                    const celsius_stats_t& stats, double seconds)
{
    const char* lead = run.terminal ? "\r" : "";
    const char* end = run.terminal ? "   " : "\n";
    std::string settings =
        run.measuring ? measure_settings_text(run.settings.measurement) : "apparent temperatures";
    // the regions not clear, by the words of every output
    const size_t shown =
        run.measuring ? std::min(run.settings.regions.size(),
                                 static_cast<size_t>(std::max<int32_t>(0, run.frame.region_count)))
                      : 0;
    std::string states;
    for (size_t i = 0; i < shown; ++i) {
        const char* word = alarm_word(run.results[i], run.settings.regions[i].kind);
        if (*word != '\0' && run.results[i].alarm != QUILLET_ALARM_NONE) {
            states += std::string(states.empty() ? "" : ", ") + run.results[i].name + " " + word;
        }
    }
    if (!states.empty()) {
        settings += "; " + states;
    }
    if (!stats.any) {
        std::fprintf(
            stderr, "%squillet: %.1f s, %d snapshot%s, no pixel has an object temperature (%s)%s",
            lead, seconds, out.written, out.written == 1 ? "" : "s", settings.c_str(), end);
    } else {
        char centre[32] = "none";
        if (!std::isnan(stats.centre)) {
            std::snprintf(centre, sizeof centre, "%.2f C", stats.centre);
        }
        std::fprintf(stderr,
                     "%squillet: %.1f s, %d snapshot%s, min %.2f C, max %.2f C, centre %s (%s)%s",
                     lead, seconds, out.written, out.written == 1 ? "" : "s", stats.min, stats.max,
                     centre, settings.c_str(), end);
    }
    std::fflush(stderr);
}

// The snapshots: the run lasts S seconds from the first frame (start); snapshot k is due k
// periods after it, and only those due before the end are taken.
capture_outcome_t take_snapshots(capture_run_t* run, clock_type::time_point start)
{
    const cli_options_t& options = *run->options;
    const auto every = std::chrono::milliseconds(options.every_ms);
    const bool until_stopped = options.seconds == 0.0;
    const auto end = start + std::chrono::duration_cast<clock_type::duration>(
                                 std::chrono::duration<double>(options.seconds));
    capture_outcome_t out;
    std::string error;
    uint64_t written_sequence = 0; // the frame of the last snapshot: each is written once
    int number = run->highest;     // the last snapshot's number in the folder
    const auto span = end - start;
    const long long due_count = span / every + (span % every != span.zero() ? 1 : 0);
    for (long long k = 0;; ++k) {
        // Behind the schedule (a snapshot took longer to write than MS): the times already
        // past are not caught up one by one, which would run the capture on past its S
        // seconds; the newest of them is next.
        if (k > 0) {
            long long now_k = (clock_type::now() - start) / every;
            if (!until_stopped) {
                now_k = std::min<long long>(now_k, due_count); // none past the end is due
            }
            if (now_k > k) {
                out.late += static_cast<int>(now_k - k);
                k = now_k;
            }
        }
        const auto due = start + k * every;
        if (!until_stopped && due >= end) {
            break;
        }
        if (k > 0 && !frames_until(run, due)) {
            out.ended = true;
            break;
        }
        if (stop_signal != 0) {
            break;
        }
        if (run->last == written_sequence) {
            ++out.skipped;
            continue;
        }
        const uint8_t* painted = options.palette.empty() ? nullptr : paint_frame(run);
        if (write_snapshot(options.out, number + 1, options.csv, run->picture.data(),
                           run->orientation, run->temperature.data(), &error,
                           run->measuring ? run->celsius.data() : nullptr, 4, painted) != 0 ||
            (run->region_log.file != nullptr &&
             region_log_write(
                 &run->region_log, seconds_since(start), run->last, run->results.data(),
                 std::min<int32_t>(run->frame.region_count, run->frame.region_capacity), &error,
                 run->settings.regions.data()) != 0)) {
            std::fprintf(stderr, "%squillet: cannot write %s\n", run->terminal ? "\n" : "",
                         error.c_str());
            out.status_code = 1;
            break;
        }
        ++number;
        ++out.written;
        written_sequence = run->last;
        const celsius_stats_t stats = run->measuring ? celsius_stats(run->celsius.data())
                                                     : raw_stats(run->temperature.data());
        if (stats.any) {
            note_spot(&out.hottest, true, stats.max, stats.max_at, number);
            note_spot(&out.coldest, false, stats.min, stats.min_at, number);
        }
        if (run->measuring) {
            note_missing(*run, &out);
        }
        print_progress(*run, out, stats, seconds_since(start));
    }
    // The frames after the last snapshot, until the S seconds are over.
    if (!out.ended && out.status_code == 0 && stop_signal == 0 && !until_stopped) {
        out.ended = !frames_until(run, end);
    }
    return out;
}

// The lines that end a run: why it ended, what it wrote, the frames it saw, the extremes.
void print_summary(const capture_run_t& run, const capture_outcome_t& out,
                   const quillet_status_t& status, double run_seconds)
{
    const cli_options_t& options = *run.options;
    if (run.terminal) {
        std::fputc('\n', stderr);
    }
    if (out.ended && status.end_reason == QUILLET_END_SOURCE_ENDED) {
        std::fprintf(stderr, "quillet: the recording ended after %llu frame%s\n",
                     static_cast<unsigned long long>(status.frames), status.frames == 1 ? "" : "s");
    } else if (out.ended) {
        std::fprintf(stderr,
                     "quillet: capture ended after %.1f s, before the %g s asked for (%s)\n",
                     run_seconds, options.seconds, end_reason_text(status.end_reason));
    }
    if (stop_signal != 0) {
        std::fprintf(stderr, "quillet: stopped by %s after %.1f s\n",
                     stop_signal == SIGINT ? "SIGINT" : "SIGTERM", run_seconds);
    }
    std::fprintf(stderr, "quillet: %d snapshot%s written in %.1f s into %s", out.written,
                 out.written == 1 ? "" : "s", run_seconds, options.out.c_str());
    if (out.skipped > 0 || out.late > 0) {
        std::string why;
        if (out.skipped > 0) {
            why = std::to_string(out.skipped) + " due with no new frame";
        }
        if (out.late > 0) {
            why += (why.empty() ? "" : ", ") + std::to_string(out.late) +
                   " due while an earlier one was still being written";
        }
        std::fprintf(stderr, " (%s, not written)", why.c_str());
    }
    std::fprintf(stderr, "\nquillet: %llu frame%s seen, %llu missed\n",
                 static_cast<unsigned long long>(run.seen), run.seen == 1 ? "" : "s",
                 static_cast<unsigned long long>(run.missed));
    if (out.written > 0 && out.hottest.seen) {
        print_spot("hottest", out.hottest);
        print_spot("coldest", out.coldest);
    } else if (out.written > 0) {
        std::fprintf(stderr, "quillet: no pixel of any snapshot had an object temperature: %s\n",
                     measure_missing_reason(run.settings.measurement).c_str());
    }
    std::fflush(stderr);
}

} // namespace

int run_capture(const cli_options_t& options)
{
    capture_run_t run;
    const int prepared = capture_prepare(options, &run);
    if (prepared >= 0) {
        return prepared;
    }
    const host_library_t& library = run.library;

    // The library's diagnostic lines with --verbose; its console and its version file only when
    // asked for. No frame budget: the run ends when its time is up or a signal says so.
    quillet_options_t start_options{};
    start_options.size = sizeof start_options;
    start_options.flags = (cli_library_lines(options) ? static_cast<uint32_t>(QUILLET_PRINT) : 0u) |
                          (options.console ? static_cast<uint32_t>(QUILLET_CONSOLE) : 0u) |
                          (options.version_file ? static_cast<uint32_t>(QUILLET_VERSION_FILE) : 0u);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::string error;
    int rc = start_command_camera(library, options, run.settings, start_options.flags, &run.camera,
                                  &error);
    if (rc == -1) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    if (rc != QUILLET_OK) {
        print_start_failure(library, rc, camera_looked_for(options),
                            cli_library_lines(options)
                                ? "; the library's lines on standard output say why"
                                : "; --verbose shows the library's lines");
        return 1;
    }
    // From here on the library's threads run: every way out goes through the stop below.
    if (next_frame(&run, first_frame_limit) != QUILLET_OK) {
        int status_code = 0;
        if (stop_signal == 0) {
            std::fprintf(
                stderr, "quillet: no frame from the camera within %lld s%s\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(first_frame_limit).count()),
                cli_library_lines(options) ? " (the library's lines on standard output say why)"
                                           : " (--verbose shows the library's lines)");
            status_code = 1;
        }
        live_camera_stop(&run.camera);
        return status_code;
    }

    const auto start = clock_type::now();
    capture_outcome_t out = take_snapshots(&run, start);
    double run_seconds = seconds_since(start);
    if (run.region_log.file != nullptr && region_log_close(&run.region_log, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot write %s\n", error.c_str());
        out.status_code = 1;
    }
    quillet_status_t status{};
    status.size = sizeof status;
    live_camera_status(run.camera, &status);
    // Returns once every capture thread has left: the process may then end as any other.
    live_camera_stop(&run.camera);
    print_summary(run, out, status, run_seconds);
    if (out.ended && status.end_reason != QUILLET_END_SOURCE_ENDED) {
        out.status_code = 1;
    }
    return out.status_code;
}
