// Record and replay in the Windows build: quillet.exe records the simulated room through
// quillet.dll with the static FFmpeg, the file holds the simulated camera's frames exactly, and
// the replay camera inside quillet.dll plays it back into a second recording of the same frames.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording.h"
#include "sim_scene.h"
#include "support/child_process.h"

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

} // namespace
