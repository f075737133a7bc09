// Several cameras in one process, seen from a host: each scenario of cameras_host runs in a
// child, on two or three simulated cameras of the same kind (the pattern scene) and two
// recordings this test writes, whose frames the host can tell apart.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording.h"
#include "support/child_process.h"

namespace {

const int recorded_frames = 30;

// Frame i of recording k: every temperature 3000 + 1000 k + i, every picture sample that minus
// 3000 (cameras_host checks exactly this).
void write_recording(const std::string& path, int k)
{
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.modes, sizeof info.modes, "256x192@25,256x192@50,256x384@25");
    info.mode_index = 2;
    std::snprintf(info.library_version, sizeof info.library_version, "quillet test");
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE] = "";
    ASSERT_EQ(recording_create(path.c_str(), &info, &w, why, sizeof why), 0) << why;
    std::vector<uint16_t> frame(256 * 384);
    for (int i = 0; i < recorded_frames; i++) {
        uint16_t t = static_cast<uint16_t>(3000 + 1000 * k + i);
        std::fill(frame.begin(), frame.begin() + 256 * 192,
                  static_cast<uint16_t>((t - 3000) & 0x3fff));
        std::fill(frame.begin() + 256 * 192, frame.end(), t);
        ASSERT_EQ(recording_write(w, frame.data(), 1000000 + int64_t{i} * 40000, why, sizeof why),
                  0)
            << why;
    }
    ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
}

child_result_t run_host(const std::vector<std::string>& args, const std::string& devices,
                        const std::string& scene = "pattern")
{
    child_options_t options;
    options.env = {
        {"QUILLET_SIM_SCENE", scene}, {"QUILLET_SIM_DEVICES", devices}, {"QUILLET_CAMERA", "sim"}};
    options.unset_env = {"QUILLET_SIM_TRACE", "QUILLET_SIM_FAULTS", "QUILLET_SIM_MODES",
                         "QUILLET_REPLAY_LOOP"};
    options.cwd = make_temp_dir("quillet-cameras");
    options.timeout_ms = 300000;
    std::vector<std::string> argv = {CAMERAS_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, options);
}

std::string describe(const child_result_t& run)
{
    return "exit " + std::to_string(run.exit_code) + (run.timed_out ? ", timed out" : "") +
           "\nstderr:\n" + run.err;
}

TEST(Cameras, FourAtOnceEachWithItsOwnFramesBesideTheDefaultCamera)
{
    std::string dir = make_temp_dir("quillet-recordings");
    std::string rec0 = dir + "/zero.mkv", rec1 = dir + "/one.mkv";
    write_recording(rec0, 0);
    write_recording(rec1, 1);
    child_result_t run =
        run_host({"four", rec0, rec1, std::to_string(recorded_frames)}, "0bda:3901,0bda:3901");
    EXPECT_EQ(0, run.exit_code) << describe(run);
}

TEST(Cameras, OpenAndCloseFromThreeThreads)
{
    child_result_t run = run_host({"cycles", "8"}, "0bda:3901,0bda:3901,0bda:3901");
    EXPECT_EQ(0, run.exit_code) << describe(run);
}

TEST(Cameras, ACloseWhileAnotherThreadWaitsEndsThatWait)
{
    child_result_t run = run_host({"close-waiting"}, "0bda:3901");
    EXPECT_EQ(0, run.exit_code) << describe(run);
}

// Object temperatures and regions with alarms through the host interface, on the simulated room:
// the defaults change nothing; an emissivity set before the default camera starts holds across
// restarts; a box on the kettle raises its alarm once, holds it in the noise, clears it once; a
// region's own emissivity overrides the camera's; bad regions and settings change nothing.
TEST(Cameras, SettingsAsOneDifferentialRulesAndAMaskOverTheKettle)
{
    child_result_t run = run_host({"rules"}, "0bda:3901", "room");
    EXPECT_EQ(0, run.exit_code) << describe(run);
    // each refusal said why
    for (const char* why :
         {"a region cannot be its own reference", "emissivity 2 is outside", "count below -1"}) {
        EXPECT_NE(std::string::npos, run.err.find(why)) << why << "\n" << describe(run);
    }
}

TEST(Cameras, MeasurementAndRegionsWithAlarms)
{
    child_result_t run = run_host({"measurement"}, "0bda:3901,0bda:3901", "room");
    EXPECT_EQ(0, run.exit_code) << describe(run);
    // every refusal said why
    for (const char* why : {"outside the 256 x 192 frame", "inverted box", "no name",
                            "the name of region 0 too", "emissivity 0"}) {
        EXPECT_NE(std::string::npos, run.err.find(why)) << why << "\n" << describe(run);
    }
}

} // namespace

// Settings given at the open measure the stream's first frame; refused ones open nothing.
TEST(Cameras, SettingsGivenAtTheOpenMeasureTheFirstFrame)
{
    child_result_t run = run_host({"open-settings"}, "0bda:3901", "room");
    EXPECT_EQ(0, run.exit_code) << describe(run);
    EXPECT_NE(std::string::npos, run.err.find("emissivity 2 is outside")) << describe(run);
}
