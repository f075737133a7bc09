// The built quillet program, run in child processes against the simulated camera: what it
// writes, what it prints, and how it fails.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "output/frame.h"
#include "output/png_write.h"
#include "support/child_process.h"

namespace {

struct cli_run_t {
    child_result_t child;
    std::string dir; // the run's own folder; the child works in dir/work
    std::string out; // dir/out, the --out folder of the tests that pass it
};

// Runs quillet with args (or, when args start with /bin/sh, that script with quillet as $0);
// "@OUT" in an argument becomes the run's output folder, "@DIR" its
// folder. With --version-file capture writes its version file into the parent of the working
// directory, so the child works one level below the run's folder.
// prepare, when given, runs on the run's folder before the child starts.
cli_run_t run_cli(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  const std::function<void(const std::string&)>& prepare = nullptr)
{
    cli_run_t run;
    run.dir = make_temp_dir("quillet-cli");
    run.out = run.dir + "/out";
    std::string work = run.dir + "/work";
    std::filesystem::create_directories(work);
    if (prepare) {
        prepare(run.dir);
    }
    for (auto& a : args) {
        size_t at;
        while ((at = a.find("@OUT")) != std::string::npos) {
            a.replace(at, 4, run.out);
        }
        while ((at = a.find("@DIR")) != std::string::npos) {
            a.replace(at, 4, run.dir);
        }
    }
    for (auto& kv : env) {
        size_t at = kv.second.find("@DIR");
        if (at != std::string::npos) {
            kv.second.replace(at, 4, run.dir);
        }
    }
    child_options_t options;
    options.env = env;
    for (const char* name :
         {"QUILLET_CAMERA", "QUILLET_LIBRARY", "QUILLET_SIM_SCENE", "QUILLET_SIM_DEVICES",
          "QUILLET_SIM_MODES", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"}) {
        if (env.count(name) == 0) {
            options.unset_env.push_back(name);
        }
    }
    options.cwd = work;
    options.timeout_ms = 300000;
    if (!args.empty() && args[0] == "/bin/sh") {
        // A script that runs the program gets its path as $0.
        args.push_back(QUILLET_CLI);
    } else {
        args.insert(args.begin(), QUILLET_CLI);
    }
    run.child = run_child(args, options);
    return run;
}

// The exit, and the ends of both streams, where a failure shows.
std::string describe(const cli_run_t& run)
{
    auto tail = [](const std::string& text) {
        return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
    };
    return "exit " + std::to_string(run.child.exit_code) + ", signal " +
           std::to_string(run.child.term_signal) + (run.child.timed_out ? ", timed out" : "") +
           "\n--- stdout\n" + tail(run.child.out) + "\n--- stderr\n" + tail(run.child.err);
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

bool file_exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string frame_file(const std::string& folder, int snapshot, const char* suffix)
{
    char name[64];
    std::snprintf(name, sizeof name, "/frame-%04d%s", snapshot, suffix);
    return folder + name;
}

// How many snapshots the folder holds, checking they are numbered from 1 without a gap.
int count_snapshots(const std::string& folder)
{
    int n = 0;
    while (file_exists(frame_file(folder, n + 1, ".png"))) {
        ++n;
    }
    EXPECT_FALSE(file_exists(frame_file(folder, n + 2, ".png"))) << "a gap after " << n;
    return n;
}

struct snapshot_t {
    cv::Mat picture;     // 192 rows x 256 columns, BGR (256 x 192 when turned a quarter)
    cv::Mat temperature; // 192 rows x 256 columns, raw 1/16 K
};

snapshot_t load_snapshot(const std::string& folder, int snapshot, bool quarter_turn = false)
{
    snapshot_t s;
    s.picture = cv::imread(frame_file(folder, snapshot, ".png"), cv::IMREAD_UNCHANGED);
    s.temperature = cv::imread(frame_file(folder, snapshot, "-raw.png"), cv::IMREAD_UNCHANGED);
    EXPECT_FALSE(s.picture.empty()) << snapshot;
    EXPECT_FALSE(s.temperature.empty()) << snapshot;
    if (!s.picture.empty()) {
        EXPECT_EQ(CV_8UC3, s.picture.type());
        EXPECT_EQ(quarter_turn ? camera_columns : camera_rows, s.picture.rows);
        EXPECT_EQ(quarter_turn ? camera_rows : camera_columns, s.picture.cols);
    }
    if (!s.temperature.empty()) {
        EXPECT_EQ(CV_16UC1, s.temperature.type());
        EXPECT_EQ(camera_rows, s.temperature.rows);
        EXPECT_EQ(camera_columns, s.temperature.cols);
    }
    return s;
}

int brightness(const cv::Mat& picture, int row, int column)
{
    cv::Vec3b p = picture.at<cv::Vec3b>(row, column);
    return p[0] + p[1] + p[2];
}

TEST(CliCapture, RoomSceneWritesDecodablePicturesRawFramesAndCsv)
{
    cli_run_t run = run_cli({"capture", "--camera", "sim", "--seconds", "2", "--every", "200",
                             "--out", "@OUT", "--csv", "--verbose"});
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    ASSERT_EQ(0, run.child.term_signal) << describe(run);

    // At 0, 200, ..., 1800 ms: up to ten snapshots. Snapshots that take longer than the period
    // (under the sanitizers one takes about as long) push the last ones past the end, so only
    // what the command reports is exact.
    int n = count_snapshots(run.out);
    ASSERT_GE(n, 2) << describe(run);
    ASSERT_LE(n, 10) << describe(run);

    // The library's own lines stay on standard output, first of them its banner.
    std::vector<std::string> out_lines = split_lines(run.child.out);
    ASSERT_FALSE(out_lines.empty());
    EXPECT_EQ("quillet 0.4.0", out_lines[0]);
    EXPECT_EQ(std::string::npos, run.child.out.find("snapshot")) << "our lines leaked to stdout";

    uint16_t hottest = 0, coldest = 0xFFFF;
    std::vector<snapshot_t> snapshots;
    for (int k = 1; k <= n; ++k) {
        snapshot_t s = load_snapshot(run.out, k);
        ASSERT_FALSE(s.temperature.empty());
        double low, high;
        cv::minMaxLoc(s.temperature, &low, &high);
        hottest = std::max(hottest, static_cast<uint16_t>(high));
        coldest = std::min(coldest, static_cast<uint16_t>(low));
        // A room: everything between freezing and boiling.
        EXPECT_GT(raw_to_celsius(static_cast<uint16_t>(low)), -30.0) << k;
        EXPECT_LT(raw_to_celsius(static_cast<uint16_t>(high)), 150.0) << k;
        EXPECT_GT(high, low) << "a flat room frame " << k;

        // The CSV is the raw frame in degrees Celsius, two decimals, value for value.
        std::vector<std::string> lines = split_lines(read_file(frame_file(run.out, k, ".csv")));
        ASSERT_EQ(static_cast<size_t>(camera_rows), lines.size()) << k;
        for (int r = 0; r < camera_rows; ++r) {
            std::stringstream row(lines[static_cast<size_t>(r)]);
            std::string cell;
            int c = 0;
            while (std::getline(row, cell, ',')) {
                ASSERT_LT(c, camera_columns) << "row " << r << " of " << k;
                double want = raw_to_celsius(s.temperature.at<uint16_t>(r, c));
                ASSERT_NEAR(want, std::stod(cell), 0.00501)
                    << "at " << r << "," << c << " of " << k;
                ++c;
            }
            ASSERT_EQ(camera_columns, c) << "row " << r << " of " << k;
        }
        snapshots.push_back(s);
    }

    // A progress line per snapshot (standard error is no terminal here), naming the settings in
    // force, then the summary.
    std::vector<std::string> err_lines = split_lines(run.child.err);
    int progress = 0;
    std::smatch m;
    std::regex progress_line(
        R"(quillet: [0-9.]+ s, ([0-9]+) snapshots?, min -?[0-9.]+ C, max -?[0-9.]+ C, centre -?[0-9.]+ C \(no correction\))");
    std::regex spot_line(
        R"(quillet: (hottest|coldest) (-?[0-9.]+) C at column ([0-9]+), row ([0-9]+) of the temperature frame \(frame-([0-9]{4})-raw\.png\))");
    struct {
        bool seen = false;
        double celsius = 0;
        int row = 0, column = 0, snapshot = 0;
    } spots[2];
    for (const auto& line : err_lines) {
        if (std::regex_match(line, m, progress_line)) {
            EXPECT_EQ(++progress, std::stoi(m[1])) << line;
        } else if (std::regex_match(line, m, spot_line)) {
            auto& spot = spots[m[1] == "hottest" ? 0 : 1];
            spot.seen = true;
            spot.celsius = std::stod(m[2]);
            spot.column = std::stoi(m[3]);
            spot.row = std::stoi(m[4]);
            spot.snapshot = std::stoi(m[5]);
        }
    }
    EXPECT_EQ(n, progress) << run.child.err;
    EXPECT_NE(std::string::npos,
              run.child.err.find("quillet: " + std::to_string(n) + " snapshots written in "))
        << run.child.err;
    ASSERT_TRUE(spots[0].seen && spots[1].seen) << run.child.err;

    // The spots are the extremes over all frames, at their place in the temperature frame (as
    // the raw PNG and the CSV are laid out: column 0-255, row 0-191).
    const uint16_t extremes[2] = {hottest, coldest};
    for (int i = 0; i < 2; ++i) {
        const auto& spot = spots[i];
        EXPECT_NEAR(raw_to_celsius(extremes[i]), spot.celsius, 0.00501) << i;
        ASSERT_GE(spot.snapshot, 1);
        ASSERT_LE(spot.snapshot, n);
        ASSERT_LT(spot.row, camera_rows);
        ASSERT_LT(spot.column, camera_columns);
        const cv::Mat& t = snapshots[static_cast<size_t>(spot.snapshot - 1)].temperature;
        EXPECT_EQ(extremes[i], t.at<uint16_t>(spot.row, spot.column)) << i;
    }
    // the picture is in the sensor's own orientation: (r, c) shows camera (r, c)
    const pixel_t hot_at = {spots[0].row, spots[0].column};
    const pixel_t cold_at = {spots[1].row, spots[1].column};
    // In the room scene a hotter pixel is never darker: the picture agrees with the frame.
    const cv::Mat& hot_picture = snapshots[static_cast<size_t>(spots[0].snapshot - 1)].picture;
    const cv::Mat& cold_picture = snapshots[static_cast<size_t>(spots[1].snapshot - 1)].picture;
    EXPECT_GT(brightness(hot_picture, hot_at.row, hot_at.column),
              brightness(cold_picture, cold_at.row, cold_at.column));
}

TEST(CliCapture, PatternSceneRawFramesAreWholeAndMatchTheirPictures)
{
    // Frame n of the pattern has the uniform raw value 4000 + (n mod 1000); its picture half is
    // dark in camera columns 0-127 and bright in 128-255 on even frames, the other way round on
    // odd ones. So every raw PNG must be uniform, in range, and its parity must say which half
    // of the picture of the same snapshot is dark: a torn frame, a byte-order slip or a picture
    // from another frame than the temperatures all show. The picture is in the sensor's own
    // orientation unless --rotate, --mirror and --flip turn it; each row says which camera
    // column picture pixel (r, c) shows.
    struct orientation_case_t {
        std::vector<std::string> options;
        bool quarter; // 256 rows x 192 columns
        int (*camera_column)(int r, int c);
    };
    const orientation_case_t cases[] = {
        {{}, false, [](int, int c) { return c; }},
        {{"--rotate", "90"}, true, [](int r, int) { return r; }}, // as the library exports it
        {{"--mirror"}, false, [](int, int c) { return 255 - c; }},
        {{"--rotate=90", "--flip"}, true, [](int r, int) { return 255 - r; }},
    };
    for (const orientation_case_t& oc : cases) {
        std::vector<std::string> args = {"capture", "--camera", "sim",   "--seconds", "1.2",
                                         "--every", "100",      "--out", "@OUT"};
        args.insert(args.end(), oc.options.begin(), oc.options.end());
        cli_run_t run = run_cli(args, {{"QUILLET_SIM_SCENE", "pattern"}});
        const std::string which = oc.options.empty() ? "upright" : oc.options[0];
        ASSERT_EQ(0, run.child.exit_code) << which << describe(run);
        // Up to twelve, every 100 ms for 1.2 s; fewer when snapshots take longer than the period.
        int n = count_snapshots(run.out);
        ASSERT_GE(n, 2) << describe(run);
        ASSERT_LE(n, 12) << describe(run);
        EXPECT_FALSE(file_exists(frame_file(run.out, 1, ".csv"))) << "CSV without --csv";
        int first_value = -1, last_value = -1;
        for (int k = 1; k <= n; ++k) {
            snapshot_t s = load_snapshot(run.out, k, oc.quarter);
            ASSERT_FALSE(s.temperature.empty());
            ASSERT_FALSE(s.picture.empty());
            double low, high;
            cv::minMaxLoc(s.temperature, &low, &high);
            ASSERT_EQ(low, high) << "raw frame " << k << " is not uniform";
            int value = static_cast<int>(low);
            ASSERT_GE(value, 4000) << k;
            ASSERT_LE(value, 4999) << k;
            (first_value < 0 ? first_value : last_value) = value;
            const bool even = value % 2 == 0;
            for (int r = 0; r < s.picture.rows; r += 17) {
                for (int c = 0; c < s.picture.cols; c += 13) {
                    const bool dark = (oc.camera_column(r, c) < 128) == even;
                    // the pixel showing the camera column 128 away, in the other half
                    int r2 = r;
                    int c2 = c;
                    (oc.quarter ? r2 : c2) = ((oc.quarter ? r : c) + 128) % 256;
                    if (dark) {
                        ASSERT_LT(brightness(s.picture, r, c), brightness(s.picture, r2, c2))
                            << which << " snapshot " << k << " value " << value << " at " << r
                            << "," << c;
                    }
                }
            }
        }
        EXPECT_NE(first_value, last_value) << "every snapshot held the same frame";
    }
}

TEST(CliCapture, TheCameraCheckIsNotTracedButCaptureIs)
{
    cli_run_t run = run_cli(
        {"capture", "--camera", "sim", "--seconds", "1.5", "--every", "500", "--out", "@OUT"},
        {{"QUILLET_SIM_TRACE", "@DIR/trace.txt"}});
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    std::vector<std::string> trace = split_lines(read_file(run.dir + "/trace.txt"));
    ASSERT_FALSE(trace.empty()) << describe(run);
    // capture initialises once and releases once, as it ends; the command line's own check,
    // which does both as well, is not in the trace.
    EXPECT_EQ(1, std::count(trace.begin(), trace.end(), "uvc_camera_init")) << describe(run);
    EXPECT_EQ(1, std::count(trace.begin(), trace.end(), "uvc_camera_list"));
    EXPECT_EQ(1, std::count(trace.begin(), trace.end(), "uvc_camera_release"));
    EXPECT_EQ("uvc_camera_release", trace.back());
}

TEST(CliCapture, FailuresAreNamedWithTheirExitStatus)
{
    struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* message;  // on standard error
        bool library_started; // whether the library printed anything
    } cases[] = {
        {"bad option",
         {"capture", "--every", "0", "--out", "@OUT"},
         {},
         2,
         "quillet: --every",
         false},
        {"unknown option", {"capture", "--fps", "9"}, {}, 2, "unknown option '--fps'", false},
        {"no command", {}, {}, 2, "no command given", false},
        {"output under a regular file",
         {"capture", "--camera", "sim", "--out", "@DIR/regular/sub"},
         {},
         2,
         "cannot write to",
         false},
        {"no matching device",
         {"capture", "--camera", "sim", "--out", "@OUT"},
         {{"QUILLET_SIM_DEVICES", "1234:5678"}},
         1,
         "no camera found: no device 0bda:3901 among the 1 listed",
         false},
        {"no device at all",
         {"capture", "--camera", "sim", "--out", "@OUT"},
         {{"QUILLET_SIM_DEVICES", ""}},
         1,
         "no camera found: no device 0bda:3901 among the 0 listed",
         false},
        {"camera library refuses its settings",
         {"capture", "--camera", "sim", "--out", "@OUT"},
         {{"QUILLET_SIM_MODES", "wide"}},
         1,
         "no camera found: the camera library did not start",
         false},
        {"library not found",
         {"capture", "--camera", "sim", "--out", "@OUT", "--library", "@DIR/none.so"},
         {},
         1,
         "cannot load",
         false},
        {"folder with frames of an earlier run",
         {"capture", "--camera", "sim", "--out", "@DIR/earlier"},
         {},
         2,
         "@DIR/earlier holds frames already (frame-0007-raw.png); give --append",
         false},
        {"replay of a picture",
         {"capture", "--camera", "replay:@DIR/picture.png", "--out", "@OUT"},
         {},
         2,
         "quillet: cannot replay @DIR/picture.png: ",
         false},
        {"replay of no file",
         {"capture", "--camera", "replay:@DIR/none.mkv", "--out", "@OUT"},
         {},
         2,
         "quillet: cannot replay @DIR/none.mkv: ",
         false},
        {"stream never starts",
         {"capture", "--camera", "sim", "--out", "@OUT", "--verbose"},
         {{"QUILLET_SIM_FAULTS", "stream_start=-5"}},
         1,
         "the camera did not start: the camera could not be found, opened or started (the "
         "camera library's code -5",
         true},
    };
    for (const auto& c : cases) {
        cli_run_t run = run_cli(c.args, c.env, [](const std::string& dir) {
            std::ofstream(dir + "/regular") << "not a folder";
            std::filesystem::create_directories(dir + "/earlier");
            std::ofstream(dir + "/earlier/frame-0007-raw.png") << "a frame of another run";
            std::vector<uint16_t> flat(temperature_values, 4700);
            std::vector<uint8_t> png;
            png_encode_gray16(flat.data(), camera_columns, camera_rows, &png);
            std::ofstream(dir + "/picture.png", std::ios::binary)
                .write(reinterpret_cast<const char*>(png.data()),
                       static_cast<std::streamsize>(png.size()));
        });
        std::string message = c.message;
        for (size_t at; (at = message.find("@DIR")) != std::string::npos;) {
            message.replace(at, 4, run.dir);
        }
        EXPECT_EQ(c.status, run.child.exit_code) << c.name << "\n" << describe(run);
        EXPECT_EQ(0, run.child.term_signal) << c.name;
        EXPECT_NE(std::string::npos, run.child.err.find(message)) << c.name << "\n"
                                                                  << describe(run);
        if (std::string(c.name).rfind("replay", 0) == 0) {
            // one line that names the file and why, no other
            EXPECT_EQ(1u, split_lines(run.child.err).size()) << c.name << "\n" << describe(run);
        }
        EXPECT_EQ(c.library_started, !run.child.out.empty()) << c.name << "\n" << describe(run);
        EXPECT_FALSE(file_exists(frame_file(run.out, 1, ".png"))) << c.name;
    }
}

// A camera by any name the library takes: the second simulated camera by sim:1, and a name the
// library does not know refused by the library, with its list of names, before a camera starts.
TEST(CliCapture, CamerasByEveryNameTheLibraryTakes)
{
    const std::map<std::string, std::string> two = {{"QUILLET_SIM_DEVICES", "0bda:3901,0bda:3901"}};
    cli_run_t run = run_cli(
        {"capture", "--camera", "sim:1", "--seconds", "0.3", "--every", "100", "--out", "@OUT"},
        two);
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_TRUE(file_exists(frame_file(run.out, 1, ".png"))) << describe(run);

    run = run_cli({"devices", "--camera", "sim-fast:1"}, two);
    EXPECT_EQ(0, run.child.exit_code) << describe(run);

    run = run_cli({"capture", "--camera", "usb", "--seconds", "0.3", "--out", "@OUT"});
    EXPECT_NE(0, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos,
              run.child.err.find("QUILLET_CAMERA=\"usb\" refused: unknown camera"))
        << describe(run);
    EXPECT_FALSE(file_exists(frame_file(run.out, 1, ".png")));
}

TEST(CliCapture, CaptureThatEndsBeforeTheSecondsAreOverIsACameraFailure)
{
    // The simulated camera delivers two seconds of frames and then fails for good; the
    // snapshots taken until then stay, and the summary still comes, with the reason.
    cli_run_t run = run_cli({"capture", "--camera", "sim", "--seconds", "600", "--every", "50",
                             "--out", "@OUT", "--verbose"},
                            {{"QUILLET_SIM_FAULTS", "frame_get=" + std::string(50, 's') + "fff"}});
    EXPECT_EQ(1, run.child.exit_code) << describe(run);
    EXPECT_EQ(0, run.child.term_signal);
    EXPECT_NE(std::string::npos, run.child.err.find("quillet: capture ended after "))
        << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("(the camera stopped delivering frames)"))
        << describe(run);
    int n = count_snapshots(run.out);
    EXPECT_GE(n, 1);
    EXPECT_NE(std::string::npos, run.child.err.find("quillet: " + std::to_string(n) + " snapshot"))
        << describe(run);
    // Every frame the camera delivered was taken or counted as missed.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.child.err, m,
                                  std::regex("quillet: (\\d+) frames seen, (\\d+) missed")))
        << describe(run);
    EXPECT_EQ(50, std::stoi(m[1]) + std::stoi(m[2])) << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("quillet: hottest ")) << describe(run);
    EXPECT_NE(std::string::npos, run.child.out.find("EXIT")) << "capture had not ended";
}

// --seconds 0 runs until a signal; SIGTERM (sent once the first snapshot is written) stops
// capture in order, and the summary is still written.
TEST(CliCapture, SecondsZeroRunsUntilSigtermThenStopsCleanly)
{
    cli_run_t run = run_cli(
        {"/bin/sh", "-c",
         "\"$0\" capture --camera sim --seconds 0 --every 100 --out @OUT --verbose & pid=$!; "
         "while [ ! -e @OUT/frame-0002.png ]; do sleep 0.05; done; kill -TERM $pid; wait $pid"});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("quillet: stopped by SIGTERM after "))
        << describe(run);
    EXPECT_GE(count_snapshots(run.out), 2);
    EXPECT_NE(std::string::npos, run.child.err.find(" seen, ")) << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("quillet: hottest ")) << describe(run);
    std::vector<std::string> lines = split_lines(run.child.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("EXIT", lines.back()) << describe(run);
}

// Snapshots slower than their period (every millisecond) leave the command behind its schedule
// all the time; it must still see the end of capture, not write the last frame again and again
// until the schedule of 600 s has caught up.
TEST(CliCapture, CaptureBehindItsScheduleStillSeesTheEnd)
{
    // three failed fetches end the run only without reconnection (with it they are a loss)
    cli_run_t run = run_cli({"capture", "--camera", "sim", "--seconds", "600", "--every", "1",
                             "--out", "@OUT", "--no-reconnect"},
                            {{"QUILLET_SIM_FAULTS", "frame_get=" + std::string(10, 's') + "fff"}});
    ASSERT_FALSE(run.child.timed_out) << describe(run);
    EXPECT_EQ(1, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("(the camera stopped delivering frames)"))
        << describe(run);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.child.err, m,
                                  std::regex("quillet: (\\d+) frames seen, (\\d+) missed")))
        << describe(run);
    EXPECT_EQ(10, std::stoi(m[1]) + std::stoi(m[2])) << describe(run);
}

// A camera unplugged for a second: capture waits for it, says the loss and the return once
// each, and runs its seconds to the end; the library's own camera (--verbose) and
// --no-reconnect end at the loss as before.
TEST(CliCapture, ALostCameraIsWaitedFor)
{
    struct {
        std::vector<std::string> options;
        int exit_code;
        size_t lines; // of the loss, and of the return
    } cases[] = {
        {{}, 0, 1},
        {{"--no-reconnect"}, 1, 0},
        {{"--verbose"}, 1, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"capture", "--camera", "sim",   "--seconds", "3",
                                         "--every", "500",      "--out", "@OUT"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        cli_run_t run = run_cli(args, {{"QUILLET_SIM_FAULTS", "unplug=20:1000"}});
        SCOPED_TRACE(c.options.empty() ? "reconnecting" : c.options[0]);
        EXPECT_EQ(c.exit_code, run.child.exit_code) << describe(run);
        auto count = [&](const std::string& what) {
            size_t found = 0;
            for (size_t at = 0; (at = run.child.err.find(what, at)) != std::string::npos; ++at) {
                found++;
            }
            return found;
        };
        EXPECT_EQ(c.lines, count("quillet: the camera was lost; waiting for it to come back"))
            << describe(run);
        EXPECT_EQ(c.lines, count("quillet: the camera is back after ")) << describe(run);
        if (c.exit_code == 0) {
            EXPECT_EQ(std::string::npos, run.child.err.find("capture ended")) << describe(run);
            // the snapshots due while it was away have no frame to write, and are said so
            std::smatch m;
            ASSERT_TRUE(std::regex_search(run.child.err, m,
                                          std::regex("\\(([0-9]+) due with no new frame")))
                << describe(run);
            EXPECT_EQ(6, count_snapshots(run.out) + std::stoi(m[1])) << describe(run);
        } else {
            EXPECT_NE(std::string::npos, run.child.err.find("(the camera stopped delivering"))
                << describe(run);
        }
    }
}

TEST(CliCapture, StreamThatNeverStartsIsReportedByTheLibraryOnStdout)
{
    cli_run_t run = run_cli({"capture", "--camera", "sim", "--out", "@OUT", "--verbose"},
                            {{"QUILLET_SIM_FAULTS", "stream_start=-5"}});
    EXPECT_EQ(1, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos, run.child.out.find("ir camera stream on failed!"))
        << describe(run);
}

// The run lasts its seconds from the first frame, the snapshots fall inside it, and a frame is
// written once however fast the snapshots are due.
TEST(CliCapture, SecondsAreTheRunsLengthAndEachFrameIsWrittenOnce)
{
    struct {
        std::vector<std::string> timing;
        int snapshots;  // exactly, or -1: at most one per frame seen
        double seconds; // the run's length, as the summary reports it
    } cases[] = {
        {{"--seconds", "2.5", "--every", "1000"}, 3, 2.5},
        {{"--seconds", "1", "--every", "1000"}, 1, 1.0},
        {{"--seconds", "1.5", "--every", "5"}, -1, 1.5},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"capture", "--camera", "sim", "--out", "@OUT"};
        args.insert(args.end(), c.timing.begin(), c.timing.end());
        cli_run_t run = run_cli(args);
        const std::string name = c.timing[1] + " s every " + c.timing[3] + " ms";
        ASSERT_EQ(0, run.child.exit_code) << name << "\n" << describe(run);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            run.child.err, m,
            std::regex("quillet: ([0-9]+) snapshots? written in ([0-9.]+) s into")))
            << name << "\n"
            << describe(run);
        const int written = std::stoi(m[1]);
        EXPECT_EQ(written, count_snapshots(run.out)) << name;
        // it ends when its time is up, not at the last snapshot, nor later when writing is slower
        // than the snapshots are due
        EXPECT_GE(std::stod(m[2]), c.seconds - 0.05) << name << "\n" << describe(run);
        EXPECT_LE(std::stod(m[2]), c.seconds + 1.0) << name << "\n" << describe(run);
        std::smatch seen;
        ASSERT_TRUE(
            std::regex_search(run.child.err, seen, std::regex("quillet: ([0-9]+) frames? seen")))
            << describe(run);
        if (c.snapshots >= 0) {
            EXPECT_EQ(c.snapshots, written) << name << "\n" << describe(run);
        } else {
            EXPECT_LE(written, std::stoi(seen[1])) << name << "\n" << describe(run);
            // every snapshot due is written or said not to be, and why: no new frame since the
            // last (a fast machine), or its time passed while the last was written (a slow one)
            std::smatch no_frame, behind;
            const bool any_no_frame = std::regex_search(
                run.child.err, no_frame, std::regex("([0-9]+) due with no new frame"));
            const bool any_behind = std::regex_search(
                run.child.err, behind,
                std::regex("([0-9]+) due while an earlier one was still being written"));
            EXPECT_TRUE(any_no_frame || any_behind) << describe(run);
            EXPECT_NE(std::string::npos, run.child.err.find(", not written)")) << describe(run);
            const int due = static_cast<int>(c.seconds * 1000 / 5);
            EXPECT_EQ(due, written + (any_no_frame ? std::stoi(no_frame[1]) : 0) +
                               (any_behind ? std::stoi(behind[1]) : 0))
                << describe(run);
            // no two snapshots hold the same frame: the simulated room's noise tells them apart
            for (int k = 2; k <= written; ++k) {
                EXPECT_NE(read_file(frame_file(run.out, k - 1, "-raw.png")),
                          read_file(frame_file(run.out, k, "-raw.png")))
                    << "snapshots " << k - 1 << " and " << k << " are one frame";
            }
        }
    }
}

// regions.csv of an older layout (the positions in one column) is not appended to: its lines
// and the new ones would not read as one table. The file is left as it was.
TEST(CliCapture, ARegionsFileOfAnotherLayoutIsNotAppendedTo)
{
    const std::string old_lines = "time_s,sequence,region,min_c,max_c,mean_c,positions,alarm\n"
                                  "0.040,1,kettle,50.00,61.00,55.00,1 2 3 4,none\n";
    cli_run_t run = run_cli(
        {"/bin/sh", "-c",
         "mkdir -p @OUT && printf '" + old_lines +
             "' > @OUT/regions.csv && \"$0\" capture --camera sim-fast --seconds 0.3 --append "
             "--region kettle:box:190,110,220,140 --out @OUT; echo \"exit $?\""});
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos, run.child.out.find("exit 2")) << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("regions.csv: its header is not \"time_s,"))
        << describe(run);
    EXPECT_EQ(old_lines, read_file(run.out + "/regions.csv"));
}

// A second run into the same folder is refused and changes nothing there; with --append it
// goes on after the highest number, leaving the first run's files as they were.
TEST(CliCapture, AnEarlierRunsFramesAreKeptAndAppendedTo)
{
    cli_run_t run = run_cli(
        {"/bin/sh", "-c",
         "\"$0\" capture --camera sim-fast --seconds 0.3 --every 100 --out @OUT 2>/dev/null || "
         "exit 9; cp @OUT/frame-0001-raw.png @DIR/first.png; "
         "\"$0\" capture --camera sim-fast --seconds 0.3 --out @OUT; echo \"second $?\"; "
         "\"$0\" capture --camera sim-fast --seconds 0.3 --every 100 --append --out @OUT "
         "2>@DIR/third.err; echo \"third $?\""});
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos, run.child.out.find("second 2")) << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("holds frames already")) << describe(run);
    EXPECT_NE(std::string::npos, run.child.out.find("third 0")) << describe(run);
    const std::string third = read_file(run.dir + "/third.err");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(third, m, std::regex("quillet: ([0-9]+) snapshots? written")))
        << third;
    const int total = count_snapshots(run.out);
    const int appended = std::stoi(m[1]);
    EXPECT_GE(appended, 1) << third;
    EXPECT_GT(total, appended) << "the first run's frames are gone";
    EXPECT_EQ(read_file(run.dir + "/first.png"), read_file(frame_file(run.out, 1, "-raw.png")));
    // the summary names the appended run's own frames
    EXPECT_TRUE(std::regex_search(third, m, std::regex("hottest .*\\(frame-([0-9]{4})-raw")))
        << third;
    EXPECT_GT(std::stoi(m[1]), total - appended) << third;
}

// A recording that plays to its end is a normal end: status 0, the frames it held counted.
TEST(CliCapture, TheEndOfARecordingIsANormalEnd)
{
    cli_run_t run = run_cli(
        {"/bin/sh", "-c",
         "\"$0\" record --camera sim --seconds 0.6 --out @DIR/short.mkv 2>@DIR/record.err || "
         "exit 9; exec \"$0\" capture --camera replay:@DIR/short.mkv --seconds 30 --every 100 "
         "--out @OUT"});
    ASSERT_NE(9, run.child.exit_code) << read_file(run.dir + "/record.err");
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    std::smatch recorded;
    const std::string record_err = read_file(run.dir + "/record.err");
    ASSERT_TRUE(std::regex_search(record_err, recorded, std::regex("quillet: ([0-9]+) frames \\(")))
        << record_err;
    EXPECT_NE(std::string::npos, run.child.err.find("quillet: the recording ended after " +
                                                    std::string(recorded[1]) + " frames"))
        << describe(run);
    EXPECT_EQ(std::string::npos, run.child.err.find("capture ended after")) << describe(run);
    EXPECT_GE(count_snapshots(run.out), 1);
}

// Standard input is the user's: without --console a typed 3 reaches no camera; with it, it does.
// The version file is written only with --version-file, and the library's lines come only with
// --verbose (--quiet, the default, wins over it).
TEST(CliCapture, ConsoleVersionFileAndLibraryLinesOnlyWhenAsked)
{
    struct {
        std::vector<std::string> extra;
        bool console, version_file, library_lines;
    } cases[] = {
        {{}, false, false, false},
        {{"--verbose"}, false, false, true},
        {{"--console", "--verbose"}, true, false, true},
        {{"--version-file"}, false, true, false},
        {{"--quiet"}, false, false, false},
        {{"--verbose", "--quiet"}, false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"/bin/sh", "-c",
                                         "printf '3\\n' | exec \"$0\" capture --camera sim "
                                         "--seconds 1 --out @OUT"};
        for (const auto& e : c.extra) {
            args[2] += " " + e;
        }
        cli_run_t run = run_cli(args, {{"QUILLET_SIM_TRACE", "@DIR/trace.txt"}});
        const std::string name = c.extra.empty() ? "plain" : c.extra[0];
        ASSERT_EQ(0, run.child.exit_code) << name << "\n" << describe(run);
        const std::string trace = read_file(run.dir + "/trace.txt");
        EXPECT_EQ(c.console, trace.find("zoom_center_up") != std::string::npos) << name;
        EXPECT_EQ(c.version_file, file_exists(run.dir + "/libs_version.txt")) << name;
        EXPECT_EQ(c.library_lines, run.child.out.find("quillet 0.4.0") != std::string::npos)
            << name << "\n"
            << describe(run);
        EXPECT_EQ(1, count_snapshots(run.out)) << name;
    }
}

// Output that cannot be written (a full disk, a closed descriptor) is a failure with a line on
// standard error, never a silent exit 0.
TEST(CliOutput, FailedWritesOfTheOutputAreExitOne)
{
    for (const char* redirect : {"> /dev/full", ">&-"}) {
        for (const char* command : {"devices --camera sim", "--help", "--version"}) {
            cli_run_t run =
                run_cli({"/bin/sh", "-c", std::string("exec \"$0\" ") + command + " " + redirect});
            EXPECT_EQ(1, run.child.exit_code) << command << " " << redirect << "\n"
                                              << describe(run);
            EXPECT_NE(std::string::npos, run.child.err.find("quillet: cannot write the output"))
                << command << " " << redirect << "\n"
                << describe(run);
        }
    }
}

// The object temperature of an apparent one at emissivity e with a reflected temperature, from
// the formulas themselves: the black body's signal over 8-14 um (Planck, integrated by Simpson's
// rule), the object's signal S(T_app)/e - (1-e)/e S(T_refl) (no air, no window), and its
// temperature by bisection. NaN where the object's signal is not positive.
double band_signal(double kelvin)
{
    const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
    const double from = 8e-6, to = 14e-6;
    const int n = 400;
    auto planck = [&](double l) {
        return 2 * h * c * c / std::pow(l, 5) / std::expm1(h * c / (l * k * kelvin));
    };
    const double step = (to - from) / n;
    double sum = planck(from) + planck(to);
    for (int i = 1; i < n; ++i) {
        sum += planck(from + i * step) * (i % 2 == 1 ? 4 : 2);
    }
    return sum * step / 3;
}

double object_celsius(double apparent_c, double emissivity, double reflected_c)
{
    const double signal = band_signal(apparent_c + 273.15) / emissivity -
                          (1 - emissivity) / emissivity * band_signal(reflected_c + 273.15);
    if (!(signal > 0)) {
        return NAN;
    }
    double low = 1.0, high = 6000.0;
    for (int i = 0; i < 80; ++i) {
        const double mid = (low + high) / 2;
        (band_signal(mid) < signal ? low : high) = mid;
    }
    return (low + high) / 2 - 273.15;
}

// With measurement settings the CSV holds each pixel's object temperature, the correction of the
// same snapshot's raw value (which stays the camera's own in the raw PNG).
TEST(CliMeasure, CsvHoldsTheCorrectionOfTheSameSnapshotsRawValues)
{
    const double emissivity = 0.9, reflected = 40.0;
    cli_run_t run =
        run_cli({"capture", "--camera", "sim", "--seconds", "1", "--every", "500", "--out", "@OUT",
                 "--csv", "--quiet", "--emissivity", "0.9", "--reflected", "40"});
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    const int n = count_snapshots(run.out);
    ASSERT_GE(n, 1) << describe(run);
    std::map<uint16_t, double> reference;
    int corrected = 0;
    for (int k = 1; k <= n; ++k) {
        snapshot_t s = load_snapshot(run.out, k);
        ASSERT_FALSE(s.temperature.empty());
        std::vector<std::string> lines = split_lines(read_file(frame_file(run.out, k, ".csv")));
        ASSERT_EQ(static_cast<size_t>(camera_rows), lines.size()) << k;
        for (int r = 0; r < camera_rows; ++r) {
            std::stringstream row(lines[static_cast<size_t>(r)]);
            std::string cell;
            for (int c = 0; c < camera_columns && std::getline(row, cell, ','); ++c) {
                const uint16_t raw = s.temperature.at<uint16_t>(r, c);
                auto it = reference.find(raw);
                if (it == reference.end()) {
                    it = reference
                             .emplace(raw,
                                      object_celsius(raw_to_celsius(raw), emissivity, reflected))
                             .first;
                }
                if (std::isnan(it->second)) {
                    ASSERT_EQ("nan", cell) << "at " << r << "," << c << " of " << k;
                    continue;
                }
                ASSERT_NEAR(it->second, std::stod(cell), 0.02)
                    << "at " << r << "," << c << " of " << k << ", raw " << raw;
                corrected += std::fabs(std::stod(cell) - raw_to_celsius(raw)) > 0.5;
            }
        }
    }
    // the kettle and the window are far from the reflected 40 C: the correction shows there
    EXPECT_GT(corrected, 100);
}

// regions.csv has a line per snapshot and region whose figures are the CSV's own pixels; an
// alarm's change is printed once.
// Pixels without an object temperature are never given made-up numbers: the progress lines and
// the summary say that none had one, or, where more than a tenth of a frame has none, one line
// says how many and names the settings that cause it; every progress line names the settings.
TEST(CliMeasure, PixelsWithoutAnObjectTemperatureAreSaidWithTheirCause)
{
    struct {
        const char* name;
        std::vector<std::string> settings;
        const char* progress; // in every progress line
        bool any;             // some pixel has an object temperature
        bool missing_line;    // more than a tenth has none
    } cases[] = {
        {"none at all",
         {"--emissivity", "0.01", "--reflected", "100"},
         "no pixel has an object temperature (emissivity 0.01, reflected 100 C)",
         false,
         true},
        {"most",
         {"--emissivity", "0.1", "--reflected", "50"},
         "(emissivity 0.1, reflected 50 C)",
         true,
         true},
        {"all", {"--emissivity", "0.95"}, "(emissivity 0.95)", true, false},
        {"no correction", {}, "(no correction)", true, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"capture", "--camera", "sim",   "--seconds", "0.5",
                                         "--every", "200",      "--out", "@OUT"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        cli_run_t run = run_cli(args);
        ASSERT_EQ(0, run.child.exit_code) << c.name << "\n" << describe(run);
        int progress = 0;
        for (const std::string& line : split_lines(run.child.err)) {
            if (line.find(" snapshot") != std::string::npos &&
                line.find(" s, ") != std::string::npos &&
                line.find("written") == std::string::npos) {
                ++progress;
                EXPECT_NE(std::string::npos, line.find(c.progress)) << c.name << ": " << line;
            }
        }
        EXPECT_GE(progress, 1) << c.name << "\n" << describe(run);
        size_t said = 0;
        for (size_t at = 0;
             (at = run.child.err.find("have no object temperature", at)) != std::string::npos;
             ++at) {
            ++said;
        }
        EXPECT_EQ(c.missing_line ? 1u : 0u, said) << c.name << "\n" << describe(run);
        if (c.missing_line) {
            EXPECT_NE(std::string::npos, run.child.err.find("check --emissivity and --reflected"))
                << c.name << "\n"
                << describe(run);
        }
        EXPECT_EQ(c.any, run.child.err.find("quillet: hottest ") != std::string::npos)
            << c.name << "\n"
            << describe(run);
        EXPECT_EQ(std::string::npos, run.child.err.find("frame-0000")) << c.name;
        EXPECT_EQ(std::string::npos, run.child.err.find(" 0.00 C")) << c.name << "\n"
                                                                    << describe(run);
    }
}

// With --palette the picture is the frame's temperatures in that palette over the frame's own
// range: in white-hot each pixel's grey is its place in the range, the CSV's own temperature;
// turned as asked; another palette paints other colours.
TEST(CliMeasure, PaletteColoursThePicturesTemperatures)
{
    cli_run_t run = run_cli({"capture", "--camera", "sim", "--seconds", "0.1", "--out", "@OUT",
                             "--csv", "--emissivity", "0.9", "--palette", "white-hot"});
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    const cv::Mat grey = cv::imread(frame_file(run.out, 1, ".png"), cv::IMREAD_COLOR);
    ASSERT_EQ(256, grey.cols);
    ASSERT_EQ(192, grey.rows);
    std::vector<double> c;
    for (const std::string& line : split_lines(read_file(frame_file(run.out, 1, ".csv")))) {
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            c.push_back(std::stod(cell));
        }
    }
    ASSERT_EQ(temperature_values, c.size());
    const double low = *std::min_element(c.begin(), c.end());
    const double high = *std::max_element(c.begin(), c.end());
    int wrong = 0;
    for (int y = 0; y < camera_rows; ++y) {
        for (int x = 0; x < camera_columns; ++x) {
            const double want =
                (c[static_cast<size_t>(y) * camera_columns + x] - low) * 255 / (high - low);
            const cv::Vec3b p = grey.at<cv::Vec3b>(y, x);
            // the CSV's two decimals leave a grey level of slack
            wrong += std::abs(p[0] - want) > 1.5 || p[0] != p[1] || p[1] != p[2];
        }
    }
    EXPECT_EQ(0, wrong);

    cli_run_t iron = run_cli({"capture", "--camera", "sim", "--seconds", "0.1", "--out", "@OUT",
                              "--emissivity", "0.9", "--palette", "iron", "--rotate", "90"});
    ASSERT_EQ(0, iron.child.exit_code) << describe(iron);
    const cv::Mat turned = cv::imread(frame_file(iron.out, 1, ".png"), cv::IMREAD_COLOR);
    ASSERT_EQ(192, turned.cols);
    ASSERT_EQ(256, turned.rows);
    int coloured = 0;
    for (int y = 0; y < turned.rows; ++y) {
        for (int x = 0; x < turned.cols; ++x) {
            const cv::Vec3b p = turned.at<cv::Vec3b>(y, x);
            coloured += p[0] != p[1] || p[1] != p[2];
        }
    }
    EXPECT_GT(coloured, 1000) << "iron paints colours, not greys";

    cli_run_t bad = run_cli({"capture", "--camera", "sim", "--palette", "sepia", "--out", "@OUT"});
    EXPECT_EQ(2, bad.child.exit_code);
    EXPECT_NE(std::string::npos, bad.child.err.find("--palette must be one of")) << describe(bad);
}

TEST(CliMeasure, RegionsCsvAndAlarmChanges)
{
    cli_run_t run =
        run_cli({"capture", "--camera", "sim", "--seconds", "1.2", "--every", "400", "--out",
                 "@OUT", "--csv", "--quiet", "--region", "kettle:box:190,110,220,140:above=55",
                 "--region", "cold:spot:23,22:below=10", "--region", "calm:box:0,0,10,10:above=500",
                 "--region", "edge:line:0,191,255,0"});
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    const int n = count_snapshots(run.out);
    ASSERT_GE(n, 1);
    std::vector<std::string> lines = split_lines(read_file(run.out + "/regions.csv"));
    ASSERT_EQ(static_cast<size_t>(1 + 4 * n), lines.size()) << read_file(run.out + "/regions.csv");
    EXPECT_EQ("time_s,sequence,region,min_c,max_c,mean_c,min_x,min_y,max_x,max_y,alarm", lines[0]);
    const char* names[4] = {"kettle", "cold", "calm", "edge"};
    const char* alarms[4] = {"above", "below", "clear", "clear"};
    std::regex line_shape(R"(([0-9.]+),([0-9]+),(\w+),(-?[0-9.]+),(-?[0-9.]+),(-?[0-9.]+),)"
                          R"((\d+),(\d+),(\d+),(\d+),(clear|above|below))");
    uint64_t sequence = 0;
    for (int k = 1; k <= n; ++k) {
        // the snapshot's object temperatures, as numbers
        std::vector<std::vector<double>> cells;
        for (const std::string& row : split_lines(read_file(frame_file(run.out, k, ".csv")))) {
            std::stringstream in(row);
            cells.emplace_back();
            for (std::string cell; std::getline(in, cell, ',');) {
                cells.back().push_back(std::stod(cell));
            }
        }
        ASSERT_EQ(static_cast<size_t>(camera_rows), cells.size());
        for (int i = 0; i < 4; ++i) {
            const std::string& line = lines[static_cast<size_t>(1 + 4 * (k - 1) + i)];
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_shape)) << line;
            EXPECT_EQ(names[i], m[3].str()) << line;
            EXPECT_EQ(alarms[i], m[11].str()) << line;
            const uint64_t seq = std::stoull(m[2]);
            if (i == 0) {
                EXPECT_GT(seq, sequence) << "a snapshot of the same frame again: " << line;
                sequence = seq;
            }
            EXPECT_EQ(sequence, seq) << line;
            const double min = std::stod(m[4]), max = std::stod(m[5]), mean = std::stod(m[6]);
            const int min_x = std::stoi(m[7]), min_y = std::stoi(m[8]);
            const int max_x = std::stoi(m[9]), max_y = std::stoi(m[10]);
            EXPECT_NEAR(min, cells[min_y][min_x], 0.011) << line;
            EXPECT_NEAR(max, cells[max_y][max_x], 0.011) << line;
            EXPECT_LE(min, mean) << line;
            EXPECT_LE(mean, max) << line;
            if (i == 0 || i == 2) {
                // a box: its extremes are those of its pixels in the CSV
                const int x0 = i == 0 ? 190 : 0, y0 = i == 0 ? 110 : 0;
                const int x1 = i == 0 ? 220 : 10, y1 = i == 0 ? 140 : 10;
                double lo = 1e9, hi = -1e9;
                for (int y = y0; y <= y1; ++y) {
                    for (int x = x0; x <= x1; ++x) {
                        lo = std::min(lo, cells[y][x]);
                        hi = std::max(hi, cells[y][x]);
                    }
                }
                EXPECT_NEAR(lo, min, 0.011) << line;
                EXPECT_NEAR(hi, max, 0.011) << line;
                EXPECT_TRUE(min_x >= x0 && min_x <= x1 && max_y >= y0 && max_y <= y1) << line;
            }
        }
    }
    auto count = [&](const std::string& what) {
        size_t found = 0;
        for (size_t at = 0; (at = run.child.err.find(what, at)) != std::string::npos; ++at) {
            ++found;
        }
        return found;
    };
    EXPECT_EQ(1u, count("quillet: alarm of kettle: above")) << describe(run);
    EXPECT_EQ(1u, count("quillet: alarm of cold: below")) << describe(run);
    EXPECT_EQ(0u, count("alarm of calm")) << describe(run);
    EXPECT_EQ(0u, count("cleared")) << describe(run);
}

// The rules' states in regions.csv and the change lines, with the value, the threshold, the
// state before and the frame of the change as the frame's results give them; a mask's line has
// no statistics and no state, and its pixels are out of the frame's extremes.
TEST(CliMeasure, RegionRulesMasksAndTheirStates)
{
    cli_run_t run = run_cli({"capture", "--camera", "sim", "--seconds", "1", "--every", "500",
                             "--out", "@OUT", "--region", "hot:box:0,0,255,191:above=50",
                             "--region", "room:box:0,0,255,191:value=mean:warn_above=15",
                             "--region", "cover:mask:190,110,220,140"});
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        run.child.err, m,
        std::regex("quillet: alarm of hot: above at frame ([0-9]+) \\(was clear; value "
                   "([0-9.]+) C, threshold 50.00 C\\)")))
        << describe(run);
    EXPECT_GE(std::stoi(m[1]), 1);
    // the maximum of the frame without the masked kettle
    EXPECT_GT(std::stod(m[2]), 50.0) << describe(run);
    EXPECT_LT(std::stod(m[2]), 59.0) << describe(run);
    ASSERT_TRUE(std::regex_search(
        run.child.err, m,
        std::regex("quillet: alarm of room: warning at frame [0-9]+ \\(was clear; value "
                   "([0-9.]+) C, threshold 15.00 C\\)")))
        << describe(run);
    EXPECT_GT(std::stod(m[1]), 15.0);
    EXPECT_NE(std::string::npos, run.child.err.find("hot above, room warning")) << describe(run);
    EXPECT_EQ(std::string::npos, run.child.err.find("alarm of cover")) << describe(run);

    const std::vector<std::string> lines = split_lines(read_file(run.out + "/regions.csv"));
    int masks = 0;
    for (const std::string& line : lines) {
        if (line.find(",hot,") != std::string::npos) {
            EXPECT_EQ(',', line[line.size() - 6]) << line;
            EXPECT_EQ("above", line.substr(line.size() - 5)) << line;
        } else if (line.find(",room,") != std::string::npos) {
            EXPECT_EQ("warning", line.substr(line.size() - 7)) << line;
        } else if (line.find(",cover,") != std::string::npos) {
            masks++;
            EXPECT_EQ(",cover,,,,,,,,", line.substr(line.find(",cover,"))) << line;
        }
    }
    EXPECT_GE(masks, 1);
    // the kettle, masked, is no longer the frame's hottest (60 C in the room)
    ASSERT_TRUE(std::regex_search(run.child.err, m, std::regex("quillet: hottest ([0-9.]+) C")))
        << describe(run);
    EXPECT_LT(std::stod(m[1]), 59.0) << describe(run);
}

TEST(CliDevices, ListsDevicesModesAndTheOneCaptureOpens)
{
    struct {
        const char* devices; // QUILLET_SIM_DEVICES, "" for the default, "-" for none
        const char* modes;   // QUILLET_SIM_MODES, "" for the default
        int status;
        std::vector<std::string> lines; // expected among the output lines
    } cases[] = {
        {"",
         "",
         0,
         {"1 device", "device 0: 0bda:3901 ", "  --camera sim:0", "  mode 0: 256x192@25",
          "  mode 2: 256x384@25", "capture opens: device 0, mode 2 (256x384@25)"}},
        {"1234:5678,0bda:3901,0bda:3901",
         "256x192@25,256x192@50,256x384@30",
         0,
         {"3 devices", "device 0: 1234:5678 ", "device 1: 0bda:3901 ", "device 2: 0bda:3901 ",
          "  --camera sim:2", "  mode 0: 256x192@25", "  mode 1: 256x192@50",
          "capture opens: device 1, mode 2 (256x384@30)"}},
        {"1234:5678",
         "",
         1,
         {"device 0: 1234:5678 ", "capture opens: nothing (no device 0bda:3901)"}},
        {"-",
         "",
         1,
         {"0 devices", "no camera found", "capture opens: nothing (no device 0bda:3901)"}},
        {"", "256x384@25", 1, {"capture opens: device 0, mode 2 (not reported: the device has 1)"}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        if (*c.devices != '\0') {
            env["QUILLET_SIM_DEVICES"] = std::string(c.devices) == "-" ? "" : c.devices;
        }
        if (*c.modes != '\0') {
            env["QUILLET_SIM_MODES"] = c.modes;
        }
        cli_run_t run = run_cli({"devices", "--camera", "sim"}, env);
        EXPECT_EQ(c.status, run.child.exit_code) << c.devices << "\n" << describe(run);
        std::vector<std::string> lines = split_lines(run.child.out);
        for (const auto& want : c.lines) {
            bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return want.back() == ' ' ? l.rfind(want, 0) == 0 : l == want;
            });
            EXPECT_TRUE(found) << "no line '" << want << "'\n" << describe(run);
        }
    }
}

// Every command words a missing camera the same way: what was looked for, and the next step.
TEST(CliDevices, EveryCommandSaysWhatWasLookedForAndTheNextStep)
{
    const std::map<std::string, std::string> none = {{"QUILLET_SIM_DEVICES", ""}};
    const std::vector<std::vector<std::string>> commands = {
        {"capture", "--camera", "sim", "--out", "@OUT"},
        {"record", "--camera", "sim", "--out", "@DIR/r.mkv"},
        {"devices", "--camera", "sim"},
        {"export", "@DIR/none.mkv", "--out", "@OUT"},
    };
    for (const auto& args : commands) {
        cli_run_t run = run_cli(args, none);
        EXPECT_NE(0, run.child.exit_code) << args[0] << "\n" << describe(run);
        if (args[0] == "export") {
            // a recording that is not there is named as such, not as a missing camera
            EXPECT_NE(std::string::npos, run.child.err.find("cannot replay")) << describe(run);
            continue;
        }
        EXPECT_NE(std::string::npos, run.child.err.find("(looked for sim); quillet devices lists "
                                                        "the cameras found, and --camera sim "
                                                        "runs without one"))
            << args[0] << "\n"
            << describe(run);
    }
    // a real camera: the udev rule too (Linux)
    cli_run_t run = run_cli({"devices", "--camera", "auto"}, none);
    EXPECT_NE(std::string::npos, run.child.err.find("udev rule")) << describe(run);
    // a simulated camera past the ones listed: how many are
    for (const auto& c : std::vector<std::pair<std::map<std::string, std::string>, std::string>>{
             {{}, "(looked for sim:1: only 1 simulated device is listed (QUILLET_SIM_DEVICES))"},
             {{{"QUILLET_SIM_DEVICES", "0bda:3901,0bda:3901"}},
              "(looked for sim:2: only 2 simulated devices are listed (QUILLET_SIM_DEVICES))"}}) {
        const std::string camera = c.first.empty() ? "sim:1" : "sim:2";
        run = run_cli({"capture", "--camera", camera, "--out", "@OUT"}, c.first);
        EXPECT_EQ(1, run.child.exit_code) << describe(run);
        EXPECT_NE(std::string::npos, run.child.err.find(c.second)) << describe(run);
    }
}

TEST(CliDevices, NoCameraLibraryStartIsACameraFailure)
{
    cli_run_t run = run_cli({"devices", "--camera", "sim"}, {{"QUILLET_SIM_FAULTS", "init=-5"}});
    EXPECT_EQ(1, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos,
              run.child.err.find(
                  "no camera found: the camera library did not start (uvc_camera_init: -5"))
        << describe(run);
}

TEST(CliHelp, HelpNamesTheCommandsAndExitsZero)
{
    cli_run_t run = run_cli({"--help"});
    EXPECT_EQ(0, run.child.exit_code);
    EXPECT_NE(std::string::npos, run.child.out.find("quillet capture"));
    EXPECT_NE(std::string::npos, run.child.out.find("quillet devices"));
}

// --version prints the one version of the project (the file VERSION), as the library's banner
// says it; a command's --help prints that command's help alone.
TEST(CliHelp, VersionAndHelpOfOneCommand)
{
    std::string version = read_file(QUILLET_SOURCE_DIR "/VERSION");
    version = version.substr(0, version.find_first_of("\r\n"));
    cli_run_t run = run_cli({"--version"});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_EQ("quillet " + version + "\n", run.child.out);

    run = run_cli({"capture", "--help"});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos, run.child.out.find("usage: quillet capture")) << run.child.out;
    EXPECT_EQ(std::string::npos, run.child.out.find("quillet record")) << run.child.out;
    EXPECT_EQ(std::string::npos, run.child.out.find("--isotherm")) << run.child.out;

    // the joined form reaches the command as the separate one does
    run = run_cli({"capture", "--camera=sim-fast", "--seconds=0x10"});
    EXPECT_EQ(2, run.child.exit_code) << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("'0x10'")) << describe(run);
    EXPECT_NE(std::string::npos, run.child.err.find("quillet capture --help")) << describe(run);
}

} // namespace
