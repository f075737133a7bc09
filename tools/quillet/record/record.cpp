#include "record/record.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cli/camera_lines.h"
#include "cli/measure_options.h"
#include "host/cameras.h"
#include "host/host_library.h"
#include "output/out_files.h"
#include "output/record_session.h"
#include "quillet/internal/recording_file.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Set by the SIGINT and SIGTERM handlers, read by the recording loop, which checks it at least
// every wait_step_ms. Lock-free atomic: the one kind of shared data a handler may touch.
std::atomic<int> stop_signal{0};

void on_stop_signal(int signal_number)
{
    stop_signal.store(signal_number);
}

const int32_t wait_step_ms = 200;

// How long the first frame may take once the camera has started.
const int32_t first_frame_limit_ms = 5000;

std::string megabytes(int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

} // namespace

namespace {

// ---- record's rows of the command table -----------------------------------------------------

int store_force(const std::string&, cli_options_t* options, std::string*)
{
    options->force = true;
    return 0;
}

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

const cli_option_spec_t opt_seconds_record = {
    "--seconds", "S", "how long to record (default: until Ctrl-C or SIGTERM)", cli_store_seconds};
const cli_option_spec_t opt_out_file = {"--out", "FILE.mkv", "the recording to create",
                                        cli_store_out};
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

} // namespace

int check_record(cli_options_t* options, std::string* error)
{
    if (options->out.empty()) {
        *error = "record needs --out FILE.mkv";
        return -1;
    }
    return 0;
}

const char* const record_help =
    "Writes every frame, both halves (256 x 384 samples of 16 bits), losslessly into FILE.mkv "
    "(FFV1 in Matroska unless --codec names another) for S seconds, or until Ctrl-C. An existing "
    "FILE.mkv is refused unless "
    "--force is given, and the recording being replayed is never recorded into. The measurement "
    "settings go into the recording (its tag QUILLET_MEASUREMENT); its replay applies them.\n";

const std::vector<const cli_option_spec_t*>& record_command_rows(void)
{
    static const std::vector<const cli_option_spec_t*> rows = cli_with_measurement(
        {&opt_out_file, &opt_seconds_record, &cli_opt_camera, &opt_force, &opt_codec,
         &cli_opt_no_reconnect, &cli_opt_quiet, &cli_opt_verbose, &cli_opt_library});
    return rows;
}

namespace {

// How the frames' loop ended.
struct record_loop_t {
    bool write_failed = false; // the reason in the error
    bool camera_ended = false;
    bool no_first_frame = false;
    double seconds = 0; // from the start of the loop
};

// Writes every frame into the session until the time is up, a signal, the camera's end or a
// write that fails (its reason in *error), with a progress line each second.
record_loop_t record_frames(live_camera_t* camera, const cli_options_t& options,
                            record_session_t* session, std::string* error)
{
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint8_t> temperature(QUILLET_TEMPERATURE_BYTES);
    std::vector<uint16_t> raw(QUILLET_RAW_BYTES / 2);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temperature.data();
    frame.raw = raw.data();

    const clock_type::time_point started = clock_type::now();
    clock_type::time_point next_progress = started + std::chrono::seconds(1);
    const auto limit = std::chrono::duration<double>(options.seconds);
    record_loop_t out;
    while (stop_signal.load() == 0) {
        const double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
        if (options.seconds_given && options.seconds > 0 && elapsed >= limit.count()) {
            break;
        }
        const int rc = live_camera_wait_frame(camera, &frame, session->last_sequence, wait_step_ms);
        // A lost camera's frames stop coming; the file goes on with the next one, whose
        // timestamp carries the gap.
        if (rc == QUILLET_E_TIMEOUT || (rc == QUILLET_OK && !camera->connected)) {
            note_camera_change(camera);
        }
        if (rc == QUILLET_E_TIMEOUT) {
            if (session->frames == 0 && camera->connected &&
                elapsed * 1000.0 > first_frame_limit_ms) {
                out.no_first_frame = true;
                break;
            }
            continue;
        }
        if (rc != QUILLET_OK) {
            out.camera_ended = true;
            break;
        }
        if (record_session_add(session, raw.data(), frame.sequence, frame.timestamp_ns, error) !=
            0) {
            out.write_failed = true;
            break;
        }
        if (clock_type::now() >= next_progress) {
            next_progress += std::chrono::seconds(1);
            std::fprintf(stderr, "quillet: %.1f s, %llu frames, %llu missed, %s\n",
                         std::chrono::duration<double>(clock_type::now() - started).count(),
                         static_cast<unsigned long long>(session->frames),
                         static_cast<unsigned long long>(session->missed),
                         megabytes(record_session_bytes(*session)).c_str());
        }
    }
    out.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    return out;
}

} // namespace

int run_record(const cli_options_t& options)
{
    std::string error;
    // The user's files are never lost: the recording being replayed is never recorded into, and
    // a file that is there is replaced only with --force, and only by a whole recording.
    const std::string camera = chosen_camera(options);
    const std::string replayed = replay_file(camera);
    if (!replayed.empty() && same_file(replayed, options.out)) {
        std::fprintf(stderr,
                     "quillet: %s is the recording being replayed; record into another file\n",
                     options.out.c_str());
        return 2;
    }
    // Only a regular file is ever replaced: a device node, a FIFO or a folder stays as it is.
    if (check_regular_or_absent(options.out, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    std::error_code ec;
    if (std::filesystem::exists(options.out, ec) && !options.force) {
        std::fprintf(stderr, "quillet: %s exists already; give --force to replace it\n",
                     options.out.c_str());
        return 2;
    }
    measure_settings_t settings;
    if (measure_settings_for(options.measure, camera, &settings, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    host_library_t library;
    if (host_library_load(options.library, &library, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    // The file is made before the camera starts, so that no frame is lost to its making, and
    // only where no file has the name: --out itself, or with --force over an existing file a
    // file beside it that replaces it once the recording is complete. Every file removed below
    // is one made here.
    const bool replacing = std::filesystem::exists(options.out, ec);
    const std::string path = replacing ? options.out + ".part" : options.out;
    if (claim_new_file(path, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot record into %s: %s\n", options.out.c_str(),
                     error.c_str());
        return 2;
    }
    record_session_t session;
    if (record_session_begin(&session, path, &error, measure_settings_json(settings),
                             options.codec) != 0) {
        std::fprintf(stderr, "quillet: cannot record into %s: %s\n", options.out.c_str(),
                     error.c_str());
        std::remove(path.c_str());
        return 2;
    }
    // Installed before the camera starts, so an early Ctrl-C still ends the file properly.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    live_camera_t live;
    const int rc = start_command_camera(
        library, options, settings,
        cli_library_lines(options) ? static_cast<uint32_t>(QUILLET_PRINT) : 0u, &live, &error);
    if (rc != QUILLET_OK) {
        if (rc == -1) {
            std::fprintf(stderr, "quillet: %s\n", error.c_str());
        } else {
            print_start_failure(library, rc, camera_looked_for(options));
        }
        std::string ignored;
        record_session_end(&session, &ignored);
        std::remove(path.c_str());
        return 1;
    }

    record_loop_t loop = record_frames(&live, options, &session, &error);
    const bool write_failed = loop.write_failed;
    const bool camera_ended = loop.camera_ended;
    const bool no_first_frame = loop.no_first_frame;
    const double seconds = loop.seconds;
    int status_code = 0;
    quillet_status_t status{};
    status.size = sizeof status;
    live_camera_status(live, &status);
    const int end_reason = status.end_reason;
    const uint64_t frames_cut = status.frames;
    live_camera_stop(&live);
    if (write_failed) {
        std::fprintf(stderr,
                     "quillet: cannot write %s: %s (the frames written before stay readable%s%s)\n",
                     options.out.c_str(), error.c_str(), replacing ? " in " : "",
                     replacing ? path.c_str() : "");
        record_session_end(&session, &error);
        return 1;
    }
    if (record_session_end(&session, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot complete %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    if (replacing && replace_file(path, options.out, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot replace %s: %s (the recording is in %s)\n",
                     options.out.c_str(), error.c_str(), path.c_str());
        return 1;
    }
    if (no_first_frame) {
        std::fprintf(stderr, "quillet: no frame from the camera within %d s\n",
                     first_frame_limit_ms / 1000);
        status_code = 1;
    } else if (camera_ended && end_reason == QUILLET_END_SOURCE_ENDED) {
        std::fprintf(stderr, "quillet: the recording ended after %llu frame%s\n",
                     static_cast<unsigned long long>(frames_cut), frames_cut == 1 ? "" : "s");
    } else if (camera_ended) {
        std::fprintf(
            stderr, "quillet: capture ended after %.1f s%s (the camera stopped delivering)\n",
            seconds,
            options.seconds_given && options.seconds > 0 ? ", before the time asked for" : "");
        status_code = 1;
    }
    const auto size = std::filesystem::file_size(options.out, ec);
    std::fprintf(stderr, "quillet: %llu frames (%llu missed) in %.1f s into %s, %s\n",
                 static_cast<unsigned long long>(session.frames),
                 static_cast<unsigned long long>(session.missed), seconds, options.out.c_str(),
                 megabytes(ec ? 0 : static_cast<int64_t>(size)).c_str());
    return status_code;
}
