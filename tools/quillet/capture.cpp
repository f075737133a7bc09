#include "capture.h"

#include <chrono>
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

#include "devices.h"
#include "frame.h"
#include "host_library.h"
#include "png_write.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long after Init the first frame may take before the camera counts as failed.
constexpr auto first_frame_limit = std::chrono::seconds(5);
// How long a snapshot keeps asking once ExpData has stopped giving frames: longer than any
// pause of a running stream, so that a miss after it means capture has ended.
constexpr auto frame_gap_limit = std::chrono::seconds(1);
constexpr auto poll_interval = std::chrono::milliseconds(10);

// The hottest or coldest spot seen so far, in picture coordinates.
struct spot_t {
    bool seen = false;
    uint16_t raw = 0;
    pixel_t at{0, 0};
    // The number in the snapshot's file names, which continues from earlier runs with --append,
    // not the count within this run.
    int snapshot = 0;
};

// The end of the process once Init has run. Capture's threads are still running inside the
// library (its stream goes on until its frame budget is spent), and nothing can stop them.
// A normal exit would run the static destructors of the library, of OpenCV and of the C++
// runtime while those threads still use what they destroy; std::_Exit runs none of them and
// no atexit handler either. Every file is already closed; only the two streams need flushing.
[[noreturn]] void end_process(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Fills the buffers from ExpData; false when it had no frame to give.
bool take_frame(const host_library_t& library, uint8_t* picture, uint16_t* temperature)
{
    fill_sentinel(temperature);
    void* picture_ptr = picture;
    void* temperature_ptr = temperature;
    library.exp_data(&picture_ptr, &temperature_ptr);
    return !is_sentinel(temperature);
}

// Asks for a frame until one comes or the limit passes.
bool wait_frame(const host_library_t& library, uint8_t* picture, uint16_t* temperature,
                clock_type::duration limit)
{
    auto deadline = clock_type::now() + limit;
    while (!take_frame(library, picture, temperature)) {
        if (clock_type::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

void note_spot(spot_t* spot, bool hotter, uint16_t raw, pixel_t camera, int snapshot)
{
    if (!spot->seen || (hotter ? raw > spot->raw : raw < spot->raw)) {
        *spot = spot_t{true, raw, camera_to_picture(camera), snapshot};
    }
}

void print_spot(const char* what, const spot_t& spot)
{
    std::fprintf(stderr, "quillet: %s %.2f C at picture row %d, column %d (frame-%04d.png)\n", what,
                 raw_to_celsius(spot.raw), spot.at.row, spot.at.column, spot.snapshot);
}

} // namespace

// Creates the folder with its parents if need be, then proves that files can be written there, so
// that a bad --out is refused before the camera starts.
int prepare_output_folder(const std::string& folder, std::string* error)
{
    std::error_code ec;
    std::filesystem::path path(folder);
    if (!std::filesystem::is_directory(path, ec)) {
        std::filesystem::create_directories(path, ec);
        if (ec) {
            *error = ec.message();
            return -1;
        }
        if (!std::filesystem::is_directory(path, ec)) {
            *error = "not a folder";
            return -1;
        }
    }
    std::string probe = (path / ".quillet-write-test").string();
    // An empty file is enough for the test. The replacing write is used so that a probe left by an
    // interrupted run does not count as a failure.
    if (write_file_replacing(probe, std::vector<uint8_t>(), error) != 0) {
        return -1;
    }
    std::remove(probe.c_str());
    return 0;
}

namespace {

std::string frame_path(const std::string& folder, int snapshot, const char* suffix)
{
    char name[64];
    // Four digits at least, not at most: snapshot 7 gives frame-0007.png and 12345 gives
    // frame-12345.png.
    std::snprintf(name, sizeof name, "frame-%04d%s", snapshot, suffix);
    return (std::filesystem::path(folder) / name).string();
}

} // namespace

int write_snapshot(const std::string& folder, int snapshot, bool csv, const uint8_t* picture,
                   const uint16_t* temperature, std::string* error)
{
    std::vector<uint8_t> png;
    if (png_encode_bgr8(picture, picture_columns, picture_rows, &png) != 0) {
        *error = "cannot encode the picture";
        return -1;
    }
    if (write_file_replacing(frame_path(folder, snapshot, ".png"), png, error) != 0) {
        return -1;
    }
    if (png_encode_gray16(temperature, camera_columns, camera_rows, &png) != 0) {
        *error = "cannot encode the temperature frame";
        return -1;
    }
    if (write_file_replacing(frame_path(folder, snapshot, "-raw.png"), png, error) != 0) {
        return -1;
    }
    if (csv) {
        std::string text = frame_csv(temperature);
        std::vector<uint8_t> bytes(text.begin(), text.end());
        if (write_file_replacing(frame_path(folder, snapshot, ".csv"), bytes, error) != 0) {
            return -1;
        }
    }
    return 0;
}

int run_capture(const cli_options_t& options)
{
    std::string error;
    if (prepare_output_folder(options.out, &error) != 0) {
        std::fprintf(stderr, "quillet: cannot write to %s: %s\n", options.out.c_str(),
                     error.c_str());
        return 2;
    }
    std::vector<camera_device_t> devices;
    if (list_cameras(false, true, &devices, &error) != 0) {
        std::fprintf(stderr, "quillet: no camera found: %s\n", error.c_str());
        return 1;
    }
    if (capture_device_index(devices) < 0) {
        const char* camera = std::getenv("QUILLET_CAMERA");
        std::fprintf(stderr,
                     "quillet: no camera found: no device %04x:%04x among the %zu listed "
                     "(QUILLET_CAMERA=%s)\n",
                     capture_vid, capture_pid, devices.size(), camera != nullptr ? camera : "auto");
        return 1;
    }
    host_library_t library;
    if (host_library_load(options.library, &library, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }

    std::vector<uint8_t> picture(picture_bytes);
    std::vector<uint16_t> temperature(temperature_values);
    // The progress line is rewritten in place only on a terminal that the library's own lines
    // do not share: a rectangle-temperature line of the library would land in the middle of it.
    bool terminal = isatty(fileno(stderr)) != 0 && isatty(fileno(stdout)) == 0;

    library.init();
    // From here on the library's threads run: every way out goes through end_process.
    if (!wait_frame(library, picture.data(), temperature.data(), first_frame_limit)) {
        std::fprintf(
            stderr,
            "quillet: no frame from the camera within %lld s (the library's lines on "
            "standard output say why)\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(first_frame_limit).count()));
        end_process(1);
    }

    auto start = clock_type::now();
    auto every = std::chrono::milliseconds(options.every_ms);
    double limit_ms = options.seconds * 1000.0;
    spot_t hottest, coldest;
    int written = 0;
    bool ended_early = false;
    for (int k = 0; static_cast<double>(k) * options.every_ms < limit_ms; ++k) {
        if (k > 0) {
            std::this_thread::sleep_until(start + k * every);
            // A slow disk may have pushed the schedule past the end.
            if (seconds_since(start) * 1000.0 >= limit_ms) {
                break;
            }
            if (!wait_frame(library, picture.data(), temperature.data(), frame_gap_limit)) {
                ended_early = true;
                break;
            }
        }
        int snapshot = k + 1;
        if (write_snapshot(options.out, snapshot, options.csv, picture.data(), temperature.data(),
                           &error) != 0) {
            std::fprintf(stderr, "%squillet: cannot write %s\n", terminal ? "\n" : "",
                         error.c_str());
            end_process(1);
        }
        ++written;
        frame_stats_t stats = frame_stats(temperature.data());
        note_spot(&hottest, true, stats.max_raw, stats.max_at, snapshot);
        note_spot(&coldest, false, stats.min_raw, stats.min_at, snapshot);
        std::fprintf(stderr,
                     "%squillet: %.1f s, %d snapshot%s, min %.2f C, max %.2f C, centre %.2f C%s",
                     terminal ? "\r" : "", seconds_since(start), written, written == 1 ? "" : "s",
                     raw_to_celsius(stats.min_raw), raw_to_celsius(stats.max_raw),
                     raw_to_celsius(stats.centre_raw), terminal ? "   " : "\n");
        std::fflush(stderr);
    }
    if (terminal) {
        std::fputc('\n', stderr);
    }
    if (ended_early) {
        std::fprintf(
            stderr,
            "quillet: capture ended after %.1f s, before the %g s asked for (the library "
            "stops after its frame budget of 100 s, or when the camera stops delivering)\n",
            seconds_since(start), options.seconds);
    }
    std::fprintf(stderr, "quillet: %d snapshot%s in %.1f s into %s\n", written,
                 written == 1 ? "" : "s", seconds_since(start), options.out.c_str());
    if (written > 0) {
        print_spot("hottest", hottest);
        print_spot("coldest", coldest);
    }
    end_process(ended_early ? 1 : 0);
}
