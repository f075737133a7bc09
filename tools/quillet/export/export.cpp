#include "export/export.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/measure_options.h"
#include "cli/orientation.h"
#include "host/cameras.h"
#include "host/host_library.h"
#include "output/frame.h"
#include "output/out_files.h"
#include "output/snapshot.h"

// DESIGN. The library hands out the newest frame; a replay at the recording's own pace cuts one
// no sooner than its recorded time and skips none, so a reader that takes each frame in time
// gets them all. The main thread only takes frames and copies them into a queue; writer threads
// encode and write them, so that a slow file never makes the reader late. The queue is bounded:
// a full one holds the reader back, and a frame the library cut meanwhile is counted as missed
// (the export then says it is not whole). The queue's lock orders everything the threads share;
// the writers end once the reader has said the end and the queue is empty.

namespace {

using clock_type = std::chrono::steady_clock;

// Set by the SIGINT and SIGTERM handlers, read by the reader between two waits.
std::atomic<int> stop_signal{0};

void on_stop_signal(int signal_number)
{
    stop_signal.store(signal_number);
}

const int32_t wait_step_ms = 200;
const auto first_frame_limit = std::chrono::seconds(5);
const size_t queue_limit = 64; // frames waiting to be written, about 30 MB
const int writer_count = 2;

// One frame taken, as capture's snapshot writes it.
struct export_frame_t {
    uint64_t sequence = 0; // its place in the recording, from 1
    std::vector<uint8_t> picture = std::vector<uint8_t>(picture_bytes);
    std::vector<uint16_t> temperature = std::vector<uint16_t>(temperature_values);
    std::vector<float> celsius = std::vector<float>(temperature_values);
};

// What the reader and the writers share, under lock.
struct export_queue_t {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<export_frame_t> frames;
    bool done = false;   // the reader takes no more
    bool failed = false; // a write failed: the reader stops
    std::string error;   // the first failure
    uint64_t written = 0;
};

// What a writer needs besides the queue.
struct export_target_t {
    std::string folder;
    bool csv = false;
    bool measuring = false;
    view_orientation_t orientation;
    int digits = 4;
};

void writer_main(export_queue_t* q, const export_target_t* target)
{
    while (true) {
        export_frame_t f;
        {
            std::unique_lock<std::mutex> hold(q->lock);
            q->changed.wait(hold, [q] { return !q->frames.empty() || q->done || q->failed; });
            if (q->frames.empty() || q->failed) {
                return;
            }
            f = std::move(q->frames.front());
            q->frames.pop_front();
            q->changed.notify_all();
        }
        std::string error;
        const int rc =
            write_snapshot(target->folder, static_cast<int>(f.sequence), target->csv,
                           f.picture.data(), target->orientation, f.temperature.data(), &error,
                           target->measuring ? f.celsius.data() : nullptr, target->digits);
        std::lock_guard<std::mutex> hold(q->lock);
        if (rc != 0 && !q->failed) {
            q->failed = true;
            q->error = error;
        } else if (rc == 0) {
            q->written++;
        }
        q->changed.notify_all();
    }
}

// The digits of the frame numbers: those of the last, at least four.
int number_digits(int64_t frames)
{
    int digits = 1;
    for (int64_t n = frames; n >= 10; n /= 10) {
        ++digits;
    }
    return digits < 4 ? 4 : digits;
}

// ---- export's rows of the command table -----------------------------------------------------

int store_csv(const std::string&, cli_options_t* options, std::string*)
{
    options->csv = true;
    return 0;
}

const cli_option_spec_t opt_out = {
    "--out", "DIR", "the folder to write into; one that holds frames already is refused",
    cli_store_out};
const cli_option_spec_t opt_csv = {
    "--csv", nullptr, "also frame-NNNN.csv, object temperatures in degrees Celsius", store_csv};

// Checks the folder and the recording, loads the library and sets the measurement: -1 when all is
// ready, else the exit status. *frames gets the recording's frame count.
int export_prepare(const cli_options_t& options, host_library_t* library, export_target_t* target,
                   int64_t* frames)
{
    std::string error;
    if (orientation_from(options, &target->orientation, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    std::string recorded_settings;
    measure_settings_t settings;
    if (recording_summary(options.operand, frames, &recorded_settings, &error) != 0 ||
        measure_settings_resolve(options.measure, recorded_settings, &settings, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    if (prepare_output_folder(options.out, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot write to %s: %s\n", options.out.c_str(),
                     error.c_str());
        return 2;
    }
    std::string old_frame;
    if (highest_snapshot_number(options.out, &old_frame) > 0) {
        std::fprintf(stderr, "quillet: %s holds frames already (%s); export into another --out\n",
                     options.out.c_str(), old_frame.c_str());
        return 2;
    }
    if (host_library_load(options.library, library, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    if (measure_settings_apply(*library, settings, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    target->folder = options.out;
    target->csv = options.csv;
    target->measuring = library->set_measurement != nullptr;
    target->digits = number_digits(*frames);
    return -1;
}

// Takes every frame until the recording's end, a signal or a failed write, handing each to the
// writers. Returns the frames the library cut that the reader never had, or -1 when the library
// failed (the reason printed).
int64_t read_frames(const host_library_t& library, const export_target_t& target, export_queue_t* q)
{
    export_frame_t next;
    quillet_frame_t frame{};
    frame.size = target.measuring ? sizeof frame : offsetof(quillet_frame_t, celsius);
    uint64_t last = 0;
    int64_t missed = 0;
    const clock_type::time_point started = clock_type::now();
    while (stop_signal.load() == 0) {
        frame.bgr_image = next.picture.data();
        frame.temperature = next.temperature.data();
        frame.celsius = target.measuring ? next.celsius.data() : nullptr;
        const int rc = library.wait_frame(&frame, last, wait_step_ms);
        if (rc == QUILLET_E_TIMEOUT) {
            if (last == 0 && clock_type::now() - started > first_frame_limit) {
                std::fprintf(stderr, "quillet: no frame from the recording within 5 s\n");
                return -1;
            }
            continue;
        }
        if (rc == QUILLET_E_ENDED) {
            break;
        }
        if (rc != QUILLET_OK) {
            std::fprintf(stderr, "quillet: the replay failed: %s\n", library.error_text(rc));
            return -1;
        }
        missed += static_cast<int64_t>(frame.sequence - last - 1);
        last = frame.sequence;
        next.sequence = frame.sequence;
        std::unique_lock<std::mutex> hold(q->lock);
        q->changed.wait(hold, [q] { return q->frames.size() < queue_limit || q->failed; });
        if (q->failed) {
            break;
        }
        q->frames.push_back(std::move(next));
        q->changed.notify_all();
        next = export_frame_t{};
    }
    return missed;
}

} // namespace

const char* const export_help =
    "Writes every frame of RECORDING, in order, into DIR as capture writes a snapshot: "
    "frame-NNNN.png (the picture, in the sensor's own orientation unless --rotate, --mirror or "
    "--flip turn it), frame-NNNN-raw.png (the temperature frame, 16-bit, 1/16 kelvin) and, with "
    "--csv, frame-NNNN.csv (object temperatures in degrees Celsius, nan where a pixel has none). "
    "NNNN is the frame's place in the recording from 1, zero-padded to the width of the last "
    "number (at least four digits). The frames are measured with the recording's settings; each "
    "measurement option given replaces its field, and any --region replaces all of the "
    "recording's regions.\n"
    "The recording plays at its own pace (a minute of it takes a minute), so that no frame is "
    "lost; a machine too slow for that says how many frames it missed and exits with status 1.\n";

const std::vector<const cli_option_spec_t*>& export_command_rows(void)
{
    static const std::vector<const cli_option_spec_t*> rows = [] {
        std::vector<const cli_option_spec_t*> all = {&opt_out, &opt_csv, &cli_opt_quiet,
                                                     &cli_opt_verbose, &cli_opt_library};
        all.insert(all.end(), cli_orientation_rows().begin(), cli_orientation_rows().end());
        return cli_with_measurement(all);
    }();
    return rows;
}

int check_export(cli_options_t* options, std::string* error)
{
    if (options->operand.empty()) {
        *error = "export needs the recording to export: quillet export RECORDING --out DIR";
        return -1;
    }
    if (options->out.empty()) {
        *error = "export needs --out DIR";
        return -1;
    }
    return 0;
}

int run_export(const cli_options_t& options)
{
    host_library_t library;
    export_target_t target;
    int64_t frames = 0;
    const int prepared = export_prepare(options, &library, &target, &frames);
    if (prepared >= 0) {
        return prepared;
    }
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    // the recording itself, at its own pace, once through, whatever QUILLET_CAMERA says
#if defined(_WIN32)
    _putenv_s("QUILLET_REPLAY_LOOP", "");
#else
    unsetenv("QUILLET_REPLAY_LOOP");
#endif
    const std::string camera = "replay:" + options.operand;
    quillet_options_t start{};
    start.size = sizeof start;
    start.camera = camera.c_str();
    start.flags = cli_library_lines(options) ? static_cast<uint32_t>(QUILLET_PRINT) : 0u;
    const int rc = library.start(&start);
    if (rc != QUILLET_OK) {
        std::fprintf(stderr, "quillet: the replay of %s did not start: %s\n",
                     options.operand.c_str(), library.error_text(rc));
        return 1;
    }
    export_queue_t queue;
    std::vector<std::thread> writers;
    for (int i = 0; i < writer_count; ++i) {
        writers.emplace_back(writer_main, &queue, &target);
    }
    const int64_t missed = read_frames(library, target, &queue);
    library.stop();
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.done = true;
        queue.changed.notify_all();
    }
    for (std::thread& t : writers) {
        t.join();
    }
    int status = 0;
    if (queue.failed) {
        std::fprintf(stderr, "quillet: cannot write %s\n", queue.error.c_str());
        status = 1;
    }
    if (missed < 0) {
        status = 1;
    } else if (missed > 0) {
        std::fprintf(stderr,
                     "quillet: %lld frames were missed (the machine fell behind the recording's "
                     "pace): the export is not whole\n",
                     static_cast<long long>(missed));
        status = 1;
    }
    if (stop_signal.load() != 0) {
        std::fprintf(stderr, "quillet: stopped by signal %d\n", stop_signal.load());
        status = status == 0 ? 1 : status;
    }
    std::fprintf(stderr, "quillet: %llu of the %lld frames of %s written into %s\n",
                 static_cast<unsigned long long>(queue.written), static_cast<long long>(frames),
                 options.operand.c_str(), options.out.c_str());
    return status;
}
