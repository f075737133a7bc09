// Capture as a guest in hosts that make it hard: each host (guest_host) runs one capture in a
// child process and checks, from inside, that the library neither stalls it nor leaks into it.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

child_result_t run_guest(const std::string& mode, const std::string& camera,
                         const std::string& modes = "")
{
    std::string dir = make_temp_dir("quillet-guest");
    child_options_t options;
    options.env = {{"QUILLET_CAMERA", camera},
                   {"QUILLET_SIM_SCENE", "pattern"},
                   {"QUILLET_SIM_TRACE", dir + "/trace.txt"}};
    options.unset_env = {"QUILLET_SIM_DEVICES", "QUILLET_SIM_FAULTS", "QUILLET_SIM_MODES"};
    if (!modes.empty()) {
        options.env["QUILLET_SIM_MODES"] = modes;
        options.unset_env.pop_back();
    }
    options.cwd = dir;
    options.timeout_ms = 400000;
    return run_child({GUEST_HOST, mode}, options);
}

void expect_clean_exit(const child_result_t& run)
{
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.term_signal) << "the host was killed by signal " << run.term_signal;
    EXPECT_EQ(0, run.exit_code) << run.err;
}

} // namespace

// The temperature thread's line to a full pipe must not hold the frame guard: ExpData calls of
// the host keep coming back with frames while the line waits.
TEST(Guest, BlockedStandardOutputNeverHoldsUpExpData)
{
    expect_clean_exit(run_guest("blocked-stdout", "sim"));
}

// A write to a closed pipe fails on the library's threads instead of ending the host, and a
// signal for the process runs on a host thread.
TEST(Guest, ClosedStandardOutputDoesNotKillTheHost)
{
    child_result_t run = run_guest("closed-stdout", "sim-fast");
    EXPECT_NE(SIGPIPE, run.term_signal);
    expect_clean_exit(run);
}

// The host reads its own standard input while the console waits on it; capture ends all the
// same.
TEST(Guest, HostReadingItsOwnStandardInputDoesNotKeepCaptureFromEnding)
{
    // 5000 frames unpaced: the capture outlasts the bytes the host races the console for, and
    // stays short enough under the thread sanitizer on two loaded cores.
    child_result_t run = run_guest("reads-stdin", "sim-fast", "256x192@25,256x192@50,256x384@50");
    expect_clean_exit(run);
    EXPECT_NE(std::string::npos, run.out.find("\nEXIT\n")) << run.out;
}

// A child started while capture runs inherits none of the library's descriptors (the trace
// file, the console's wake pipe).
TEST(Guest, ChildOfTheHostInheritsNoLibraryDescriptor)
{
    expect_clean_exit(run_guest("spawn-child", "sim-fast"));
}
