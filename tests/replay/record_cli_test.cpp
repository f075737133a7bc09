// The command line's record and view, run as a user runs them: a recording of the simulated
// room read back by FFmpeg's own command, Ctrl-C in the middle, a file that cannot be created
// or a disk that fills, and the live view driven on a virtual display.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "recording.h"
#include "sim_scene.h"
#include "support/child_process.h"

// OpenCV's thread pool (TBB) shares memory between its threads in ways the thread sanitizer
// cannot follow; the checks of this program are in its own code. Exported, so the sanitizer's
// runtime finds it.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "race:libtbb.so\n";
}

namespace {

const size_t frame_samples = 256 * 384;

std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

child_result_t run(const std::vector<std::string>& argv, int timeout_ms = 120000,
                   std::map<std::string, std::string> env = {})
{
    child_options_t options;
    options.env = env;
    options.timeout_ms = timeout_ms;
    options.no_stdin = true;
    options.unset_env = {"QUILLET_CAMERA", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"};
    return run_child(argv, options);
}

// The frames FFmpeg decodes from a file, or none when it cannot.
std::vector<std::vector<uint16_t>> ffmpeg_frames(const std::string& path, const std::string& dir)
{
    const std::string raw = dir + "/decoded.raw";
    std::filesystem::remove(raw);
    child_result_t r = run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode",
                            "passthrough", "-f", "rawvideo", "-pix_fmt", "gray16le", raw});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<uint8_t> bytes = file_bytes(raw);
    EXPECT_EQ(bytes.size() % (frame_samples * 2), 0u);
    std::vector<std::vector<uint16_t>> frames(bytes.size() / (frame_samples * 2),
                                              std::vector<uint16_t>(frame_samples));
    for (size_t i = 0; i < frames.size(); i++) {
        std::memcpy(frames[i].data(), bytes.data() + i * frame_samples * 2, frame_samples * 2);
    }
    return frames;
}

// The number of frames ffprobe counts by decoding the file, -1 when it fails.
int ffprobe_frames(const std::string& path)
{
    child_result_t r =
        run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
    if (r.exit_code != 0) {
        return -1;
    }
    return std::atoi(r.out.c_str());
}

class RecordCliTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = make_temp_dir("quillet-record");
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

// Every frame in the recording is a frame of the simulated room, untouched, in the order the
// camera made them; the progress line and the summary say what was written.
TEST_F(RecordCliTest, RecordingHoldsTheSimulatedCamerasFrames)
{
    const std::string path = dir + "/room.mkv";
    child_result_t r =
        run({QUILLET_CLI, "record", "--camera", "sim", "--seconds", "2", "--out", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("quillet: [0-9]+\\.[0-9] s, [0-9]+ frames?, [0-9]+ "
                                            "missed, [0-9.]+ MB")))
        << r.err;
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(r.err, summary, std::regex("quillet: ([0-9]+) frames \\(")))
        << r.err;
    const auto frames = ffmpeg_frames(path, dir);
    EXPECT_EQ(frames.size(), std::stoul(summary[1]));
    ASSERT_GE(frames.size(), 10u);

    sim_scene_t scene{};
    ASSERT_EQ(sim_scene_prepare(&scene, SIM_SCENE_ROOM, 256, 384), 0);
    std::vector<uint16_t> expected(frame_samples);
    uint64_t index = 0;
    // A slow moment may skip a camera frame (the host gets the newest); no more than the
    // recording's length in total, since the capture runs no longer than it.
    const uint64_t last_index = frames.size() * 3 + 50;
    for (size_t i = 0; i < frames.size(); i++) {
        bool found = false;
        while (!found && index <= last_index) {
            sim_scene_render(&scene, index++, expected.data());
            found = std::memcmp(expected.data(), frames[i].data(), frame_samples * 2) == 0;
        }
        ASSERT_TRUE(found) << "recorded frame " << i << " is no frame of the simulated camera";
    }
    sim_scene_free(&scene);
}

// Ctrl-C in the middle ends the file properly: FFmpeg reads every frame the summary counts.
TEST_F(RecordCliTest, InterruptEndsTheFileCleanly)
{
    const std::string path = dir + "/cut.mkv";
    const std::string script =
        "\"$0\" record --camera sim --out \"$1\" 2>\"$1.err\" & pid=$!; n=0; "
        "while [ $n -lt 600 ] && ! grep -q 'quillet: 1\\.[0-9] s' \"$1.err\" 2>/dev/null; do sleep "
        "0.1; "
        "n=$((n+1)); done; kill -INT $pid; wait $pid; echo \"exit $?\"";
    child_result_t r = run({"/bin/sh", "-c", script, QUILLET_CLI, path});
    const std::string err = [&] {
        auto bytes = file_bytes(path + ".err");
        return std::string(bytes.begin(), bytes.end());
    }();
    EXPECT_NE(r.out.find("exit 0"), std::string::npos) << r.out << err;
    std::smatch progress;
    ASSERT_TRUE(
        std::regex_search(err, progress, std::regex("quillet: 1\\.[0-9] s, ([0-9]+) frames")))
        << err;
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(err, summary, std::regex("quillet: ([0-9]+) frames \\("))) << err;
    const int written = std::stoi(summary[1]);
    // Interrupted after the first progress line: at least the frames it counted.
    EXPECT_GE(written, std::stoi(progress[1]));
    EXPECT_GE(written, 1);
    EXPECT_EQ(ffprobe_frames(path), written);
}

// A file that cannot be created is a usage error; a disk that fills is a failure that names
// itself, and the frames written before it stay readable.
TEST_F(RecordCliTest, FilesThatCannotBeWritten)
{
    child_result_t r =
        run({QUILLET_CLI, "record", "--camera", "sim", "--out", dir + "/no/such/folder/x.mkv"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("cannot record into"), std::string::npos) << r.err;

    r = run({QUILLET_CLI, "record", "--camera", "sim"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("record needs --out"), std::string::npos) << r.err;

    // A file size limit stands in for a full disk: writes past it fail as on a full disk.
    const std::string path = dir + "/full.mkv";
    r = run({"/bin/sh", "-c",
             "trap '' XFSZ; ulimit -f 1000; exec \"$0\" record --camera sim "
             "--seconds 5 --out \"$1\"",
             QUILLET_CLI, path});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write " + path), std::string::npos) << r.err;
    EXPECT_GE(ffprobe_frames(path), 1);
}

// A file that is there is never truncated or removed: refused without --force, untouched when
// the camera does not start, and the recording being replayed is never recorded into.
TEST_F(RecordCliTest, TheUsersFilesAreNeverLost)
{
    const std::string keep = dir + "/keep.mkv";
    child_result_t r =
        run({QUILLET_CLI, "record", "--camera", "sim", "--seconds", "0.4", "--out", keep});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<uint8_t> kept = file_bytes(keep);
    ASSERT_FALSE(kept.empty());
    struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* message;
    } cases[] = {
        {"an existing file",
         {"--camera", "sim", "--out", keep},
         {},
         2,
         "exists already; give --force"},
        {"an existing file, no camera",
         {"--camera", "sim", "--out", keep},
         {{"QUILLET_SIM_DEVICES", ""}},
         2,
         "exists already"},
        {"--force, no camera",
         {"--camera", "sim", "--out", keep, "--force"},
         {{"QUILLET_SIM_DEVICES", ""}},
         1,
         "the camera did not start"},
        {"into the replayed file",
         {"--camera", "replay:" + keep, "--out", keep, "--force"},
         {},
         2,
         "is the recording being replayed"},
        {"into the replayed file, named otherwise",
         {"--out", dir + "/./keep.mkv", "--force"},
         {{"QUILLET_CAMERA", "replay-fast:" + keep}},
         2,
         "is the recording being replayed"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QUILLET_CLI, "record", "--seconds", "0.4"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        child_options_t options;
        options.env = c.env;
        options.no_stdin = true;
        options.timeout_ms = 120000;
        for (const char* name : {"QUILLET_CAMERA", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"}) {
            if (c.env.count(name) == 0) {
                options.unset_env.push_back(name);
            }
        }
        r = run_child(argv, options);
        EXPECT_EQ(r.exit_code, c.status) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_TRUE(file_bytes(keep) == kept) << c.name << ": the file was changed";
    }
    // A new file that the camera never fills is not left behind.
    const std::string fresh = dir + "/fresh.mkv";
    r = run({QUILLET_CLI, "record", "--camera", "sim", "--out", fresh}, 120000,
            {{"QUILLET_SIM_DEVICES", ""}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // --force replaces it with a new recording once the camera runs.
    r = run(
        {QUILLET_CLI, "record", "--camera", "sim", "--seconds", "0.4", "--out", keep, "--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(file_bytes(keep) == kept);
    EXPECT_GE(ffprobe_frames(keep), 1);
}

// Only a regular file is ever replaced: a folder or a FIFO given as --out is refused, --force
// or not, before the camera starts, and stays what it was with nothing made beside it.
TEST_F(RecordCliTest, WhatIsNotAFileIsNeverWrittenOrReplaced)
{
    const std::string folder = dir + "/folder";
    const std::string fifo = dir + "/fifo";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct {
        std::string out;
        bool force;
        const char* what;
    } cases[] = {
        {folder, false, "is a folder"},
        {folder, true, "is a folder"},
        {fifo, false, "is a FIFO"},
        {fifo, true, "is a FIFO"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QUILLET_CLI, "record", "--camera", "sim",
                                         "--seconds", "0.4",    "--out",    c.out};
        if (c.force) {
            argv.push_back("--force");
        }
        const child_result_t r = run(argv);
        const std::string name = c.out + (c.force ? " --force" : "");
        EXPECT_EQ(2, r.exit_code) << name << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.what)) << name << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << name << ": the camera started\n" << r.out;
        EXPECT_FALSE(std::filesystem::exists(c.out + ".part")) << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// A replay recorded to its end is a normal end: status 0 and every frame of the file copied.
TEST_F(RecordCliTest, RecordingAReplayToItsEnd)
{
    const std::string source = dir + "/source.mkv";
    child_result_t r =
        run({QUILLET_CLI, "record", "--camera", "sim", "--seconds", "0.6", "--out", source});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const int frames = ffprobe_frames(source);
    ASSERT_GE(frames, 1);
    const std::string copy = dir + "/copy.mkv";
    r = run({QUILLET_CLI, "record", "--camera", "replay:" + source, "--out", copy});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("the recording ended after " + std::to_string(frames) + " frames"),
              std::string::npos)
        << r.err;
    // every frame of the file was written or counted as missed (a loaded machine may lose one
    // to the next while the recorder is busy)
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(r.err, summary,
                                  std::regex("quillet: ([0-9]+) frames \\(([0-9]+) missed\\)")))
        << r.err;
    EXPECT_EQ(std::stoi(summary[1]) + std::stoi(summary[2]), frames) << r.err;
    EXPECT_EQ(ffprobe_frames(copy), std::stoi(summary[1]));
}

// The frames' times in a file, seconds from the first, as ffprobe reads them.
std::vector<double> frame_times(const std::string& path)
{
    child_result_t r = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                            "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<double> times;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            times.push_back(std::stod(line));
        }
    }
    return times;
}

// A camera unplugged for 1.5 s in the middle of a recording: record waits for it and writes on
// into the same file, which FFmpeg decodes whole, the gap in its times; one line says the loss
// and one the return. --no-reconnect ends the recording at the loss, as before.
TEST_F(RecordCliTest, RecordingAcrossAnUnplug)
{
    struct {
        bool reconnect;
        int exit_code;
    } cases[] = {{true, 0}, {false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reconnect ? "reconnecting" : "--no-reconnect");
        const std::string path = dir + (c.reconnect ? "/unplugged.mkv" : "/ended.mkv");
        std::vector<std::string> argv = {QUILLET_CLI, "record", "--camera", "sim",
                                         "--seconds", "3.5",    "--out",    path};
        if (!c.reconnect) {
            argv.push_back("--no-reconnect");
        }
        child_result_t r = run(argv, 120000, {{"QUILLET_SIM_FAULTS", "unplug=20:1500"}});
        ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
        auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = 0; (at = r.err.find(what, at)) != std::string::npos; ++at) {
                n++;
            }
            return n;
        };
        EXPECT_EQ(count("quillet: the camera was lost; waiting for it to come back"),
                  c.reconnect ? 1u : 0u)
            << r.err;
        EXPECT_EQ(count("quillet: the camera is back after"), c.reconnect ? 1u : 0u) << r.err;
        std::smatch summary;
        ASSERT_TRUE(std::regex_search(r.err, summary, std::regex("quillet: ([0-9]+) frames \\(")))
            << r.err;
        const size_t written = std::stoul(summary[1]);
        EXPECT_EQ(ffmpeg_frames(path, dir).size(), written);
        const std::vector<double> times = frame_times(path);
        ASSERT_EQ(times.size(), written);
        // the sim camera sends a frame every 40 ms: one gap of about the unplug, no other
        int gaps = 0;
        for (size_t i = 1; i < times.size(); i++) {
            EXPECT_GT(times[i], times[i - 1]) << "frame " << i;
            if (times[i] - times[i - 1] > 1.0) {
                gaps++;
                EXPECT_GE(times[i] - times[i - 1], 1.4) << "frame " << i;
            }
        }
        EXPECT_EQ(gaps, c.reconnect ? 1 : 0);
        if (c.reconnect) {
            // frames before and after the loss: 19 before it, the rest after
            EXPECT_GT(written, 25u);
        } else {
            EXPECT_LT(written, 25u);
        }
    }
}

// record keeps the measurement settings in the recording's tag QUILLET_MEASUREMENT; a capture of
// its replay measures with them, the options given replacing them field by field.
TEST_F(RecordCliTest, RecordingCarriesItsMeasurementSettings)
{
    const std::string path = dir + "/measured.mkv";
    child_result_t r =
        run({QUILLET_CLI, "record", "--camera", "sim", "--seconds", "0.6", "--out", path,
             "--emissivity", "0.8", "--region", "pipe:box:190,110,220,140:above=55"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format_tags=QUILLET_MEASUREMENT",
             "-of", "default=nw=1:nk=1", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"emissivity\":0.8,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"name\":\"pipe\",\"kind\":\"box\",\"x0\":190"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"above_c\":55"), std::string::npos) << r.out;

    // the replay: the recorded region measured, the recorded emissivity under the options
    const std::string out = dir + "/again";
    r = run({QUILLET_CLI, "capture", "--camera", "replay:" + path, "--seconds", "0.3", "--out", out,
             "--quiet", "--csv", "--reflected", "20"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto bytes = file_bytes(out + "/regions.csv");
    const std::string regions(bytes.begin(), bytes.end());
    EXPECT_NE(regions.find(",pipe,"), std::string::npos) << regions << r.err;
    EXPECT_NE(r.err.find("alarm of pipe: above"), std::string::npos) << r.err;
    // the same capture with --emissivity 1: the kettle reads colder than at 0.8
    const std::string plain = dir + "/plain";
    r = run({QUILLET_CLI, "capture", "--camera", "replay:" + path, "--seconds", "0.3", "--out",
             plain, "--quiet", "--emissivity", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto plain_bytes = file_bytes(plain + "/regions.csv");
    const std::string plain_regions(plain_bytes.begin(), plain_bytes.end());
    std::smatch a, b;
    const std::regex pipe_max(",pipe,[-0-9.]+,([-0-9.]+),");
    ASSERT_TRUE(std::regex_search(regions, a, pipe_max)) << regions;
    ASSERT_TRUE(std::regex_search(plain_regions, b, pipe_max)) << plain_regions;
    EXPECT_GT(std::stod(a[1]), std::stod(b[1]) + 1.0) << regions << plain_regions;
}

// The largest value of a CSV of degrees ("nan" left out).
double csv_max(const std::string& path)
{
    const auto bytes = file_bytes(path);
    std::string text(bytes.begin(), bytes.end());
    double best = -1e9;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find_first_of(",\n", from);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string cell = text.substr(from, end - from);
        if (!cell.empty() && cell != "nan") {
            best = std::max(best, std::stod(cell));
        }
        from = end + 1;
    }
    return best;
}

// export writes every frame of a recording, in order, numbered by its place from 1, each raw PNG
// the frame's own temperature half; it measures with the recording's settings, an option given
// replacing its field; and it refuses what it cannot export before the library starts.
// A recording from a newer writer, whose tag has keys this version does not know, plays in
// capture and export: the keys are named on standard error and skipped, the rest of the
// settings hold.
TEST_F(RecordCliTest, UnknownKeysOfARecordingsTagAreNamedAndSkipped)
{
    sim_scene_t scene{};
    ASSERT_EQ(sim_scene_prepare(&scene, SIM_SCENE_ROOM, 256, 384), 0);
    const std::string path = dir + "/newer.mkv";
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.library_version, sizeof info.library_version, "quillet 9.0.0");
    std::snprintf(info.measurement, sizeof info.measurement, "%s",
                  "{\"emissivity\":0.5,\"lens_id\":\"wide\",\"regions\":[{\"name\":\"pipe\","
                  "\"kind\":\"box\",\"x0\":190,\"y0\":110,\"x1\":220,\"y1\":140,"
                  "\"above_c\":55,\"colour\":\"red\"}]}");
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    ASSERT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
    std::vector<uint16_t> frame(frame_samples);
    const int frames = 10;
    for (int i = 0; i < frames; i++) {
        sim_scene_render(&scene, static_cast<uint64_t>(i), frame.data());
        ASSERT_EQ(recording_write(w, frame.data(), int64_t{i} * 40000, why, sizeof why), 0) << why;
    }
    ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
    sim_scene_free(&scene);

    const std::string skipped = "keys this version does not know, skipped: lens_id, "
                                "regions[0].colour";
    child_result_t r = run({QUILLET_CLI, "capture", "--camera", "replay:" + path, "--seconds", "0",
                            "--every", "100", "--out", dir + "/captured"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(skipped), std::string::npos) << r.err;
    // the known settings hold: the region, and its alarm at an emissivity of 0.5
    const auto bytes = file_bytes(dir + "/captured/regions.csv");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(",pipe,"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("alarm of pipe: above"), std::string::npos) << r.err;

    r = run({QUILLET_CLI, "export", path, "--out", dir + "/exported", "--csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(skipped), std::string::npos) << r.err;
    const std::string plain = dir + "/plain";
    r = run({QUILLET_CLI, "export", path, "--out", plain, "--csv", "--emissivity", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GT(csv_max(dir + "/exported/frame-0001.csv"), csv_max(plain + "/frame-0001.csv") + 10.0);
}

TEST_F(RecordCliTest, ExportWritesEveryFrameInOrderWithTheRecordingsSettings)
{
    const std::string path = dir + "/measured.mkv";
    child_result_t r = run({QUILLET_CLI, "record", "--camera", "sim", "--seconds", "0.6", "--out",
                            path, "--emissivity", "0.5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::vector<uint16_t>> frames = ffmpeg_frames(path, dir);
    ASSERT_GE(frames.size(), 2u);

    const std::string out = dir + "/frames";
    r = run({QUILLET_CLI, "export", path, "--out", out, "--csv"}, 120000,
            {{"QUILLET_CAMERA", "sim"}}); // the recording, whatever QUILLET_CAMERA says
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (size_t i = 0; i < frames.size(); ++i) {
        char stem[64];
        std::snprintf(stem, sizeof stem, "%s/frame-%04zu", out.c_str(), i + 1);
        const cv::Mat raw = cv::imread(std::string(stem) + "-raw.png", cv::IMREAD_UNCHANGED);
        ASSERT_EQ(CV_16UC1, raw.type()) << stem;
        ASSERT_EQ(256, raw.cols);
        ASSERT_EQ(192, raw.rows);
        EXPECT_EQ(0, std::memcmp(raw.data, frames[i].data() + 256 * 192, 256 * 192 * 2))
            << stem << " is not frame " << i + 1 << " of the recording";
        EXPECT_TRUE(std::filesystem::exists(std::string(stem) + ".png")) << stem;
        EXPECT_TRUE(std::filesystem::exists(std::string(stem) + ".csv")) << stem;
    }
    char after[64];
    std::snprintf(after, sizeof after, "%s/frame-%04zu-raw.png", out.c_str(), frames.size() + 1);
    EXPECT_FALSE(std::filesystem::exists(after));
    EXPECT_NE(r.err.find(std::to_string(frames.size()) + " of the " +
                         std::to_string(frames.size()) + " frames"),
              std::string::npos)
        << r.err;

    // at the recording's emissivity of 0.5 the kettle reads far hotter than at 1
    const std::string plain = dir + "/plain";
    r = run({QUILLET_CLI, "export", path, "--out", plain, "--csv", "--emissivity", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GT(csv_max(out + "/frame-0001.csv"), csv_max(plain + "/frame-0001.csv") + 10.0);

    struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"export", "--out", dir + "/x"}, "export needs the recording"},
        {{"export", path}, "export needs --out DIR"},
        {{"export", dir + "/none.mkv", "--out", dir + "/x"}, "cannot replay"},
        {{"export", path, "--out", out}, "holds frames already"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> argv = {QUILLET_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        r = run(argv);
        EXPECT_EQ(2, r.exit_code) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
}

// Without a display the live view says so and fails, rather than being ended by its toolkit.
TEST_F(RecordCliTest, ViewWithoutADisplaySaysSo)
{
    child_options_t options;
    options.no_stdin = true;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUILLET_CAMERA"};
    child_result_t r = run_child({QUILLET_CLI, "view", "--camera", "sim", "--out", dir}, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("view needs a display"), std::string::npos) << r.err;
}

// A display that is named but has no X server says so and fails with status 1, rather than being
// ended by its toolkit.
TEST_F(RecordCliTest, ViewWithADisplayThatDoesNotOpenSaysSo)
{
    int free_display = 200;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(free_display))) {
        ++free_display;
    }
    child_options_t options;
    options.no_stdin = true;
    options.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUILLET_CAMERA", "XAUTHORITY"};
    options.env = {{"DISPLAY", ":" + std::to_string(free_display)}};
    child_result_t r = run_child({QUILLET_CLI, "view", "--camera", "sim", "--out", dir}, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_NE(r.err.find("view cannot open the display ':" + std::to_string(free_display) + "'"),
              std::string::npos)
        << r.err;
}

// The live view opens, shows frames, writes a snapshot on s, records on r, changes its palette
// on p and ends with status 0 on q.
TEST_F(RecordCliTest, ViewUnderVirtualDisplay)
{
    const std::string out = dir + "/out";
    child_result_t r =
        run({"/bin/sh", VIEW_SCRIPT, QUILLET_CLI, out, dir, "--camera", "sim"}, 900000,
            {{"LSAN_OPTIONS", "suppressions=" VIEW_LEAKS ":print_suppressions=0"},
             {"TSAN_OPTIONS", "halt_on_error=1:suppressions=" VIEW_RACES}});
    if (r.out.find("missing ") != std::string::npos) {
        GTEST_SKIP() << r.out;
    }
    const std::string err = [&] {
        auto bytes = file_bytes(dir + "/view.err");
        return std::string(bytes.begin(), bytes.end());
    }();
    ASSERT_NE(r.out.find("view exit 0"), std::string::npos) << r.out << r.err << err;
    // s: the picture as shown, the raw temperature frame and the sidecar
    std::smatch snap;
    ASSERT_TRUE(std::regex_search(err, snap,
                                  std::regex("snapshot ([^\\n]+)\\.png, -raw\\.png and \\.json")))
        << err;
    for (const char* suffix : {".png", "-raw.png", ".json"}) {
        EXPECT_TRUE(std::filesystem::exists(snap[1].str() + suffix)) << suffix << "\n" << err;
    }
    cv::Mat raw_png = cv::imread(snap[1].str() + "-raw.png", cv::IMREAD_UNCHANGED);
    EXPECT_EQ(raw_png.cols, 256);
    EXPECT_EQ(raw_png.rows, 192);
    cv::Mat before = cv::imread(dir + "/before.png", cv::IMREAD_COLOR);
    cv::Mat after = cv::imread(dir + "/after.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.size(), after.size());
    cv::Mat snapshot = cv::imread(snap[1].str() + ".png", cv::IMREAD_COLOR);
    EXPECT_EQ(snapshot.size(), before.size());
    // 3 times 256 x 192 (the sensor's orientation), the colour bar beside and the readout below
    EXPECT_GT(before.cols, 768);
    EXPECT_GT(before.rows, 576);
    // Frozen, the two grabs show the same frame: only the palette differs, across the picture.
    cv::Mat diff;
    cv::absdiff(before(cv::Rect(0, 0, 768, 576)), after(cv::Rect(0, 0, 768, 576)), diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    EXPECT_GT(cv::countNonZero(grey), 768 * 576 / 2);
    // The picture is no blank window: it has the room's range of colours.
    cv::Scalar mean, spread;
    cv::meanStdDev(before(cv::Rect(0, 0, 768, 576)), mean, spread);
    EXPECT_GT(spread[0] + spread[1] + spread[2], 20.0);
    EXPECT_NE(err.find("palette library-2"), std::string::npos) << err;
    // r, r: a recording in the folder, readable to its end.
    std::smatch recorded;
    ASSERT_TRUE(std::regex_search(err, recorded,
                                  std::regex("recorded ([0-9]+) frames into ([^\\n]+\\.mkv)")))
        << err;
    EXPECT_GE(std::stoi(recorded[1]), 1);
    EXPECT_EQ(ffprobe_frames(recorded[2]), std::stoi(recorded[1]));
}

// A replay that ends keeps its last frame in the window (the library closes no window of the
// host's); the keys still work and q still ends with status 0.
// The view's recording keeps the settings in force at each of its frames: the start's in its
// tag, then each change ([ and d while it records) from the frame after it; a replay measures
// every frame with its own (a region removed while recording is measured until its removal).
TEST_F(RecordCliTest, ViewRecordingKeepsEachFramesSettings)
{
    const std::string out = dir + "/out";
    child_result_t r = run({"/bin/sh", VIEW_SCRIPT, QUILLET_CLI, out, dir, "--camera", "sim",
                            "--emissivity", "0.95", "--region", "pipe:box:190,110,220,140:above=30",
                            "--region", "door:box:0,0,40,40"},
                           900000,
                           {{"VIEW_RECORD_CHANGES", "1"},
                            {"LSAN_OPTIONS", "suppressions=" VIEW_LEAKS ":print_suppressions=0"},
                            {"TSAN_OPTIONS", "halt_on_error=1:suppressions=" VIEW_RACES}});
    if (r.out.find("missing ") != std::string::npos) {
        GTEST_SKIP() << r.out;
    }
    const std::string err = [&] {
        auto bytes = file_bytes(dir + "/view.err");
        return std::string(bytes.begin(), bytes.end());
    }();
    ASSERT_NE(r.out.find("view exit 0"), std::string::npos) << r.out << r.err << err;
    ASSERT_NE(err.find("quillet: emissivity 0.94"), std::string::npos) << err;
    ASSERT_NE(err.find("quillet: removed region door"), std::string::npos) << err;
    std::smatch recorded;
    ASSERT_TRUE(std::regex_search(err, recorded,
                                  std::regex("recorded ([0-9]+) frames into ([^\\n]+\\.mkv)")))
        << err;
    const std::string path = recorded[2];

    recording_info_t info{};
    recording_reader_t* reader = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    ASSERT_EQ(recording_open(path.c_str(), &info, &reader, why, sizeof why), 0) << why;
    const std::string tag = info.measurement;
    EXPECT_NE(tag.find("\"emissivity\":0.95"), std::string::npos) << tag;
    EXPECT_NE(tag.find("\"door\""), std::string::npos) << tag;
    // each change whole, in order: the emissivity, then the emissivity with one region fewer
    ASSERT_EQ(info.settings_changes, 2) << tag;
    int64_t at[2] = {0, 0};
    std::string change[2];
    for (int i = 0; i < 2; i++) {
        const char* json = nullptr;
        ASSERT_EQ(recording_settings_change(reader, i, &at[i], &json), 0);
        change[i] = json;
    }
    recording_close(reader);
    EXPECT_NE(change[0].find("\"emissivity\":0.94"), std::string::npos) << change[0];
    EXPECT_NE(change[0].find("\"door\""), std::string::npos) << change[0];
    EXPECT_NE(change[1].find("\"emissivity\":0.94"), std::string::npos) << change[1];
    EXPECT_NE(change[1].find("\"pipe\""), std::string::npos) << change[1];
    EXPECT_EQ(change[1].find("\"door\""), std::string::npos) << change[1];
    // half a second of frames before each (25 a second): neither at the file's start or end
    EXPECT_GT(at[0], 0);
    EXPECT_GT(at[1], at[0]);
    EXPECT_LT(at[1], info.frames);

    // The replay measures door in the frames before its removal, and never after.
    const std::string again = dir + "/again";
    r = run({QUILLET_CLI, "capture", "--camera", "replay-fast:" + path, "--seconds", "0", "--every",
             "1", "--out", again, "--quiet"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto bytes = file_bytes(again + "/regions.csv");
    std::stringstream lines(std::string(bytes.begin(), bytes.end()));
    int doors = 0;
    int pipes = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("^[0-9.]+,([0-9]+),(\\w+),"))) {
            const int64_t frame = std::stoll(m[1]) - 1; // sequences count from 1
            if (m[2] == "door") {
                doors++;
                EXPECT_LT(frame, at[1]) << line;
            } else {
                pipes++;
            }
        }
    }
    EXPECT_GT(doors, 0);
    EXPECT_GT(pipes, doors);
}

TEST_F(RecordCliTest, ViewOfAReplayThatEnds)
{
    const std::string path = dir + "/short.mkv";
    child_result_t r =
        run({QUILLET_CLI, "record", "--camera", "sim", "--seconds", "0.4", "--out", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string out = dir + "/out";
    // Nothing to record once the replay has ended.
    r = run({"/bin/sh", VIEW_SCRIPT, QUILLET_CLI, out, dir, "--camera", "replay:" + path}, 900000,
            {{"LSAN_OPTIONS", "suppressions=" VIEW_LEAKS ":print_suppressions=0"},
             {"TSAN_OPTIONS", "halt_on_error=1:suppressions=" VIEW_RACES},
             {"VIEW_RECORD", "0"}});
    if (r.out.find("missing ") != std::string::npos) {
        GTEST_SKIP() << r.out;
    }
    const auto bytes = file_bytes(dir + "/view.err");
    const std::string err(bytes.begin(), bytes.end());
    EXPECT_NE(r.out.find("view exit 0"), std::string::npos) << r.out << err;
    // the end counts the recording's frames, every one, whichever the view took
    const int frames = ffprobe_frames(path);
    EXPECT_NE(err.find("quillet: the recording ended after " + std::to_string(frames) + " frames"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("capture has ended"), std::string::npos) << err;
    EXPECT_NE(err.find("snapshot " + out + "/view-"), std::string::npos) << err;
    EXPECT_NE(err.find("palette library-2"), std::string::npos) << err;
}

} // namespace
