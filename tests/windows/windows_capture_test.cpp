// Whole captures through quillet.dll, as a Windows host runs them: each in a child process
// (quillet_dll_host), its standard output compared line by line with the system's transcript.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "support/child_process.h"
#include "windows_support.h"

namespace {

// Runs the host program against a simulated camera and checks its exit status, the order of its
// output lines and the version file it leaves. run_capture prepares a fresh folder and environment
// and returns the split output. expect_whole_capture judges a run that should complete, while the
// failed-start test compares its entire output with a fixed list. Each run has its own temporary
// folder, so no run can pass on files left by another.
const std::vector<std::string> version_lines = {
    "quillet 0.4.0", "libirprocess 1.0.0", "libirparse 1.0.0", "libirtemp 1.0.0", "libiruvc 1.0.0"};

struct capture_run_t {
    child_result_t child;
    std::vector<std::string> lines;
    std::string dir; // holds the version file; the child runs in dir\work
};

// Settings in env replace the defaults below. They reach the DLL through the child's environment,
// as the host is given no NAME=VALUE arguments.
capture_run_t run_capture(const std::map<std::string, std::string>& env, int callers,
                          bool no_stdin = false)
{
    capture_run_t run;
    run.dir = make_temp_dir("quillet-windows-capture");
    // The version file lands one level above the working directory, so the child works in a
    // subfolder to keep that file inside run.dir.
    std::string work = run.dir + "\\work";
    EXPECT_TRUE(CreateDirectoryW(widen(work).c_str(), nullptr));
    child_options_t options;
    options.env = {{"QUILLET_CAMERA", "sim-fast"},
                   {"QUILLET_SIM_MODES", "256x192@25,256x192@50,256x384@25"},
                   {"QUILLET_SIM_SCENE", "pattern"}};
    for (const auto& kv : env) {
        options.env[kv.first] = kv.second;
    }
    // Cleared so that settings in the tester's own environment cannot change a run.
    options.unset_env = {"QUILLET_SIM_DEVICES", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"};
    // A name the caller sets leaves the unset list, so the outcome does not depend on whether
    // run_child unsets or sets first.
    for (const auto& kv : env) {
        options.unset_env.erase(
            std::remove(options.unset_env.begin(), options.unset_env.end(), kv.first),
            options.unset_env.end());
    }
    options.no_stdin = no_stdin;
    options.cwd = work;
    // Five minutes is below the host's default deadline of 600 seconds, so by default a stuck
    // capture shows as timed_out, not as exit status 4.
    options.timeout_ms = 300000;
    run.child = run_child({DLL_HOST, QUILLET_DLL, std::to_string(callers)}, options);
    run.lines = split_lines(run.child.out);
    return run;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& l : lines) {
        all += l + "\n";
    }
    return all;
}

// The whole line has to match, with six decimals in each number, so a line garbled by another
// thread's output counts as something else.
bool is_rectangle_line(const std::string& line)
{
    static const std::regex pattern(
        R"(rectangle temp: max=-?[0-9]+\.[0-9]{6}, min=-?[0-9]+\.[0-9]{6}, avr=-?[0-9]+\.[0-9]{6})");
    return std::regex_match(line, pattern);
}

// The head up to "fps=25", the rectangle lines, the four threads' exit lines (the consumers
// before the acquisition thread), and "EXIT" last. Every ExpData call gives the consumers an
// extra pass, so with host callers there are more rectangle lines than the 100 of 2500 frames.
void expect_whole_capture(const capture_run_t& run, bool host_callers)
{
    const std::string all = joined(run.lines);
    ASSERT_FALSE(run.child.timed_out) << all;
    EXPECT_EQ(0, run.child.exit_code) << run.child.err;
    std::vector<std::string> head = version_lines;
    head.insert(head.end(), {"name=*", "cur_index=0", "width: 256,height: 192",
                             "width: 256,height: 192", "width: 256,height: 384", "fps=25"});
    // Keeps the indexing below in range. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    ASSERT_GT(run.lines.size(), head.size()) << all;
    for (size_t i = 0; i < head.size(); i++) {
        // A trailing * marks a prefix: "name=*" compares five characters and accepts whatever
        // follows.
        if (head[i].back() == '*') {
            EXPECT_EQ(0u,
                      run.lines[i].compare(0, head[i].size() - 1, head[i], 0, head[i].size() - 1))
                << all;
        } else {
            EXPECT_EQ(head[i], run.lines[i]) << "line " << i << "\n" << all;
        }
    }
    std::vector<std::string> others;
    size_t rectangles = 0;
    for (size_t i = head.size(); i < run.lines.size(); i++) {
        if (is_rectangle_line(run.lines[i])) {
            rectangles++;
        } else {
            others.push_back(run.lines[i]);
        }
    }
    if (host_callers) {
        EXPECT_GE(rectangles, 100u) << all;
    } else {
        EXPECT_TRUE(rectangles == 100 || rectangles == 101) << rectangles << "\n" << all;
    }
    // Four exit lines and EXIT. An unexpected line anywhere after the head also lands here and
    // breaks the count.
    ASSERT_EQ(5u, others.size()) << all;
    EXPECT_EQ("EXIT", others.back());
    // A missing line yields 5, the size of others, so "below 4" proves a line is present and comes
    // before EXIT at index 4. The two comparisons with the stream thread's line rely on its own
    // check for that.
    auto at = [&](const char* line) {
        return std::find(others.begin(), others.end(), line) - others.begin();
    };
    EXPECT_LT(at("cmd thread exit!!"), 4);
    EXPECT_LT(at("display thread exit!!"), at("stream thread exit!!"));
    EXPECT_LT(at("temperature thread exit!!"), at("stream thread exit!!"));
    EXPECT_LT(at("stream thread exit!!"), 4);
}

TEST(WindowsCapture, WholeCaptureThroughTheDllWithHostThreadsCallingExpData)
{
    capture_run_t run = run_capture({}, 2);
    expect_whole_capture(run, true);
    // the host's checks: nothing written before Init or after the end, no torn frame, and
    // frames exported while capture ran
    EXPECT_NE(std::string::npos, run.child.err.find("frames exported")) << run.child.err;
    // The leading space matters: "10 frames exported" contains "0 frames exported" but not " 0
    // frames exported".
    EXPECT_EQ(std::string::npos, run.child.err.find(" 0 frames exported")) << run.child.err;

    // written in binary: line feeds only, no carriage returns
    std::ifstream file(run.dir + "\\libs_version.txt", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(
        "quillet 0.4.0\nlibirprocess 1.0.0\nlibirparse 1.0.0\nlibirtemp 1.0.0\nlibiruvc 1.0.0\n",
        content.str());
}

TEST(WindowsCapture, CaptureEndsWithoutAnyStandardInput)
{
    // With no host callers the strict count of rectangle lines applies.
    expect_whole_capture(run_capture({}, 0, true), false);
}

TEST(WindowsCapture, FailedStartsEndWithTheirLines)
{
    const struct {
        const char* faults;
        std::vector<std::string> after_versions;
    } cases[] = {
        {"init=-7", {"uvc_camera_init:-7", "ir camera open failed!", ""}},
        {"stream_start=-13",
         {"name=*", "cur_index=0", "width: 256,height: 192", "width: 256,height: 192",
          "width: 256,height: 384", "uvc_camera_stream_start:-13", "ir camera stream on failed!",
          ""}},
    };
    for (const auto& c : cases) {
        capture_run_t run = run_capture({{"QUILLET_SIM_FAULTS", c.faults}}, 1);
        SCOPED_TRACE(c.faults);
        EXPECT_FALSE(run.child.timed_out);
        // The host takes either failure line as the end of a capture, so a failed start still
        // exits with 0.
        EXPECT_EQ(0, run.child.exit_code) << run.child.err;
        std::vector<std::string> expected = version_lines;
        expected.insert(expected.end(), c.after_versions.begin(), c.after_versions.end());
        // Equal sizes rule out rectangle or thread exit lines after a failed start. The closing ""
        // in each list is a blank line printed after the message.
        ASSERT_EQ(expected.size(), run.lines.size()) << joined(run.lines);
        for (size_t i = 0; i < expected.size(); i++) {
            const std::string& e = expected[i];
            // The lists contain an empty string, and back() must not be called on one.
            if (!e.empty() && e.back() == '*') {
                EXPECT_EQ(0u, run.lines[i].compare(0, e.size() - 1, e, 0, e.size() - 1))
                    << run.lines[i];
            } else {
                EXPECT_EQ(e, run.lines[i]) << "line " << i;
            }
        }
    }
}

} // namespace
