// Record and replay in the Windows build: quillet.exe records the simulated room through
// quillet.dll with the static FFmpeg, the file holds the simulated camera's frames exactly, and
// the replay camera inside quillet.dll plays it back into a second recording of the same frames.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "quillet.h"
#include "recording.h"
#include "sim_scene.h"
#include "support/child_process.h"
#include "windows_support.h"

namespace {

const size_t frame_samples = static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT;

std::vector<std::vector<uint16_t>> read_frames(const std::string& path)
{
    std::vector<std::vector<uint16_t>> frames;
    recording_info_t info{};
    recording_reader_t* r = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    EXPECT_EQ(recording_open(path.c_str(), &info, &r, why, sizeof why), 0) << path << ": " << why;
    if (r == nullptr) {
        return frames;
    }
    EXPECT_EQ(info.vid, 0x0bda);
    EXPECT_EQ(info.pid, 0x3901);
    EXPECT_EQ(info.mode_index, 2);
    std::vector<uint16_t> frame(frame_samples);
    int64_t t = 0;
    while (recording_read(r, frame.data(), &t, why, sizeof why) > 0) {
        frames.push_back(frame);
    }
    EXPECT_EQ(static_cast<int64_t>(frames.size()), info.frames);
    recording_close(r);
    return frames;
}

child_result_t record(const std::string& camera, const std::string& out)
{
    child_options_t options;
    options.unset_env = {"QUILLET_CAMERA", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"};
    options.timeout_ms = 300000;
    return run_child({QUILLET_EXE, "record", "--camera", camera, "--seconds", "2", "--library",
                      QUILLET_DLL, "--out", out},
                     options);
}

// Whether every frame of got is a frame of made, in made's order.
void expect_frames_of(const std::vector<std::vector<uint16_t>>& got,
                      const std::vector<std::vector<uint16_t>>& made)
{
    size_t next = 0;
    for (size_t i = 0; i < got.size(); i++) {
        while (next < made.size() &&
               std::memcmp(made[next].data(), got[i].data(), frame_samples * 2) != 0) {
            next++;
        }
        ASSERT_LT(next, made.size()) << "frame " << i << " was never made";
        next++;
    }
}

TEST(WindowsReplay, RecordThenReplayGivesTheSameFrames)
{
    const std::string dir = make_temp_dir("quillet-windows-replay");
    const std::string first = dir + "\\room.mkv";
    child_result_t r = record("sim", first);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto recorded = read_frames(first);
    ASSERT_GE(recorded.size(), 10u);

    sim_scene_t scene{};
    ASSERT_EQ(sim_scene_prepare(&scene, SIM_SCENE_ROOM, RECORDING_WIDTH, RECORDING_HEIGHT), 0);
    std::vector<std::vector<uint16_t>> made(recorded.size() * 3 + 50,
                                            std::vector<uint16_t>(frame_samples));
    for (size_t i = 0; i < made.size(); i++) {
        sim_scene_render(&scene, i, made[i].data());
    }
    sim_scene_free(&scene);
    expect_frames_of(recorded, made);

    // Paced, the replay runs as long as the recording: two seconds, every frame in order.
    const std::string second = dir + "\\again.mkv";
    r = record("replay:" + first, second);
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    const auto replayed = read_frames(second);
    ASSERT_GE(replayed.size(), recorded.size() / 2);
    expect_frames_of(replayed, recorded);
}

// A recording's track of setting changes plays in quillet.dll as on Linux: every frame is
// measured with the settings in force when it was recorded, the measurement and the regions
// changing at the frame of each change.
TEST(WindowsReplay, EachFrameIsMeasuredWithTheSettingsItWasRecordedWith)
{
    const std::string dir = make_temp_dir("quillet-windows-settings");
    const std::string path = dir + "\\changes.mkv";
    // Three parts of four frames, 100 ms apart; a frame's number is its first picture sample,
    // its temperatures all 26.85 C.
    const char* const settings[3] = {
        "{\"emissivity\":0.95,\"regions\":[{\"name\":\"a\",\"kind\":\"spot\",\"x0\":1,\"y0\":1}]}",
        "{\"emissivity\":0.5,\"regions\":[]}",
        "{\"emissivity\":0.8,\"regions\":[{\"name\":\"b\",\"kind\":\"box\",\"x0\":0,\"y0\":0,"
        "\"x1\":3,\"y1\":3,\"above_c\":10}]}",
    };
    {
        recording_info_t info{};
        info.vid = 0x0bda;
        info.pid = 0x3901;
        info.fps = 25;
        std::snprintf(info.measurement, sizeof info.measurement, "%s", settings[0]);
        info.settings_changes = 1;
        recording_writer_t* w = nullptr;
        char why[RECORDING_WHY_SIZE] = "";
        ASSERT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
        std::vector<uint16_t> frame(frame_samples, 4800);
        for (int i = 0; i < 12; i++) {
            frame[0] = static_cast<uint16_t>(i);
            if (i == 4 || i == 8) {
                ASSERT_EQ(recording_note_settings(w, settings[i / 4], why, sizeof why), 0) << why;
            }
            ASSERT_EQ(recording_write(w, frame.data(), int64_t{100000} * i, why, sizeof why), 0)
                << why;
        }
        ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
    }
    HMODULE dll = LoadLibraryW(native_path(QUILLET_DLL).c_str());
    ASSERT_NE(dll, nullptr) << QUILLET_DLL;
    typedef int open_fn(const quillet_options_t*, quillet_camera_t**);
    typedef int wait_fn(quillet_camera_t*, quillet_frame_t*, uint64_t, int32_t);
    typedef int close_fn(quillet_camera_t*);
    auto* open =
        reinterpret_cast<open_fn*>(reinterpret_cast<void*>(GetProcAddress(dll, "quillet_open")));
    auto* wait = reinterpret_cast<wait_fn*>(
        reinterpret_cast<void*>(GetProcAddress(dll, "quillet_camera_wait_frame")));
    auto* close =
        reinterpret_cast<close_fn*>(reinterpret_cast<void*>(GetProcAddress(dll, "quillet_close")));
    ASSERT_TRUE(open != nullptr && wait != nullptr && close != nullptr);

    const std::string name = "replay:" + path;
    quillet_options_t options{};
    options.size = sizeof options;
    options.camera = name.c_str();
    quillet_camera_t* camera = nullptr;
    ASSERT_EQ(open(&options, &camera), QUILLET_OK);
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temps(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<uint16_t> raw(QUILLET_RAW_BYTES / 2);
    std::vector<float> celsius(temps.size());
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temps.data();
    frame.raw = raw.data();
    frame.celsius = celsius.data();
    frame.regions = results;
    frame.region_capacity = QUILLET_MAX_REGIONS;
    float part_celsius[3] = {NAN, NAN, NAN};
    uint64_t last = 0;
    int rc = QUILLET_OK;
    while ((rc = wait(camera, &frame, last, 10000)) == QUILLET_OK) {
        last = frame.sequence;
        const int i = raw[0];
        ASSERT_LT(i, 12);
        const int part = i / 4;
        std::string regions;
        for (int k = 0; k < frame.region_count; k++) {
            regions += std::string(results[k].name) + ":" + std::to_string(results[k].alarm) + ",";
        }
        const char* const expected_regions[3] = {"a:0,", "", "b:1,"};
        EXPECT_EQ(regions, expected_regions[part]) << "frame " << i;
        if (std::isnan(part_celsius[part])) {
            part_celsius[part] = celsius[0];
        }
        EXPECT_EQ(celsius[0], part_celsius[part]) << "frame " << i; // one setting a part
    }
    EXPECT_EQ(rc, QUILLET_E_ENDED);
    EXPECT_EQ(close(camera), QUILLET_OK);
    // Warmer than what it reflects (20 C), an object shows more of itself the less it emits.
    EXPECT_GT(part_celsius[1], part_celsius[2]);
    EXPECT_GT(part_celsius[2], part_celsius[0]);
    EXPECT_GT(part_celsius[0], 26.85f);
    FreeLibrary(dll);
}

} // namespace
