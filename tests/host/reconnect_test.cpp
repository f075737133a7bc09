// Cameras that come and go, seen from a host: each scenario of reconnect_host runs in a child,
// on simulated cameras whose cable the fault unplug=FRAME:MS pulls.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording.h"
#include "support/child_process.h"

namespace {

child_result_t run_host(const std::vector<std::string>& args, const std::string& devices,
                        const std::string& faults,
                        const char* faults_setting = "QUILLET_SIM_FAULTS")
{
    child_options_t options;
    options.env = {{"QUILLET_SIM_SCENE", "pattern"}, {"QUILLET_SIM_DEVICES", devices}};
    if (!faults.empty()) {
        options.env[faults_setting] = faults;
    }
    options.unset_env = {"QUILLET_SIM_TRACE", "QUILLET_SIM_MODES", "QUILLET_REPLAY_LOOP",
                         "QUILLET_CAMERA"};
    if (faults.empty()) {
        options.unset_env.push_back("QUILLET_SIM_FAULTS");
    }
    options.cwd = make_temp_dir("quillet-reconnect");
    options.timeout_ms = 300000;
    std::vector<std::string> argv = {RECONNECT_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, options);
}

std::string describe(const child_result_t& run)
{
    return "exit " + std::to_string(run.exit_code) + (run.timed_out ? ", timed out" : "") +
           "\nstderr:\n" + run.err;
}

// An unplug of 2 s at frame 50, through a handle with QUILLET_RECONNECT, paced and unpaced, and
// of sim:1 by its own setting: no end, the numbers go on, the status tells of the loss and the
// return, and a watcher of the listing wakes for the loss and for the return.
TEST(Reconnect, ASimulatedUnplugIsWaitedOutWithTheNumbersGoingOn)
{
    const struct {
        const char* camera;
        const char* devices;
        const char* setting;
    } cases[] = {
        {"sim-fast", "0bda:3901", "QUILLET_SIM_FAULTS"},
        {"sim", "0bda:3901", "QUILLET_SIM_FAULTS"},
        {"sim-fast:1", "0bda:3901,0bda:3901", "QUILLET_SIM_FAULTS_1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        child_result_t run =
            run_host({"unplug", c.camera, "50"}, c.devices, "unplug=50:2000", c.setting);
        EXPECT_EQ(0, run.exit_code) << describe(run);
    }
}

TEST(Reconnect, WithoutTheFlagAnUnplugEndsTheCameraAsFailedFetchesDo)
{
    child_result_t run = run_host({"no-flag", "sim-fast", "50"}, "0bda:3901", "unplug=50:2000");
    EXPECT_EQ(0, run.exit_code) << describe(run);
}

// The device stays away for a minute: only a close that cuts the wait short lets the child end
// within the test's bound.
TEST(Reconnect, ACloseWhileTheDeviceIsAwayEndsTheWaitAndTheWaiter)
{
    child_result_t run = run_host({"close-lost", "sim-fast"}, "0bda:3901", "unplug=5:600000");
    EXPECT_EQ(0, run.exit_code) << describe(run);
}

// Two cameras of one model, the first open one unplugged: while it is away the other one is free
// and listed, and is never taken; the first one comes back.
TEST(Reconnect, TheSameDeviceComesBackNotAnotherOfTheSameModel)
{
    child_result_t run =
        run_host({"unplug", "sim-fast", "50"}, "0bda:3901,0bda:3901", "unplug=50:2000");
    EXPECT_EQ(0, run.exit_code) << describe(run);
}

// A recording of 12 frames played once, unpaced, with the flag: its end is an end.
TEST(Reconnect, ARecordingsEndIsStillAnEnd)
{
    const std::string path = make_temp_dir("quillet-reconnect-rec") + "/short.mkv";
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
    std::vector<uint16_t> frame(256 * 384, 3000);
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(recording_write(w, frame.data(), 1000000 + int64_t{i} * 40000, why, sizeof why),
                  0)
            << why;
    }
    ASSERT_EQ(recording_finish(w, why, sizeof why), 0) << why;
    child_result_t run = run_host({"replay-end", path, "12"}, "0bda:3901", "");
    EXPECT_EQ(0, run.exit_code) << describe(run);
}

TEST(Reconnect, TwoOpensAtOnceEachClaimAFreeDevice)
{
    child_result_t run = run_host({"claim", "150"}, "0bda:3901,0bda:3901", "");
    EXPECT_EQ(0, run.exit_code) << describe(run);
}

TEST(Reconnect, BadInputIsRefusedWithItsReason)
{
    child_result_t run = run_host({"refused"}, "0bda:3901", "");
    EXPECT_EQ(0, run.exit_code) << describe(run);
#if defined(_WIN32)
    // A port names a camera where sysfs shows ports; on Windows the line points to mf:LINK.
    const char* no_port_here =
        "usb:BUS-PORT names a camera on Linux; on Windows the camera's mf:LINK";
#else
    const char* no_port_here = "no camera on USB port 9-9.9";
#endif
    for (const char* why : {"usb: needs a USB port as BUS-PORT", no_port_here}) {
        EXPECT_NE(std::string::npos, run.err.find(why)) << why << "\n" << describe(run);
    }
}

} // namespace
