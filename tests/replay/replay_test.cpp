// Recordings and the replay camera, in process: the simulated room written into a recording
// and read back by FFmpeg's own command, the recording replayed into a host through the host
// interface and ExpData, its end and its loop, and the files the replay camera refuses.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quillet.h"
#include "recording.h"
#include "sdk/iruvc.h"
#include "sim_scene.h"
#include "support/child_process.h"
#include "temperature/measurement.h"
#include "temperature/measurement_json.h"

namespace {

const size_t frame_samples = static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT;
const size_t half_samples = frame_samples / 2;

std::vector<std::vector<uint16_t>> sim_room_frames(int count)
{
    sim_scene_t scene{};
    EXPECT_EQ(sim_scene_prepare(&scene, SIM_SCENE_ROOM, RECORDING_WIDTH, RECORDING_HEIGHT), 0);
    std::vector<std::vector<uint16_t>> frames(count, std::vector<uint16_t>(frame_samples));
    for (int i = 0; i < count; i++) {
        sim_scene_render(&scene, static_cast<uint64_t>(i), frames[i].data());
    }
    sim_scene_free(&scene);
    return frames;
}

recording_info_t room_info()
{
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.modes, sizeof info.modes, "256x192@25,256x192@50,256x384@25,256x384@50");
    info.mode_index = 2;
    std::snprintf(info.library_version, sizeof info.library_version, "quillet test");
    return info;
}

// Writes the frames 40 ms apart (25 frames a second).
void write_recording(const std::string& path, const std::vector<std::vector<uint16_t>>& frames)
{
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    recording_info_t info = room_info();
    ASSERT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
    for (size_t i = 0; i < frames.size(); i++) {
        ASSERT_EQ(recording_write(w, frames[i].data(), 1000000 + static_cast<int64_t>(i) * 40000,
                                  why, sizeof why),
                  0)
            << why;
    }
    ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
}

std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Collects what the library writes on standard error during a call.
struct stderr_capture_t {
    int saved = -1;
    FILE* file = nullptr;
};

void capture_stderr(stderr_capture_t* c)
{
    std::fflush(stderr);
    c->file = std::tmpfile();
    c->saved = dup(2);
    dup2(fileno(c->file), 2);
}

std::string captured_stderr(stderr_capture_t* c)
{
    std::fflush(stderr);
    dup2(c->saved, 2);
    close(c->saved);
    std::string text;
    std::rewind(c->file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, c->file)) > 0) {
        text.append(buf, n);
    }
    std::fclose(c->file);
    return text;
}

int start_camera(const std::string& camera)
{
    quillet_options_t options{};
    options.size = sizeof options;
    options.camera = camera.c_str();
    return quillet_start(&options);
}

// Writes frames at the given times (microseconds, any steady clock).
void write_timed(const std::string& path, const std::vector<std::vector<uint16_t>>& frames,
                 const std::vector<int64_t>& times_us)
{
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    recording_info_t info = room_info();
    ASSERT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
    for (size_t i = 0; i < frames.size(); i++) {
        ASSERT_EQ(recording_write(w, frames[i].data(), times_us[i], why, sizeof why), 0) << why;
    }
    ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
}

// Runs ffmpeg with the arguments; fails the test when it fails.
void ffmpeg(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"});
    child_result_t r = run_child(args, child_options_t{});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A stream of the camera library through a handle, opened as capture opens it: the third mode.
struct replay_stream_t {
    uvc_handle_t* handle = nullptr;
    std::vector<uint16_t> frame = std::vector<uint16_t>(frame_samples);
};

::testing::AssertionResult open_replay(replay_stream_t* s, const std::string& camera)
{
    int rc = uvc_handle_init(camera.c_str(), &s->handle);
    if (rc != 0) {
        return ::testing::AssertionFailure() << camera << ": init " << rc;
    }
    dev_cfg_t devs[IRUVC_MAX_DEVICES]{};
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES]{};
    if ((rc = uvc_handle_list(s->handle, devs)) != 1) {
        return ::testing::AssertionFailure() << camera << ": list " << rc;
    }
    rc = uvc_handle_info_get(s->handle, devs[0], modes);
    if (rc < 3 || modes[2].width != RECORDING_WIDTH || modes[2].height != RECORDING_HEIGHT) {
        return ::testing::AssertionFailure()
               << camera << ": " << rc << " modes, not the recorded one third";
    }
    if ((rc = uvc_handle_open(s->handle, devs[0])) != 0) {
        return ::testing::AssertionFailure() << camera << ": open " << rc;
    }
    camera_param_t param{};
    param.dev_cfg = devs[0];
    param.stream_tag = modes[2].stream_tag;
    param.width = modes[2].width;
    param.height = modes[2].height;
    param.fps = modes[2].fps[0];
    param.frame_size = param.width * param.height * 2;
    param.timeout_ms = 1000;
    if ((rc = uvc_handle_stream_start(s->handle, param, nullptr)) != 0) {
        return ::testing::AssertionFailure() << camera << ": stream start " << rc;
    }
    return ::testing::AssertionSuccess();
}

// Fetches every frame of the recording in order, then the end, twice.
::testing::AssertionResult plays_whole(replay_stream_t* s,
                                       const std::vector<std::vector<uint16_t>>& frames)
{
    for (size_t i = 0; i < frames.size(); i++) {
        const int rc = uvc_handle_frame_get(s->handle, s->frame.data());
        if (rc != 0) {
            return ::testing::AssertionFailure() << "frame " << i << ": fetch " << rc;
        }
        if (std::memcmp(s->frame.data(), frames[i].data(), frame_samples * 2) != 0) {
            return ::testing::AssertionFailure() << "frame " << i << " is not the recorded one";
        }
    }
    for (int k = 0; k < 2; k++) {
        const int rc = uvc_handle_frame_get(s->handle, s->frame.data());
        if (rc != IRUVC_ERR_ENDED) {
            return ::testing::AssertionFailure() << "after the end: " << rc;
        }
    }
    return ::testing::AssertionSuccess();
}

class ReplayTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = make_temp_dir("quillet-replay");
        unsetenv("QUILLET_REPLAY_LOOP");
        unsetenv("QUILLET_CAMERA");
    }
    void TearDown() override
    {
        quillet_stop();
        unsetenv("QUILLET_REPLAY_LOOP");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

// FFmpeg's own command decodes every frame exactly as the simulated camera made it, and reads
// the tags.
TEST_F(ReplayTest, FfmpegDecodesEveryFrameAsWritten)
{
    const auto frames = sim_room_frames(30);
    const std::string path = dir + "/room.mkv";
    write_recording(path, frames);
    const std::string raw = dir + "/room.raw";
    child_result_t r =
        run_child({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode",
                   "passthrough", "-f", "rawvideo", "-pix_fmt", "gray16le", raw},
                  child_options_t{});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<uint8_t> bytes = file_bytes(raw);
    ASSERT_EQ(bytes.size(), frames.size() * frame_samples * 2);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(
            std::memcmp(bytes.data() + i * frame_samples * 2, frames[i].data(), frame_samples * 2),
            0)
            << "frame " << i;
    }
    r = run_child({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                   "format_tags:stream=codec_name,width,height:packet=pts_time", "-of",
                   "default=noprint_wrappers=1", path},
                  child_options_t{});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* expected :
         {"codec_name=ffv1", "width=256", "height=384", "TAG:CAMERA_VID=0bda",
          "TAG:CAMERA_PID=3901", "TAG:CAMERA_MODE=256x384@25", "TAG:CAMERA_MODE_INDEX=2",
          "in 1/16 kelvin", "TAG:RECORDED_BY=quillet test", "pts_time=0.000000",
          "pts_time=0.040000", "pts_time=1.160000"}) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;
    }
}

// Replayed into a host, every frame handed out is a recorded frame, picture half and
// temperature half untouched, in the recorded order; ExpData's temperatures too. At the end
// capture ends because its source has.
TEST_F(ReplayTest, HostGetsTheRecordedFramesThenTheEnd)
{
    const auto frames = sim_room_frames(40);
    const std::string path = dir + "/room.mkv";
    write_recording(path, frames);

    quillet_device_t devices[2]{};
    devices[0].size = sizeof devices[0];
    ASSERT_EQ(quillet_list_devices(devices, 2, ("replay:" + path).c_str()), 1);
    EXPECT_EQ(devices[0].vendor_id, 0x0bda);
    EXPECT_EQ(devices[0].product_id, 0x3901);
    ASSERT_EQ(devices[0].mode_count, 4);
    EXPECT_EQ(devices[0].capture_opens, 1);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(start_camera("replay:" + path), QUILLET_OK);
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temperature(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<uint16_t> raw(QUILLET_RAW_BYTES / 2);
    std::vector<uint16_t> exported(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<uint8_t> exported_picture(QUILLET_BGR_BYTES);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temperature.data();
    frame.raw = raw.data();
    uint64_t last = 0;
    size_t next = 0; // the recorded frame the next one handed out may be, at the earliest
    int handed = 0;
    int rc;
    while ((rc = quillet_wait_frame(&frame, last, 10000)) == QUILLET_OK) {
        last = frame.sequence;
        size_t match = next;
        while (match < frames.size() &&
               std::memcmp(frames[match].data(), raw.data(), frame_samples * 2) != 0) {
            match++;
        }
        ASSERT_LT(match, frames.size()) << "frame " << frame.sequence << " was never recorded";
        EXPECT_EQ(
            std::memcmp(temperature.data(), frames[match].data() + half_samples, half_samples * 2),
            0);
        // ExpData hands out the newest frame: a recorded one, at or after this one; or nothing
        // at all once capture has ended (after the last frame it ends at once, and a host that
        // was slow to ask finds the buffers given back).
        std::fill(exported.begin(), exported.end(), uint16_t{0}); // 0 K: never recorded
        void* p = exported_picture.data();
        void* t = exported.data();
        ExpData(&p, &t);
        bool written =
            std::any_of(exported.begin(), exported.end(), [](uint16_t v) { return v != 0; });
        if (written) {
            bool found = false;
            for (size_t k = match; k < frames.size() && !found; k++) {
                found = std::memcmp(exported.data(), frames[k].data() + half_samples,
                                    half_samples * 2) == 0;
            }
            EXPECT_TRUE(found) << "ExpData's temperatures after frame " << frame.sequence;
        } else {
            quillet_status_t now{};
            now.size = sizeof now;
            ASSERT_EQ(quillet_status(&now), QUILLET_OK);
            EXPECT_EQ(now.running, 0)
                << "ExpData wrote nothing while capture ran, after frame " << frame.sequence;
        }
        next = match + 1;
        handed++;
    }
    EXPECT_EQ(rc, QUILLET_E_ENDED);
    // Paced: the last frame comes no earlier than its recorded time, 39 x 40 ms after the first.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1560));
    // Paced at 25 frames a second, a host that only compares keeps up with nearly all of them.
    EXPECT_GE(handed, 20);
    quillet_status_t status{};
    status.size = sizeof status;
    ASSERT_EQ(quillet_status(&status), QUILLET_OK);
    EXPECT_EQ(status.end_reason, QUILLET_END_SOURCE_ENDED);
    EXPECT_LE(status.frames, frames.size());
}

// Through the camera library as the capture calls it, unpaced: every recorded frame in order,
// then fetches that say the source has ended; looping, the same frames again after the last.
TEST_F(ReplayTest, CameraLibraryFetchesEveryFrameInOrder)
{
    const auto frames = sim_room_frames(23);
    const std::string path = dir + "/room.mkv";
    write_recording(path, frames);
    for (const char* loop : {"0", "1"}) {
        setenv("QUILLET_REPLAY_LOOP", loop, 1);
        const std::string camera = "replay-fast:" + path;
        ASSERT_EQ(uvc_camera_init_camera(camera.c_str()), 0);
        dev_cfg_t devs[IRUVC_MAX_DEVICES]{};
        camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES]{};
        ASSERT_EQ(uvc_camera_list(devs), 1);
        ASSERT_EQ(uvc_camera_info_get(devs[0], modes), 4);
        ASSERT_EQ(uvc_camera_open(devs[0]), 0);
        camera_param_t param{};
        param.dev_cfg = devs[0];
        param.width = modes[2].width;
        param.height = modes[2].height;
        param.fps = modes[2].fps[0];
        param.frame_size = param.width * param.height * 2;
        param.timeout_ms = 1000;
        // Only the recorded mode streams.
        param.stream_tag = modes[0].stream_tag;
        EXPECT_LT(uvc_camera_stream_start(param, nullptr), 0);
        param.stream_tag = modes[2].stream_tag;
        ASSERT_EQ(uvc_camera_stream_start(param, nullptr), 0);
        std::vector<uint16_t> got(frame_samples);
        const size_t rounds = loop[0] == '1' ? 3 : 1;
        for (size_t i = 0; i < frames.size() * rounds; i++) {
            ASSERT_EQ(uvc_frame_get(got.data()), 0) << "frame " << i;
            ASSERT_EQ(std::memcmp(got.data(), frames[i % frames.size()].data(), frame_samples * 2),
                      0)
                << "frame " << i;
        }
        if (loop[0] == '0') {
            // Played once, the source has ended: every fetch says so, at once.
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(uvc_frame_get(got.data()), IRUVC_ERR_ENDED);
            }
        }
        EXPECT_EQ(uvc_camera_stream_close(), 0);
        uvc_camera_close();
        uvc_camera_release();
    }
}

// Looping, the recording starts again after its last frame: capture goes on past it.
TEST_F(ReplayTest, LoopStartsAgainAtTheEnd)
{
    const auto frames = sim_room_frames(5);
    const std::string path = dir + "/short.mkv";
    write_recording(path, frames);
    setenv("QUILLET_REPLAY_LOOP", "1", 1);
    ASSERT_EQ(start_camera("replay-fast:" + path), QUILLET_OK);
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temperature(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<uint16_t> raw(QUILLET_RAW_BYTES / 2);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temperature.data();
    frame.raw = raw.data();
    uint64_t last = 0;
    while (last <= 3 * frames.size()) {
        ASSERT_EQ(quillet_wait_frame(&frame, last, 10000), QUILLET_OK) << "after " << last;
        last = frame.sequence;
        bool recorded = false;
        for (const auto& f : frames) {
            recorded = recorded || std::memcmp(f.data(), raw.data(), frame_samples * 2) == 0;
        }
        ASSERT_TRUE(recorded) << "frame " << frame.sequence;
    }
}

// Files the replay camera refuses: each with a line that says why, and a start that fails.
TEST_F(ReplayTest, BadFilesAreRefusedWithAReason)
{
    const auto frames = sim_room_frames(12);
    const std::string good = dir + "/good.mkv";
    write_recording(good, frames);
    const std::vector<uint8_t> bytes = file_bytes(good);
    auto write = [this](const char* name, const std::vector<uint8_t>& content) {
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return dir + "/" + name;
    };
    std::vector<uint8_t> damaged = bytes;
    for (size_t i = 0; i < 8; i++) {
        damaged[damaged.size() / 2 + i] ^= 0x5a;
    }
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0,   0, 0, 13,
                                      'I',  'H', 'D', 'R', 0,    0,    0,    1,    0,   0, 0, 1,
                                      8,    0,   0,   0,   0,    0x3a, 0x7e, 0x9b, 0x55};
    const std::string other = dir + "/other.mkv";
    child_result_t made = run_child({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi",
                                     "-i", "testsrc=size=320x240", "-frames", "3", "-c:v", "ffv1",
                                     "-pix_fmt", "gray16le", other},
                                    child_options_t{});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string other_pixels = dir + "/yuv.mkv";
    made = run_child({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                      "testsrc=size=256x384", "-frames", "3", "-c:v", "ffv1", "-pix_fmt", "yuv420p",
                      other_pixels},
                     child_options_t{});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    struct bad_file_t {
        std::string path;
        const char* says;
    };
    const bad_file_t table[] = {
        {dir + "/missing.mkv", "cannot open the file"},
        {write("empty.mkv", {}), "the file is empty"},
        {write("picture.png", png), "not a recording"},
        {other, "frames of 320x240, not 256x384"},
        {other_pixels, "pixels are yuv420p, not gray16le"},
        {write("cut.mkv", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)),
         "cut short"},
        {write("damaged.mkv", damaged), "is damaged"},
        {dir, "a folder"},
    };
    for (const bad_file_t& bad : table) {
        stderr_capture_t c;
        capture_stderr(&c);
        const int rc = start_camera("replay-fast:" + bad.path);
        const std::string said = captured_stderr(&c);
        EXPECT_EQ(rc, QUILLET_E_CAMERA) << bad.path;
        EXPECT_NE(said.find(bad.says), std::string::npos)
            << bad.path << ": expected \"" << bad.says << "\" in: " << said;
        EXPECT_NE(said.find(bad.path), std::string::npos) << said;
        quillet_stop();
    }
    // The good file after all of them still plays.
    ASSERT_EQ(start_camera("replay-fast:" + good), QUILLET_OK);
}

// Files that ffmpeg writes play, every frame in order, paced or not: without the recorder's
// tags (the usual modes are reported, the recorded one third, where capture looks), with frames
// coded against the ones before (-g 10), and with ffmpeg's own defaults.
TEST_F(ReplayTest, FilesFfmpegWritesPlayEveryFrameInOrder)
{
    const auto frames = sim_room_frames(25);
    const std::string ours = dir + "/room.mkv";
    write_recording(ours, frames);
    const std::string raw = dir + "/room.raw";
    {
        std::ofstream out(raw, std::ios::binary);
        for (const auto& f : frames) {
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(frame_samples * 2));
        }
    }
    const std::string stripped = dir + "/stripped.mkv";
    ffmpeg({"-i", ours, "-c", "copy", "-map_metadata", "-1", stripped});
    const std::vector<std::string> from_raw = {"-f",      "rawvideo", "-pix_fmt", "gray16le", "-s",
                                               "256x384", "-r",       "25",       "-i",       raw};
    const std::string gop = dir + "/gop.mkv";
    std::vector<std::string> args = from_raw;
    args.insert(args.end(), {"-c:v", "ffv1", "-level", "3", "-g", "10", "-slicecrc", "1", gop});
    ffmpeg(args);
    const std::string plain = dir + "/plain.mkv";
    args = from_raw;
    args.insert(args.end(), {"-c:v", "ffv1", plain});
    ffmpeg(args);

    for (const std::string& file : {stripped, gop, plain}) {
        for (const char* kind : {"replay-fast:", "replay:"}) {
            if (kind[6] == ':' && file != gop) {
                continue; // paced, once is enough: the pace is not what these files change
            }
            SCOPED_TRACE(kind + file);
            replay_stream_t s;
            ASSERT_TRUE(open_replay(&s, kind + file));
            EXPECT_TRUE(plays_whole(&s, frames));
            uvc_handle_release(s.handle);
        }
    }

    // Capture opens the file without tags as it opens a camera.
    ASSERT_EQ(start_camera("replay-fast:" + stripped), QUILLET_OK);
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temperature(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<uint16_t> got(QUILLET_RAW_BYTES / 2);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temperature.data();
    frame.raw = got.data();
    ASSERT_EQ(quillet_wait_frame(&frame, 0, 10000), QUILLET_OK);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&got](const std::vector<uint16_t>& f) {
        return std::memcmp(f.data(), got.data(), frame_samples * 2) == 0;
    }));
}

// A pause of seconds in a recording, and a timestamp far in the future, play paced without a
// failed fetch: a pause is waited out within the fetch, past its time-out; one of more than 10 s
// (the far timestamp) is shortened to 10 s, with a line that says so.
TEST_F(ReplayTest, APauseOrAFarTimestampIsNotAFailure)
{
    const auto frames = sim_room_frames(6);
    const std::string path = dir + "/pause.mkv";
    const int64_t far = int64_t{1} << 60;
    write_timed(path, frames, {0, 40000, 4040000, 4080000, far, far + 40000});
    replay_stream_t s;
    ASSERT_TRUE(open_replay(&s, "replay:" + path));
    stderr_capture_t c;
    capture_stderr(&c);
    const ::testing::AssertionResult played = plays_whole(&s, frames);
    const std::string said = captured_stderr(&c);
    EXPECT_TRUE(played);
    EXPECT_NE(said.find("a pause of 1152921504602.8 s after frame 4 plays as 10 s"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("after frame 2"), std::string::npos) << said; // 4 s is kept
    uvc_handle_release(s.handle);
}

// A paced replay waits out a recorded pause of 9 s, and a stop while it waits does not wait for
// it: the frame after the pause is never cut.
TEST_F(ReplayTest, AStopCutsARecordedPauseShort)
{
    const auto frames = sim_room_frames(3);
    const std::string path = dir + "/pause.mkv";
    write_timed(path, frames, {0, 40000, 9040000});
    const std::string name = "replay:" + path;
    quillet_options_t options{};
    options.size = sizeof options;
    options.camera = name.c_str();
    quillet_camera_t* camera = nullptr;
    ASSERT_EQ(quillet_open(&options, &camera), QUILLET_OK);
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temps(QUILLET_TEMPERATURE_BYTES / 2);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temps.data();
    uint64_t last = 0;
    while (last < 2) {
        ASSERT_EQ(quillet_camera_wait_frame(camera, &frame, last, 5000), QUILLET_OK);
        last = frame.sequence;
    }
    // The pause is kept (not shortened to a second, as it once was), and the acquisition thread
    // is inside it by now.
    EXPECT_EQ(quillet_camera_wait_frame(camera, &frame, last, 1500), QUILLET_E_TIMEOUT);
    ASSERT_EQ(quillet_camera_stop(camera), QUILLET_OK);
    quillet_status_t status{};
    status.size = sizeof status;
    ASSERT_EQ(quillet_camera_status(camera, &status), QUILLET_OK);
    EXPECT_EQ(status.frames, 2u);
    EXPECT_EQ(status.end_reason, QUILLET_END_STOPPED);
    EXPECT_EQ(quillet_close(camera), QUILLET_OK);
}

// Unpaced, the workers that decode ahead read the file the camera has checked: one check of
// the whole file for one open, however many workers.
TEST_F(ReplayTest, ARecordingIsCheckedOncePerOpen)
{
    const auto frames = sim_room_frames(20);
    const std::string path = dir + "/room.mkv";
    write_recording(path, frames);
    const int64_t before = recording_files_checked();
    replay_stream_t s;
    ASSERT_TRUE(open_replay(&s, "replay-fast:" + path));
    EXPECT_TRUE(plays_whole(&s, frames));
    uvc_handle_release(s.handle);
    EXPECT_EQ(recording_files_checked() - before, 1);
}

// Two recordings through two handles at once, each on a thread of its own: every frame byte
// for byte its own file's; the same file twice is refused while it plays.
TEST_F(ReplayTest, TwoRecordingsPlayAtOnceThroughTwoHandles)
{
    const auto room = sim_room_frames(30);
    std::vector<std::vector<uint16_t>> pattern(30, std::vector<uint16_t>(frame_samples));
    for (size_t i = 0; i < pattern.size(); i++) {
        std::fill(pattern[i].begin(), pattern[i].end(), static_cast<uint16_t>(5000 + i));
    }
    const std::string a = dir + "/room.mkv";
    const std::string b = dir + "/pattern.mkv";
    write_recording(a, room);
    write_recording(b, pattern);
    replay_stream_t first, second, again;
    ASSERT_TRUE(open_replay(&first, "replay-fast:" + a));
    ASSERT_TRUE(open_replay(&second, "replay:" + b));
    stderr_capture_t c;
    capture_stderr(&c);
    EXPECT_FALSE(open_replay(&again, "replay-fast:" + b));
    const std::string said = captured_stderr(&c);
    EXPECT_NE(said.find("replay:" + b + " is open already"), std::string::npos) << said;
    uvc_handle_release(again.handle);

    ::testing::AssertionResult played_first = ::testing::AssertionFailure();
    ::testing::AssertionResult played_second = ::testing::AssertionFailure();
    std::thread t1([&] { played_first = plays_whole(&first, room); });
    std::thread t2([&] { played_second = plays_whole(&second, pattern); });
    t1.join();
    t2.join();
    EXPECT_TRUE(played_first);
    EXPECT_TRUE(played_second);
    uvc_handle_release(first.handle);
    uvc_handle_release(second.handle);
}

// A file that is not a recording is refused in one line that names it and says why; the name
// itself is well formed, so the code is not a malformed setting's.
TEST_F(ReplayTest, AFileThatIsNoRecordingIsRefusedInOneLine)
{
    const std::string png = dir + "/frame-0001.png";
    {
        std::ofstream out(png, std::ios::binary);
        const unsigned char bytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0,   0, 0, 13,
                                       'I',  'H', 'D', 'R', 0,    0,    0,    1,    0,   0, 0, 1,
                                       8,    0,   0,   0,   0,    0x3a, 0x7e, 0x9b, 0x55};
        out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    for (const std::string& file : {png, dir + "/missing.mkv"}) {
        stderr_capture_t c;
        capture_stderr(&c);
        uvc_handle_t* h = nullptr;
        const int rc = uvc_handle_init(("replay:" + file).c_str(), &h);
        const std::string said = captured_stderr(&c);
        EXPECT_EQ(rc, IRUVC_ERR_NO_DEVICE) << file;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("recording \"" + file + "\" refused: "), std::string::npos) << said;
    }
}

} // namespace

// ---- A recording's settings, frame by frame ---------------------------------------------------

namespace {

// The settings of a recording or a host: the measurement and the regions.
struct settings_t {
    quillet_measurement_t m;
    std::vector<quillet_region_t> regions;
};

quillet_region_t region_of(const char* name, int kind, int x0, int y0, int x1, int y1,
                           double above_c)
{
    quillet_region_t r;
    quillet_region_defaults(&r);
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = kind;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    r.above_c = above_c;
    return r;
}

settings_t settings_of(double emissivity, double reflected_c, std::vector<quillet_region_t> regions)
{
    settings_t s;
    quillet_measurement_defaults(&s.m);
    s.m.emissivity = emissivity;
    s.m.reflected_c = reflected_c;
    s.regions = std::move(regions);
    return s;
}

std::string json_of(const settings_t& s)
{
    return measurement_to_json(&s.m, s.regions.data(), static_cast<int>(s.regions.size()));
}

// Frame i's temperatures are all raw 4800 + 10 i, so that a frame shows which one it is.
std::vector<std::vector<uint16_t>> numbered_frames(int count)
{
    std::vector<std::vector<uint16_t>> frames(count, std::vector<uint16_t>(frame_samples, 0));
    for (int i = 0; i < count; i++) {
        std::fill(frames[i].begin() + half_samples, frames[i].end(),
                  static_cast<uint16_t>(4800 + 10 * i));
    }
    return frames;
}

// Writes frames 100 ms apart, with the tag start and each change (frame index, settings) noted
// before its frame.
void write_with_changes(const std::string& path, const std::vector<std::vector<uint16_t>>& frames,
                        const std::string& tag,
                        const std::vector<std::pair<int, std::string>>& changes)
{
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    recording_info_t info = room_info();
    std::snprintf(info.measurement, sizeof info.measurement, "%s", tag.c_str());
    info.settings_changes = 1;
    ASSERT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
    for (size_t i = 0; i < frames.size(); i++) {
        for (const auto& change : changes) {
            if (change.first == static_cast<int>(i)) {
                ASSERT_EQ(recording_note_settings(w, change.second.c_str(), why, sizeof why), 0)
                    << why;
            }
        }
        ASSERT_EQ(
            recording_write(w, frames[i].data(), static_cast<int64_t>(i) * 100000, why, sizeof why),
            0)
            << why;
    }
    ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
}

// What a frame of raw value raw reads with settings s: the object temperature and the regions'
// names and alarms, from the measurement compiled for s alone.
struct reading_t {
    float celsius;
    std::string regions; // "name:alarm,..."
};

reading_t reading_with(const settings_t& s, uint16_t raw)
{
    compiled_measurement_t compiled{};
    char reason[256] = "";
    EXPECT_EQ(measurement_compile(&compiled, &s.m, s.regions.data(),
                                  static_cast<int>(s.regions.size()), reason, sizeof reason),
              0)
        << reason;
    reading_t out;
    out.celsius = measurement_table(&compiled, -1)[raw];
    for (const quillet_region_t& r : s.regions) {
        const bool above = !std::isnan(r.above_c) && out.celsius > r.above_c;
        out.regions += std::string(r.name) + ":" + (above ? "1" : "0") + ",";
    }
    return out;
}

reading_t reading_of(const quillet_frame_t& frame)
{
    reading_t out;
    out.celsius = frame.celsius[0];
    for (int i = 0; i < frame.region_count && i < frame.region_capacity; i++) {
        out.regions +=
            std::string(frame.regions[i].name) + ":" + std::to_string(frame.regions[i].alarm) + ",";
    }
    return out;
}

} // namespace

// A recording that starts with one set of settings (its tag) and changes them twice: every frame
// is measured with the settings in force when it was recorded, the measurement and the regions
// changing together at the frame of the change, whether the host left the settings to the
// recording or set some of its own (which keep winning: a measurement field or the regions the
// host set to other values than the recording's stay the host's through every change).
TEST_F(ReplayTest, EachFrameIsMeasuredWithTheSettingsItWasRecordedWith)
{
    const settings_t start =
        settings_of(0.95, 20, {region_of("a", QUILLET_REGION_SPOT, 1, 1, 1, 1, 1000)});
    const settings_t second = settings_of(0.5, 35, {});
    const settings_t third =
        settings_of(0.8, 35, {region_of("b", QUILLET_REGION_BOX, 0, 0, 3, 3, 10)});
    const auto frames = numbered_frames(12);
    const std::string path = dir + "/changes.mkv";
    write_with_changes(path, frames, json_of(start), {{4, json_of(second)}, {8, json_of(third)}});
    const auto recorded = [&](size_t i) { return i < 4 ? start : i < 8 ? second : third; };
    const quillet_region_t mine = region_of("mine", QUILLET_REGION_SPOT, 5, 5, 5, 5, 0);

    struct host_case_t {
        const char* what;
        bool handle;           // a camera of quillet_open, else the default camera
        bool sets;             // the host sets settings before the first frame
        settings_t host;       // what it sets
        bool keeps_emissivity; // its emissivity stays through the changes
        bool keeps_regions;    // its regions stay
    };
    settings_t own_emissivity = start;
    own_emissivity.m.emissivity = 0.7;
    settings_t own_regions = start;
    own_regions.regions = {mine};
    const host_case_t cases[] = {
        {"a camera left to the recording", true, false, start, false, false},
        {"the host's emissivity over the recording's", false, true, own_emissivity, true, false},
        {"the host's regions over the recording's", false, true, own_regions, false, true},
    };
    for (const host_case_t& k : cases) {
        SCOPED_TRACE(k.what);
        quillet_camera_t* camera = nullptr;
        // Paced, frames 100 ms apart: the host sees frames of every part of the recording.
        const std::string name = "replay:" + path;
        if (k.sets) {
            ASSERT_EQ(quillet_set_measurement(&k.host.m), QUILLET_OK);
            ASSERT_EQ(
                quillet_set_regions(k.host.regions.data(), static_cast<int>(k.host.regions.size())),
                QUILLET_OK);
        }
        if (k.handle) {
            quillet_options_t options{};
            options.size = sizeof options;
            options.camera = name.c_str();
            ASSERT_EQ(quillet_open(&options, &camera), QUILLET_OK);
        } else {
            ASSERT_EQ(start_camera(name), QUILLET_OK);
        }
        std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
        std::vector<uint16_t> temps(QUILLET_TEMPERATURE_BYTES / 2);
        std::vector<float> celsius(temps.size());
        quillet_region_result_t results[QUILLET_MAX_REGIONS];
        quillet_frame_t frame{};
        frame.size = sizeof frame;
        frame.bgr_image = picture.data();
        frame.temperature = temps.data();
        frame.celsius = celsius.data();
        frame.regions = results;
        frame.region_capacity = QUILLET_MAX_REGIONS;
        uint64_t last = 0;
        bool seen[3] = {false, false, false}; // frames of each of the three settings
        while (true) {
            const int rc = camera != nullptr
                               ? quillet_camera_wait_frame(camera, &frame, last, 10000)
                               : quillet_wait_frame(&frame, last, 10000);
            if (rc == QUILLET_E_ENDED) {
                break;
            }
            ASSERT_EQ(rc, QUILLET_OK);
            last = frame.sequence;
            const size_t i = static_cast<size_t>(frame.sequence - 1);
            ASSERT_LT(i, frames.size());
            ASSERT_EQ(temps[0], frames[i][half_samples]) << "frame " << i;
            settings_t want = recorded(i);
            if (k.keeps_emissivity) {
                want.m.emissivity = k.host.m.emissivity;
            }
            if (k.keeps_regions) {
                want.regions = k.host.regions;
            }
            const reading_t expected = reading_with(want, temps[0]);
            const reading_t got = reading_of(frame);
            EXPECT_FLOAT_EQ(got.celsius, expected.celsius) << "frame " << i;
            EXPECT_EQ(got.regions, expected.regions) << "frame " << i;
            seen[i / 4] = true;
        }
        EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
        if (camera != nullptr) {
            EXPECT_EQ(quillet_close(camera), QUILLET_OK);
        } else {
            quillet_stop();
        }
    }
}

namespace {

// The first frame a camera of quillet_open hands out for camera name, with its object
// temperatures and region results.
struct first_frame_t {
    bool ok = false;
    uint16_t raw = 0;
    reading_t reading;
    std::string said; // the library's standard error meanwhile
};

first_frame_t first_frame_of(const std::string& name)
{
    first_frame_t out;
    stderr_capture_t c;
    capture_stderr(&c);
    quillet_options_t options{};
    options.size = sizeof options;
    options.camera = name.c_str();
    quillet_camera_t* camera = nullptr;
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temps(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<float> celsius(temps.size());
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temps.data();
    frame.celsius = celsius.data();
    frame.regions = results;
    frame.region_capacity = QUILLET_MAX_REGIONS;
    if (quillet_open(&options, &camera) == QUILLET_OK) {
        out.ok = quillet_camera_wait_frame(camera, &frame, 0, 10000) == QUILLET_OK;
        out.raw = temps[0];
        out.reading = reading_of(frame);
        quillet_close(camera);
    }
    out.said = captured_stderr(&c);
    return out;
}

} // namespace

// A recording from a newer writer plays: keys of its tag this library does not know are named on
// standard error and skipped, and the frames are measured with the settings it knows.
TEST_F(ReplayTest, ATagWithUnknownKeysPlaysWithTheKnownSettings)
{
    const auto frames = numbered_frames(3);
    const std::string path = dir + "/newer.mkv";
    write_with_changes(path, frames,
                       "{\"lens_id\":\"wide\",\"emissivity\":0.6,\"regions\":[{\"name\":\"a\","
                       "\"kind\":\"spot\",\"colour\":\"red\",\"above_c\":0}]}",
                       {});
    const first_frame_t got = first_frame_of("replay-fast:" + path);
    ASSERT_TRUE(got.ok) << got.said;
    const reading_t expected = reading_with(
        settings_of(0.6, 20, {region_of("a", QUILLET_REGION_SPOT, 0, 0, 0, 0, 0)}), got.raw);
    EXPECT_FLOAT_EQ(got.reading.celsius, expected.celsius);
    EXPECT_EQ(got.reading.regions, expected.regions);
    EXPECT_NE(
        got.said.find("have keys this version does not know, skipped: lens_id, regions[0].colour"),
        std::string::npos)
        << got.said;
}

// A tag is read whole up to 64 KB, whatever its length below that (one of 8 KB was once dropped
// without a word); a larger one is refused with a line that says so, as a malformed one is.
TEST_F(ReplayTest, ATagIsReadWholeUpTo64KbAndALargerOneIsRefused)
{
    const auto frames = numbered_frames(2);
    const std::string plain = dir + "/plain.mkv";
    write_recording(plain, frames);
    // Padded inside the object, where the JSON reader takes spaces as they come.
    const auto padded = [](size_t size) {
        const std::string head = "{\"emissivity\":0.5,";
        const std::string tail = "\"reflected_c\":30}";
        return head + std::string(size - head.size() - tail.size(), ' ') + tail;
    };
    for (const size_t size : {size_t{8192}, size_t{20000}, size_t{65536}, size_t{65537}}) {
        SCOPED_TRACE(size);
        const std::string path = dir + "/tag-" + std::to_string(size) + ".mkv";
        ffmpeg(
            {"-i", plain, "-c", "copy", "-metadata", "QUILLET_MEASUREMENT=" + padded(size), path});
        recording_info_t info{};
        recording_reader_t* reader = nullptr;
        char why[RECORDING_WHY_SIZE] = "";
        const int rc = recording_open(path.c_str(), &info, &reader, why, sizeof why);
        recording_close(reader);
        if (size > 65536) {
            EXPECT_EQ(rc, RECORDING_ERR_FORMAT);
            EXPECT_STREQ(why, "its measurement settings (tag QUILLET_MEASUREMENT) are 65537 bytes, "
                              "more than 65536");
            const first_frame_t got = first_frame_of("replay-fast:" + path);
            EXPECT_FALSE(got.ok);
            EXPECT_NE(got.said.find("65537 bytes, more than 65536"), std::string::npos) << got.said;
            continue;
        }
        ASSERT_EQ(rc, 0) << why;
        EXPECT_EQ(std::strlen(info.measurement), size);
        const first_frame_t got = first_frame_of("replay-fast:" + path);
        ASSERT_TRUE(got.ok) << got.said;
        EXPECT_FLOAT_EQ(got.reading.celsius,
                        reading_with(settings_of(0.5, 30, {}), got.raw).celsius);
    }
}

// The track of setting changes reads back as it was written, in every codec: each change at the
// frame it came before, the last of two before one frame, none for a change after the last
// frame; a writer made without a track, or a change too long, is refused, and a file without a
// track has no changes.
TEST_F(ReplayTest, TheSettingsTrackReadsBackAsWritten)
{
    const auto frames = numbered_frames(6);
    for (int codec = 0; codec < RECORDING_CODEC_COUNT; codec++) {
        SCOPED_TRACE(recording_codec_name(static_cast<recording_codec_t>(codec)));
        const std::string path = dir + "/track-" + std::to_string(codec) + ".mkv";
        recording_info_t info = room_info();
        info.codec = static_cast<recording_codec_t>(codec);
        info.settings_changes = 1;
        std::snprintf(info.measurement, sizeof info.measurement, "{\"emissivity\":0.9}");
        recording_writer_t* w = nullptr;
        char why[RECORDING_WHY_SIZE] = "";
        ASSERT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
        const std::vector<std::pair<int, const char*>> notes = {{0, "{\"emissivity\":0.8}"},
                                                                {3, "{\"emissivity\":0.7}"},
                                                                {3, "{\"emissivity\":0.6}"},
                                                                {5, "{\"emissivity\":0.5}"},
                                                                {6, "{\"emissivity\":0.4}"}};
        for (size_t i = 0; i <= frames.size(); i++) {
            for (const auto& note : notes) {
                if (note.first == static_cast<int>(i)) {
                    ASSERT_EQ(recording_note_settings(w, note.second, why, sizeof why), 0) << why;
                }
            }
            if (i < frames.size()) {
                ASSERT_EQ(recording_write(w, frames[i].data(), static_cast<int64_t>(i) * 40000, why,
                                          sizeof why),
                          0)
                    << why;
            }
        }
        const std::string too_long(RECORDING_MEASUREMENT_SIZE, ' ');
        EXPECT_EQ(recording_note_settings(w, too_long.c_str(), why, sizeof why),
                  RECORDING_ERR_PARAM);
        ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;

        recording_reader_t* r = nullptr;
        ASSERT_EQ(recording_open(path.c_str(), &info, &r, why, sizeof why), 0) << why;
        EXPECT_EQ(info.frames, 6);
        EXPECT_STREQ(info.measurement, "{\"emissivity\":0.9}");
        std::string track;
        for (int i = 0; i < info.settings_changes; i++) {
            int64_t frame = -1;
            const char* json = nullptr;
            ASSERT_EQ(recording_settings_change(r, i, &frame, &json), 0);
            track += std::to_string(frame) + " " + json + "\n";
        }
        EXPECT_EQ(track,
                  "0 {\"emissivity\":0.8}\n3 {\"emissivity\":0.6}\n5 {\"emissivity\":0.5}\n");
        EXPECT_EQ(recording_settings_change(r, info.settings_changes, nullptr, nullptr),
                  RECORDING_ERR_PARAM);
        // The frames themselves are untouched by the track beside them.
        std::vector<uint16_t> frame(frame_samples);
        for (size_t i = 0; i < frames.size(); i++) {
            ASSERT_EQ(recording_read(r, frame.data(), nullptr, why, sizeof why), 1) << why;
            EXPECT_EQ(frame, frames[i]) << "frame " << i;
        }
        recording_close(r);
    }
    const std::string plain = dir + "/plain.mkv";
    write_recording(plain, frames);
    recording_info_t info{};
    recording_reader_t* r = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    ASSERT_EQ(recording_open(plain.c_str(), &info, &r, why, sizeof why), 0) << why;
    EXPECT_EQ(info.settings_changes, 0);
    recording_close(r);
    info = room_info();
    recording_writer_t* w = nullptr;
    ASSERT_EQ(recording_create((dir + "/no-track.mkv").c_str(), &info, &w, why, sizeof why), 0);
    EXPECT_EQ(recording_note_settings(w, "{}", why, sizeof why), RECORDING_ERR_PARAM);
    EXPECT_STREQ(why, "the recording was made without a track of setting changes");
    EXPECT_EQ(recording_finish(w, why, sizeof why), 0) << why;
}

// A looping replay starts every pass with the settings the recording starts with: a frame of
// the second pass is measured as the same frame of the first.
TEST_F(ReplayTest, ALoopStartsEachPassWithTheRecordingsFirstSettings)
{
    const settings_t start =
        settings_of(0.95, 20, {region_of("a", QUILLET_REGION_SPOT, 1, 1, 1, 1, 1000)});
    const settings_t later = settings_of(0.5, 35, {});
    const auto frames = numbered_frames(6);
    const std::string path = dir + "/loop.mkv";
    write_with_changes(path, frames, json_of(start), {{3, json_of(later)}});
    setenv("QUILLET_REPLAY_LOOP", "1", 1);
    const std::string name = "replay-fast:" + path;
    quillet_options_t options{};
    options.size = sizeof options;
    options.camera = name.c_str();
    quillet_camera_t* camera = nullptr;
    ASSERT_EQ(quillet_open(&options, &camera), QUILLET_OK);
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temps(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<float> celsius(temps.size());
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temps.data();
    frame.celsius = celsius.data();
    frame.regions = results;
    frame.region_capacity = QUILLET_MAX_REGIONS;
    uint64_t last = 0;
    bool seen[2] = {false, false}; // a later pass's frames of either settings
    // the host takes the newest frame, so under load whole passes go by unseen: a bound wide
    // enough for both halves of a pass to come round
    while (last < 20000 && !(seen[0] && seen[1])) {
        ASSERT_EQ(quillet_camera_wait_frame(camera, &frame, last, 10000), QUILLET_OK);
        last = frame.sequence;
        const size_t i = static_cast<size_t>((frame.sequence - 1) % frames.size());
        ASSERT_EQ(temps[0], frames[i][half_samples]);
        const reading_t expected = reading_with(i < 3 ? start : later, temps[0]);
        const reading_t got = reading_of(frame);
        EXPECT_FLOAT_EQ(got.celsius, expected.celsius) << "sequence " << frame.sequence;
        EXPECT_EQ(got.regions, expected.regions) << "sequence " << frame.sequence;
        if (frame.sequence > frames.size()) {
            seen[i < 3 ? 0 : 1] = true;
        }
    }
    EXPECT_TRUE(seen[0] && seen[1]);
    EXPECT_EQ(quillet_close(camera), QUILLET_OK);
}
