// The host interface from a host's side: each scenario of host_api_host runs in a child on the
// simulated camera's pattern scene (in which a torn frame shows), and the child's standard
// output shows what the library wrote there.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// Each child gets these three modes unless its test passes its own QUILLET_SIM_MODES. The tests of
// a refused stream give the third entry another shape.
const char* const default_modes = "256x192@25,256x192@50,256x384@25";

struct host_run_t {
    child_result_t child;
    std::string dir; // the child runs in dir/work, so a version file would land in dir
};

// Builds the child's surroundings in layers: a fixed scene and mode list, then a list of variables
// to remove, then the test's own env over both. A test therefore names only what differs, and a
// key it passes replaces the default of the same name.
host_run_t run_host(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& stdin_text = "")
{
    host_run_t run;
    run.dir = make_temp_dir("quillet-host");
    // This creates the run's directory and work beneath it in one call. It must come before
    // run_child, which is given work as the child's current directory.
    std::filesystem::create_directories(run.dir + "/work");
    child_options_t options;
    options.env = {{"QUILLET_SIM_SCENE", "pattern"}, {"QUILLET_SIM_MODES", default_modes}};
    // Values of these names set in the shell that runs the tests would otherwise reach the child
    // and change which camera, faults or devices it sees.
    options.unset_env = {"QUILLET_CAMERA", "QUILLET_SIM_TRACE", "QUILLET_SIM_FAULTS",
                         "QUILLET_SIM_DEVICES"};
    for (const auto& kv : env) {
        options.env[kv.first] = kv.second;
        // A variable the test sets must leave the removal list, or options would ask for the same
        // name to be both set and unset. With QUILLET_CAMERA=sim, for instance, three names remain
        // to be removed.
        options.unset_env.erase(
            std::remove(options.unset_env.begin(), options.unset_env.end(), kv.first),
            options.unset_env.end());
    }
    options.stdin_text = stdin_text;
    options.cwd = run.dir + "/work";
    // Five minutes bounds a child that hangs in a stop or a wait; describe then reports "timed
    // out".
    options.timeout_ms = 300000;
    std::vector<std::string> argv = {HOST_API_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    run.child = run_child(argv, options);
    return run;
}

// The scenario's own checks run inside the child, so its exit code alone says little. This text
// puts the child's output streams into the failure message.
std::string describe(const host_run_t& run)
{
    return "exit " + std::to_string(run.child.exit_code) + ", signal " +
           std::to_string(run.child.term_signal) + (run.child.timed_out ? ", timed out" : "") +
           "\nstdout:\n" + run.child.out + "\nstderr:\n" + run.child.err;
}

// The test is whether the file opens for reading, so one that exists but cannot be read counts as
// absent.
bool file_exists(const std::string& path)
{
    return std::ifstream(path).good();
}

TEST(HostInterface, RestartsManyTimesWithEveryFrameWholeAndNothingLeftBehind)
{
    // Under the address sanitizer the child's exit checks for leaks after 24 rounds.
    host_run_t run = run_host({"restart", "24"});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_EQ("", run.child.out);
}

TEST(HostInterface, StopReturnsWhileThreadsWaitAndOthersCallExpData)
{
    host_run_t run = run_host({"stop-while-busy"});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_EQ("", run.child.out);
}

TEST(HostInterface, AWaiterThatKeepsUpGetsEveryFrameUntilTheBudgetEnds)
{
    host_run_t run = run_host({"every-frame", "50"});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
}

TEST(HostInterface, WrongArgumentsTimeOutsAndABusyCameraAreRefusedWithoutWriting)
{
    host_run_t run = run_host({"arguments"});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    // Both texts must stand on one line of standard error, joined by " / ", so a change to either
    // message or to the child's format breaks this match.
    EXPECT_NE(std::string::npos,
              run.child.err.find("no new frame within the time-out / unknown result code"))
        << describe(run);
    // Init during a host capture started nothing: no classic line appeared.
    EXPECT_EQ("", run.child.out);
}

TEST(HostInterface, AFailedStartReturnsTheCameraLibrarysCodeAndTheNextStartWorks)
{
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        int code;
        const char* said; // on standard error; null: not looked at
    } cases[] = {
        {"library start", {{"QUILLET_SIM_FAULTS", "init=-7"}}, -7, nullptr},
        {"device list", {{"QUILLET_SIM_FAULTS", "list=-9"}}, -9, nullptr},
        {"open", {{"QUILLET_SIM_FAULTS", "open=-5"}}, -5, nullptr},
        {"stream start", {{"QUILLET_SIM_FAULTS", "stream_start=-13"}}, -13, nullptr},
        // what was looked for, and what was there instead
        {"no device", {{"QUILLET_SIM_DEVICES", "1234:5678"}}, -3,
         "quillet: no camera 0bda:3901 found by \"sim\" (1 other device listed)"},
        // the third mode streams frames no host can be handed: refused at the start
        {"a stream of another shape", {{"QUILLET_SIM_MODES", "256x192@25,256x192@25,320x480@25"}}, -8, nullptr},
    };
    for (const auto& c : cases) {
        host_run_t run = run_host({"failed-start", std::to_string(c.code)}, c.env);
        EXPECT_EQ(0, run.child.exit_code) << c.name << "\n" << describe(run);
        EXPECT_EQ("", run.child.out) << c.name;
        if (c.said != nullptr) {
            EXPECT_NE(std::string::npos, run.child.err.find(c.said)) << c.name << "\n" << describe(run);
        }
    }
}

TEST(HostInterface, AStreamNoHostCanHaveIsRefusedAtTheStartAndAWaitOnItSleeps)
{
    const std::map<std::string, std::string> modes = {
        {"QUILLET_SIM_MODES", "256x192@25,256x192@25,320x480@25"}};
    host_run_t start = run_host({"failed-start", "-8"}, modes);
    EXPECT_EQ(0, start.child.exit_code) << describe(start);
    EXPECT_NE(std::string::npos, start.child.err.find("the camera streams 320 x 480 frames"))
        << describe(start);
    // Init's capture streams it as it always has; a host's wait on it times out asleep.
    std::map<std::string, std::string> classic = modes;
    classic["QUILLET_CAMERA"] = "sim";
    host_run_t wait = run_host({"unexportable-wait"}, classic, "x");
    EXPECT_EQ(0, wait.child.exit_code) << describe(wait);
}

TEST(HostInterface, FailedFetchesGetNoNumberAndThreeInARowEndCapture)
{
    // In a fault script each s is a fetch that succeeds and each f one that fails. "ssssfff" gives
    // 4 frames and 3 failures in a row, so capture ends without a budget. "sfsfs" has only 3
    // successes and 2 separate failures, so the 5 frames of its budget need two more good fetches
    // after the script's end.
    const struct {
        const char* faults;
        const char* budget;
        const char* frames;
        const char* reason;
        const char* failed;
    } cases[] = {
        {"frame_get=ssssfff", "0", "4", "2", "3"}, // the camera fails for good: end_reason 2
        {"frame_get=sfsfs", "5", "5", "1", "2"},   // failures not in a row: the budget's frames
    };
    for (const auto& c : cases) {
        host_run_t run = run_host({"fetch-failures", c.budget, c.frames, c.reason, c.failed},
                                  {{"QUILLET_SIM_FAULTS", c.faults}});
        EXPECT_EQ(0, run.child.exit_code) << c.faults << "\n" << describe(run);
    }
}

TEST(HostInterface, FlagsZeroLeaveStandardInputOutputAndTheVersionFileAlone)
{
    // The input begins with lines that look like console commands. The child reports what it can
    // still read from standard input, so a console thread that had taken even one line would show
    // in the text matched below.
    host_run_t run = run_host({"quiet", "0"}, {}, "3\n1\nkeep me\n");
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_EQ("", run.child.out);
    // A Windows child's standard error is in text mode: its line ends are \r\n.
    std::string err = run.child.err;
    err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
    EXPECT_NE(std::string::npos, err.find("stdin left:[3\n1\nkeep me\n]")) << describe(run);
    EXPECT_FALSE(file_exists(run.dir + "/libs_version.txt"));
}

TEST(HostInterface, EveryFlagGivesTheClassicLinesAndTheVersionFile)
{
    host_run_t run = run_host({"quiet", "7"});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    std::vector<std::string> lines = split_lines(run.child.out);
    // This has to be fatal: lines[0] and lines.back() below are undefined on an empty list.
    ASSERT_GE(lines.size(), 6u) << describe(run);
    EXPECT_EQ("quillet 0.4.0", lines[0]);
    // Only the first and last lines have a checked place. This one and the thread's exit line may
    // stand anywhere between them.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "fps=25"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "cmd thread exit!!"));
    EXPECT_EQ("EXIT", lines.back());
    EXPECT_TRUE(file_exists(run.dir + "/libs_version.txt"));
}

TEST(HostInterface, TheConsoleStartsAfreshWithEachCaptureAndEndsWithItsStop)
{
    host_run_t run = run_host({"console-restart", "3"}, {}, "");
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    std::vector<std::string> lines = split_lines(run.child.out);
    for (auto& line : lines) {
        // A line that kept its carriage return would not equal the plain strings counted below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
    }
    // Three rounds must give exactly three of each line. A console that failed to start again, or
    // did not end with its capture, would leave a count short.
    EXPECT_EQ(3, std::count(lines.begin(), lines.end(), "quillet 0.4.0")) << describe(run);
    EXPECT_EQ(3, std::count(lines.begin(), lines.end(), "cmd thread exit!!")) << describe(run);
    EXPECT_EQ(3, std::count(lines.begin(), lines.end(), "EXIT")) << describe(run);
    EXPECT_EQ("EXIT", lines.back());
}

TEST(HostInterface, InitsCaptureIsStoppedByTheHostAndAHostCaptureFollows)
{
    host_run_t run = run_host({"classic-then-host"}, {{"QUILLET_CAMERA", "sim"}}, "");
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    std::vector<std::string> lines = split_lines(run.child.out);
    ASSERT_FALSE(lines.empty()) << describe(run);
    EXPECT_EQ("quillet 0.4.0", lines.front());
    // The host capture after it printed nothing: Init's "EXIT" is the last line.
    EXPECT_EQ("EXIT", lines.back());
    // One EXIT in all shows that it belongs to Init's capture and that the host capture added none
    // of its own.
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "EXIT"));
}

TEST(HostInterface, ListsDevicesWithTheirModesAndTheOneCaptureOpens)
{
    // Two of the three devices share the same ids and a different one comes first, so neither the
    // first place in the list nor the ids alone single out a device.
    host_run_t run =
        run_host({"devices"}, {{"QUILLET_SIM_DEVICES", "1234:0001,0bda:3901,0bda:3901"}});
    EXPECT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_EQ("", run.child.out);
}

} // namespace
