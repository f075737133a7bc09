// Whole captures through the Media Foundation camera: against the fake Media Foundation
// (mf_capture_host) with the same transcript as on the simulated camera, and through
// quillet.dll against the system's own, which under wine has no camera.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// The start of stdout in each test here that checks the transcript from its first line.
// others_after_head compares by position, so the order counts as much as the text.
const std::vector<std::string> version_lines = {
    "quillet 0.4.0", "libirprocess 1.0.0", "libirparse 1.0.0", "libirtemp 1.0.0", "libiruvc 1.0.0"};

// Removed from the environment of each child, so that a setting left in the shell that runs the
// tests cannot choose another camera or change the simulated one.
const std::vector<std::string> camera_env = {"QUILLET_CAMERA",      "QUILLET_SIM_TRACE",
                                             "QUILLET_SIM_FAULTS",  "QUILLET_SIM_MODES",
                                             "QUILLET_SIM_DEVICES", "QUILLET_SIM_SCENE"};

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& l : lines) {
        all += l + "\n";
    }
    return all;
}

// regex_match needs the whole line to fit, with six decimals on each number. A rectangle line with
// other text joined to it is therefore not counted and ends up among the other lines.
bool is_rectangle_line(const std::string& line)
{
    static const std::regex pattern(
        R"(rectangle temp: max=-?[0-9]+\.[0-9]{6}, min=-?[0-9]+\.[0-9]{6}, avr=-?[0-9]+\.[0-9]{6})");
    return std::regex_match(line, pattern);
}

// The time limit of five minutes is longer than the host's own two, so a capture that hangs comes
// back as exit code 4 and not as a timeout. Each run gets a temporary directory to work in.
child_result_t run_host(const char* scenario)
{
    child_options_t options;
    options.unset_env = camera_env;
    options.cwd = make_temp_dir("quillet-mf-capture");
    options.timeout_ms = 300000;
    return run_child({MF_CAPTURE_HOST, scenario}, options);
}

// Index 1 is the thermal camera, listed after the webcam. The four sizes are its YUY2 types; MJPG
// and NV12 give no line, and 256x384 appears once because the host takes the 50 frames a second
// type out of the list.
const std::vector<std::string> head = {"name=USB Camera",
                                       "cur_index=1",
                                       "width: 256,height: 192",
                                       "width: 256,height: 196",
                                       "width: 256,height: 384",
                                       "width: 256,height: 392",
                                       "fps=25"};

// The lines after the head: rectangle lines, and the others in their order.
std::vector<std::string> others_after_head(const std::vector<std::string>& lines,
                                           size_t* rectangles)
{
    std::vector<std::string> want = version_lines;
    want.insert(want.end(), head.begin(), head.end());
    // EXPECT and not ASSERT, since gtest's fatal checks cannot be used in a function that returns
    // a value. The loop below therefore tests both sizes itself when the output is too short.
    EXPECT_GT(lines.size(), want.size()) << joined(lines);
    for (size_t i = 0; i < want.size() && i < lines.size(); ++i) {
        EXPECT_EQ(want[i], lines[i]) << "line " << i << "\n" << joined(lines);
    }
    // Rectangle lines are only counted, as their number and place among the lines of the other
    // threads may vary. What is left keeps its order, which the tests then check.
    std::vector<std::string> others;
    *rectangles = 0;
    for (size_t i = want.size(); i < lines.size(); ++i) {
        if (is_rectangle_line(lines[i])) {
            ++*rectangles;
        } else {
            others.push_back(lines[i]);
        }
    }
    return others;
}

TEST(MfCapture, WholeCaptureThroughTheFakeReader)
{
    child_result_t child = run_host("whole");
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(0, child.exit_code) << child.err;
    std::vector<std::string> lines = split_lines(child.out);
    size_t rectangles = 0;
    std::vector<std::string> others = others_after_head(lines, &rectangles);
    EXPECT_TRUE(rectangles == 100 || rectangles == 101) << rectangles << "\n" << child.out;
    ASSERT_EQ(5u, others.size()) << child.out;
    EXPECT_EQ("EXIT", others.back());
    // Gives the position of a line, or 5, the size of the list, when it is absent. A missing
    // display or temperature line thus fails the comparisons below, as 5 is less than no position.
    auto at = [&](const char* line) {
        return std::find(others.begin(), others.end(), line) - others.begin();
    };
    EXPECT_LT(at("display thread exit!!"), at("stream thread exit!!"));
    EXPECT_LT(at("temperature thread exit!!"), at("stream thread exit!!"));
    // Position 4 is EXIT, the last of five lines, so this says both that the line is there and
    // that it comes earlier.
    EXPECT_LT(at("cmd thread exit!!"), 4);
}

TEST(MfCapture, AnUnpluggedCameraEndsCaptureByItsFailedFetches)
{
    child_result_t child = run_host("unplugged");
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(0, child.exit_code) << child.err;
    std::vector<std::string> lines = split_lines(child.out);
    size_t rectangles = 0;
    std::vector<std::string> others = others_after_head(lines, &rectangles);
    // The script holds 40 frames before the failure, against the 100 or so rectangle lines of a
    // whole run, so only one or two are due.
    EXPECT_GE(rectangles, 1u);
    EXPECT_LE(rectangles, 2u);
    EXPECT_NE(others.end(), std::find(others.begin(), others.end(), "uvc_frame_get failed"))
        << child.out;
    ASSERT_FALSE(others.empty());
    // the failure line ends in a space, which starts whichever line comes next
    EXPECT_TRUE(others.back() == "EXIT" || others.back() == " EXIT") << child.out;
    EXPECT_NE(std::string::npos, child.err.find("the camera was unplugged")) << child.err;
}

TEST(MfCapture, ThePrivacySettingFailsTheStreamStartWithALineNamingIt)
{
    child_result_t child = run_host("denied");
    ASSERT_FALSE(child.timed_out);
    // Exit code 0 says less here than in the other scenarios: for a denied stream the host does
    // not look at the objects still alive, only at capture having finished.
    EXPECT_EQ(0, child.exit_code) << child.err;
    std::vector<std::string> lines = split_lines(child.out);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "uvc_camera_stream_start:-7"))
        << child.out;
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "ir camera stream on failed!"))
        << child.out;
    EXPECT_NE(std::string::npos, child.err.find("Privacy & security > Camera")) << child.err;
}

// Windows' own Media Foundation through quillet.dll, as a host loads it: under wine it lists
// no camera, so capture says so and ends.
TEST(MfCapture, WithoutACameraCaptureSaysSoAndEnds)
{
    child_options_t options;
    options.unset_env = camera_env;
    options.cwd = make_temp_dir("quillet-mf-real");
    options.no_stdin = true;
    options.timeout_ms = 120000;
    child_result_t child = run_child({DLL_HOST, QUILLET_DLL, "1"}, options);
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(0, child.exit_code) << child.err;
    // The whole output is compared, up to the empty last element, so a single extra line would
    // fail the test too.
    std::vector<std::string> want = version_lines;
    want.insert(want.end(), {"can not get this device!", "ir camera open failed!", ""});
    EXPECT_EQ(want, split_lines(child.out)) << child.out << child.err;
}

// A host that sets its settings with SetEnvironmentVariableA before Init, as .NET or LabVIEW
// do, gets what it asked for: here the simulated camera, which the process was not started
// with.
TEST(MfCapture, SettingsAHostSetsInItsOwnProcessAreHonoured)
{
    child_options_t options;
    options.unset_env = camera_env;
    options.cwd = make_temp_dir("quillet-mf-host-env");
    options.no_stdin = true;
    options.timeout_ms = 300000;
    // The three settings are removed from the inherited environment above and reach the child as
    // arguments, so the expected lines can only appear if the library sees what the host set after
    // it was started.
    child_result_t child = run_child({DLL_HOST, QUILLET_DLL, "1", "QUILLET_CAMERA=sim-fast",
                                      "QUILLET_SIM_MODES=256x192@25,256x192@50,256x384@25",
                                      "QUILLET_SIM_SCENE=pattern"},
                                     options);
    ASSERT_FALSE(child.timed_out);
    EXPECT_EQ(0, child.exit_code) << child.err;
    std::vector<std::string> lines = split_lines(child.out);
    std::vector<std::string> want = version_lines;
    // Three modes give three size lines. 256x192 is there twice because it is offered at 25 and at
    // 50 frames a second and the line does not show the rate.
    want.insert(want.end(), {"name=Thermal Camera 256x192", "cur_index=0", "width: 256,height: 192",
                             "width: 256,height: 192", "width: 256,height: 384", "fps=25"});
    // Has to stop the test when the output is short: the range built below would otherwise run
    // past the end of lines.
    ASSERT_GT(lines.size(), want.size()) << child.out;
    EXPECT_EQ(want, std::vector<std::string>(lines.begin(), lines.begin() + want.size()))
        << child.out;
    EXPECT_EQ("EXIT", lines.back()) << child.out;
}

} // namespace
