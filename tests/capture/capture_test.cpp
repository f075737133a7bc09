// Whole captures on the simulated camera, each in a child process, compared line by line with
// the transcript the system must print.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// Expected at the top of each transcript compared here. There being five of them puts the name
// line at index 5 and cur_index at index 6, which the test with two equal devices relies on.
const std::vector<std::string> version_lines = {"quillet 0.4.0", "libirprocess 1.0.0",
                                                "libirparse 1.0.0", "libirtemp 1.0.0",
                                                "libiruvc 1.0.0"};
const char* const default_modes = "256x192@25,256x192@50,256x384@25";
// One line for each entry of default_modes, in the same order; the rate after the @ is not
// printed. The two must be changed together.
const std::vector<std::string> default_mode_lines = {"width: 256,height: 192", "width: 256,height: 192",
                                                     "width: 256,height: 384"};

// What one run leaves behind for a test to examine, gathered after the child has ended.
struct capture_run_t {
    child_result_t child;
    std::vector<std::string> lines;
    std::string dir;    // holds the version file; the child runs in dir/work
    std::string trace;  // the camera library's trace
};

// Runs CAPTURE_HOST in a fresh directory with fast simulated camera settings, then collects its
// output lines and trace. Entries in env replace the defaults, so a test names just what differs;
// mode and extra_args become the host's arguments.
capture_run_t run_capture(std::map<std::string, std::string> env, const std::string& mode = "run",
                          const std::string& stdin_text = "", std::vector<std::string> extra_args = {})
{
    capture_run_t run;
    run.dir = make_temp_dir("quillet-capture");
    // The child works one level below run.dir because the version file is expected in the parent
    // of its working directory.
    std::string work = run.dir + "/work";
    EXPECT_EQ(0, system(("mkdir -p '" + work + "'").c_str()));
    child_options_t options;
    options.env = {{"QUILLET_CAMERA", "sim-fast"}, {"QUILLET_SIM_MODES", default_modes},
                   {"QUILLET_SIM_TRACE", run.dir + "/trace.txt"}};
    for (const auto& kv : env) {
        options.env[kv.first] = kv.second;
    }
    // Keeps scene, device and fault settings in the developer's own environment from leaking into
    // a run that expects the defaults.
    options.unset_env = {"QUILLET_SIM_SCENE", "QUILLET_SIM_DEVICES", "QUILLET_SIM_FAULTS"};
    // A variable the test sets itself is taken off the list, so that it is not both set and unset.
    // With QUILLET_SIM_FAULTS in env, only the scene and device names stay on it.
    for (const auto& kv : env) {
        options.unset_env.erase(std::remove(options.unset_env.begin(), options.unset_env.end(), kv.first),
                                options.unset_env.end());
    }
    options.stdin_text = stdin_text;
    options.cwd = work;
    options.timeout_ms = 300000;
    std::vector<std::string> argv = {CAPTURE_HOST, mode};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    run.child = run_child(argv, options);
    run.lines = split_lines(run.child.out);
    // Read after run_child has returned, when the trace is complete. If there is no file, the
    // trace is simply an empty string.
    std::ifstream trace(run.dir + "/trace.txt");
    std::stringstream text;
    text << trace.rdbuf();
    run.trace = text.str();
    return run;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Compares line by line; an expected line that ends in '*' matches any line with that prefix.
void expect_transcript(const std::vector<std::string>& expected, const std::vector<std::string>& got,
                       const std::string& context)
{
    SCOPED_TRACE(context);
    // The whole transcript is joined up front so that a failed comparison can show it in full.
    std::string all;
    for (const auto& l : got) {
        all += l + "\n";
    }
    // Guards the indexing below. A fatal assertion leaves only this helper, not the test that
    // called it, so the caller carries on.
    ASSERT_EQ(expected.size(), got.size()) << "transcript:\n" << all;
    for (size_t i = 0; i < expected.size(); i++) {
        const std::string& e = expected[i];
        // "name=*" compares the first five characters. A shorter line counts as a mismatch and
        // does not throw, since compare clamps the length. The empty check protects back().
        if (!e.empty() && e.back() == '*') {
            EXPECT_EQ(0u, got[i].compare(0, e.size() - 1, e, 0, e.size() - 1)) << "line " << i << ": " << got[i];
        } else {
            EXPECT_EQ(e, got[i]) << "line " << i << "\ntranscript:\n" << all;
        }
    }
}

// The prefix must start the line, but it is not bounded by a word end, so a longer name beginning
// with it would be counted too.
size_t count_lines_with_prefix(const std::string& text, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& line : split_lines(text)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            n++;
        }
    }
    return n;
}

bool is_rectangle_line(const std::string& line)
{
    // Built once, as this runs for each line of long transcripts. The six decimals are what %f
    // prints by default, and regex_match demands the whole line, so a leading blank or a "nan"
    // makes it fail.
    static const std::regex pattern(
        R"(rectangle temp: max=-?[0-9]+\.[0-9]{6}, min=-?[0-9]+\.[0-9]{6}, avr=-?[0-9]+\.[0-9]{6})");
    return std::regex_match(line, pattern);
}

// Checks the part of a transcript after "fps=..": rectangle lines, then the exit lines of the
// four threads (the consumers before the acquisition thread; the console anywhere among them),
// then "EXIT". Returns the number of rectangle lines.
size_t expect_running_tail(const std::vector<std::string>& tail, const std::string& stream_exit)
{
    size_t rectangles = 0;
    std::vector<std::string> others;
    for (const auto& line : tail) {
        // Rectangle lines can fall anywhere among the exit lines, as different threads print them.
        // They are counted and set aside so that the order of the rest can be checked.
        if (is_rectangle_line(line)) {
            rectangles++;
            float max = 0, min = 0, avr = 0;
            EXPECT_EQ(3, std::sscanf(line.c_str(), "rectangle temp: max=%f, min=%f, avr=%f", &max, &min, &avr));
            // Holds for any scene: the average must lie between the extremes, both ends included.
            EXPECT_LE(min, avr);
            EXPECT_LE(avr, max);
        } else {
            others.push_back(line);
        }
    }
    EXPECT_FALSE(others.empty());
    // EXPECT does not stop the function, and back() on an empty vector would be undefined.
    if (others.empty()) {
        return rectangles;
    }
    EXPECT_EQ("EXIT", others.back());
    others.pop_back();
    // Gives a line's position, or the size of others when it is absent. The comparisons with n
    // below are therefore tests that the line is present.
    auto at = [&](const std::string& l) { return std::find(others.begin(), others.end(), l) - others.begin(); };
    long n = static_cast<long>(others.size());
    long display = at("display thread exit!!");
    long temperature = at("temperature thread exit!!");
    long stream = at(stream_exit);
    long cmd = at("cmd thread exit!!");
    // Four lines after "EXIT" is removed, with all four positions below n, means one exit line for
    // each thread and nothing else.
    EXPECT_EQ(4, n);
    EXPECT_LT(display, n);
    EXPECT_LT(temperature, n);
    EXPECT_LT(cmd, n);
    EXPECT_LT(stream, n);
    // The acquisition thread must report its exit after both consumers. The console has no place
    // in this order, as it may end at any point.
    EXPECT_GT(stream, display);
    EXPECT_GT(stream, temperature);
    return rectangles;
}

std::vector<std::string> after_fps(const std::vector<std::string>& lines)
{
    auto it = std::find(lines.begin(), lines.end(), "fps=25");
    // A non-fatal check, because the ASSERT macros can only be used in functions that return void.
    // The empty result then makes the caller's own checks fail as well.
    EXPECT_NE(it, lines.end());
    if (it == lines.end()) {
        return {};
    }
    return std::vector<std::string>(it + 1, lines.end());
}

TEST(Capture, WholeCaptureOnTheSimulatedCamera)
{
    // No overrides: this is the plain run whose full frame budget the other tests compare with.
    capture_run_t run = run_capture({});
    ASSERT_FALSE(run.child.timed_out);
    EXPECT_EQ(0, run.child.exit_code) << run.child.err;
    std::vector<std::string> head = concat(version_lines, {"name=*", "cur_index=0"});
    head = concat(head, default_mode_lines);
    head.push_back("fps=25");
    // Makes sure the slice on the next line stays within the transcript.
    ASSERT_GT(run.lines.size(), head.size());
    expect_transcript(head, std::vector<std::string>(run.lines.begin(), run.lines.begin() + head.size()), "head");
    size_t rectangles = expect_running_tail(after_fps(run.lines), "stream thread exit!!");
    // 2500 frames, measured on the 1st and every 25th; the last pass after the stop may add one.
    EXPECT_TRUE(rectangles == 100 || rectangles == 101) << rectangles;
    // One fetch in the trace for each frame of the budget, which shows that the capture ended by
    // running out of frames and not early.
    EXPECT_EQ(2500u, count_lines_with_prefix(run.trace, "uvc_frame_get"));

    // Opened as binary so that the line ends are compared byte for byte.
    std::ifstream file(run.dir + "/libs_version.txt", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ("quillet 0.4.0\nlibirprocess 1.0.0\nlibirparse 1.0.0\nlibirtemp 1.0.0\nlibiruvc 1.0.0\n",
              content.str());
}

// One way for the start to fail: the simulator settings that cause it and the lines expected after
// the version lines.
struct fault_case_t {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> after_versions;
};

// Each case breaks a later or different step of the start, and the lines printed before the
// failure show how far it got. For example, a failed open has already printed the device name and
// index, while a failed list has printed neither.
TEST(Capture, EveryFailureToStartEndsWithItsLines)
{
    const std::vector<std::string> opened = {"name=*", "cur_index=0"};
    // The final empty string is a real line of the transcript. It has no wildcard, so it must
    // match an empty line exactly.
    const std::vector<fault_case_t> cases = {
        {"init", {{"QUILLET_SIM_FAULTS", "init=-7"}}, {"uvc_camera_init:-7", "ir camera open failed!", ""}},
        {"list", {{"QUILLET_SIM_FAULTS", "list=-9"}}, {"uvc_camera_list:-9", "ir camera open failed!", ""}},
        {"info_get",
         {{"QUILLET_SIM_FAULTS", "info_get=-11"}},
         concat(opened, {"uvc_camera_info_get:-11", "ir camera open failed!", ""})},
        {"open",
         {{"QUILLET_SIM_FAULTS", "open=-12"}},
         concat(opened, {"uvc_camera_open:-12", "ir camera open failed!", ""})},
        {"stream_start",
         {{"QUILLET_SIM_FAULTS", "stream_start=-13"}},
         concat(concat(opened, default_mode_lines), {"uvc_camera_stream_start:-13", "ir camera stream on failed!", ""})},
        {"no matching device",
         {{"QUILLET_SIM_DEVICES", "1234:5678"}},
         {"can not get this device!", "ir camera open failed!", ""}},
        {"fewer than three modes",
         {{"QUILLET_SIM_MODES", "256x384@25,256x192@25"}},
         concat(opened, {"width: 256,height: 384", "width: 256,height: 192",
                         "stream mode 3 not reported: the device lists 2 mode(s)", "ir camera open failed!", ""})},
        {"bad scene setting", {{"QUILLET_SIM_SCENE", "bogus"}}, {"uvc_camera_init:-2", "ir camera open failed!", ""}},
    };
    for (const auto& c : cases) {
        capture_run_t run = run_capture(c.env);
        EXPECT_FALSE(run.child.timed_out) << c.name;
        // The host reports success even here: for it a capture that could not start has still
        // finished, and no check of its own failed.
        EXPECT_EQ(0, run.child.exit_code) << c.name << "\n" << run.child.err;
        expect_transcript(concat(version_lines, c.after_versions), run.lines, c.name);
        // No frame may be fetched when the start has failed.
        EXPECT_EQ(0u, count_lines_with_prefix(run.trace, "uvc_frame_get")) << c.name;
    }
}

TEST(Capture, BadSettingIsNamedOnStandardError)
{
    // The transcript shows just an error code for this case, so the name and the value of the bad
    // setting are looked for on standard error.
    capture_run_t run = run_capture({{"QUILLET_SIM_SCENE", "bogus"}});
    EXPECT_NE(std::string::npos, run.child.err.find("QUILLET_SIM_SCENE")) << run.child.err;
    EXPECT_NE(std::string::npos, run.child.err.find("bogus")) << run.child.err;
}

TEST(Capture, FirstOfTwoDevicesWithTheSameIdsIsOpened)
{
    // Indexes count from 0 over the whole device list: the unrelated device is 0 and the two equal
    // ones are 1 and 2, so 1 is the answer. The stream fault ends the run soon after the device is
    // chosen.
    capture_run_t run = run_capture({{"QUILLET_SIM_DEVICES", "1234:0001,0bda:3901,0bda:3901"},
                                     {"QUILLET_SIM_FAULTS", "stream_start=-1"}});
    ASSERT_GT(run.lines.size(), 6u);
    EXPECT_EQ("cur_index=1", run.lines[6]);
}

TEST(Capture, ThreeFailedFetchesInARowEndTheStream)
{
    // Each letter of the script answers one fetch, f for a failure and s for a success.
    capture_run_t run = run_capture({{"QUILLET_SIM_FAULTS", "frame_get=fff"}});
    ASSERT_FALSE(run.child.timed_out);
    EXPECT_EQ(0, run.child.exit_code);
    // The tail is examined by hand here, because the blank described below would spoil the exact
    // line matches of expect_running_tail.
    std::vector<std::string> tail = after_fps(run.lines);
    // The first and second failures are still handed on as frames; the first is measured.
    EXPECT_EQ(1, std::count_if(tail.begin(), tail.end(), is_rectangle_line));
    auto failed = std::find(tail.begin(), tail.end(), "uvc_frame_get failed");
    ASSERT_NE(failed, tail.end());
    // The failure line ends in a blank after its line end: the next line begins with it.
    ASSERT_NE(failed + 1, tail.end());
    EXPECT_EQ(' ', (*(failed + 1))[0]);
    // "EXIT" carries the blank when it is the very next line after the failure line.
    EXPECT_TRUE(tail.back() == "EXIT" || tail.back() == " EXIT");
    // The third failure must be the last fetch; a fourth would mean that the stream went on.
    EXPECT_EQ(3u, count_lines_with_prefix(run.trace, "uvc_frame_get"));
}

TEST(Capture, FailuresNotInARowAndAFailedCloseStillRunTheWholeBudget)
{
    // In ffsff the success in the middle resets the run of failures, so it never reaches three.
    // The second case fails only in closing, after all the frames have been fetched.
    for (const char* faults : {"frame_get=ffsff", "stream_close=-5"}) {
        capture_run_t run = run_capture({{"QUILLET_SIM_FAULTS", faults}});
        SCOPED_TRACE(faults);
        ASSERT_FALSE(run.child.timed_out);
        EXPECT_EQ(0, run.child.exit_code);
        size_t rectangles = expect_running_tail(after_fps(run.lines), "stream thread exit!!");
        EXPECT_TRUE(rectangles == 100 || rectangles == 101) << rectangles;
        EXPECT_EQ(2500u, count_lines_with_prefix(run.trace, "uvc_frame_get"));
    }
}

TEST(Capture, SecondInitStartsNothing)
{
    capture_run_t run = run_capture({}, "init-twice");
    EXPECT_EQ(0, run.child.exit_code) << run.child.err;
    // A second capture would repeat the first version line and the "EXIT" line, and add to the
    // number of fetches.
    EXPECT_EQ(1, std::count(run.lines.begin(), run.lines.end(), "quillet 0.4.0"));
    EXPECT_EQ(1, std::count(run.lines.begin(), run.lines.end(), "EXIT"));
    EXPECT_EQ(2500u, count_lines_with_prefix(run.trace, "uvc_frame_get"));
}

TEST(Capture, NoStandardInputAtAllDoesNotKeepCaptureFromEnding)
{
    // Sets up the child directly, since run_capture offers no way to leave out standard input. It
    // unsets the trace as well, because nothing here reads one.
    capture_run_t run;
    run.dir = make_temp_dir("quillet-capture");
    child_options_t options;
    options.env = {{"QUILLET_CAMERA", "sim-fast"}, {"QUILLET_SIM_MODES", default_modes}};
    options.unset_env = {"QUILLET_SIM_TRACE", "QUILLET_SIM_FAULTS", "QUILLET_SIM_DEVICES", "QUILLET_SIM_SCENE"};
    options.no_stdin = true;
    options.cwd = run.dir;
    child_result_t child = run_child({CAPTURE_HOST, "run"}, options);
    EXPECT_FALSE(child.timed_out);
    EXPECT_EQ(0, child.exit_code) << child.err;
    std::vector<std::string> lines = split_lines(child.out);
    ASSERT_FALSE(lines.empty());
    // Reaching "EXIT" shows that the console did not hold up the end of the capture.
    EXPECT_EQ("EXIT", lines.back());
}

// The console: commands read while capture streams. The camera is paced and fails for good
// after two seconds of frames, so the input is read while it streams in every build, however
// slow (the sanitizers), and the capture ends soon after.
TEST(Capture, ConsoleCommandsArePerformedInOrder)
{
    // The fifty successes are the two seconds of frames, and fff then ends the stream. The input
    // mixes several numbers on a line, an empty line, leading blanks, numbers that are no command,
    // a word, and a number with a letter attached.
    capture_run_t run = run_capture({{"QUILLET_CAMERA", "sim"},
                                     {"QUILLET_SIM_FAULTS", "frame_get=" + std::string(50, 's') + "fff"}},
                                    "run", "1 2\n3\n\n   4 6 8 0 5 7 9\n10 -1 2147483647 abc\n3x\n");
    ASSERT_FALSE(run.child.timed_out);
    EXPECT_EQ(0, run.child.exit_code) << run.child.err;
    std::vector<std::string> printed;
    // Taken by value because the leading blank is removed from the copy.
    for (std::string line : run.lines) {
        if (!line.empty() && line[0] == ' ') {
            line.erase(0, 1);  // the blank that the failure line leaves after its line end
        }
        // The acquisition thread's own lines may come before or among the commands.
        if (!is_rectangle_line(line) && line.find("exit!!") == std::string::npos &&
            line != "uvc_frame_get failed" && line != "fps=25") {
            printed.push_back(line);
        }
    }
    // The console starts after the stream: its lines follow the listed modes.
    auto modes_end = std::find(printed.begin(), printed.end(), default_mode_lines.back());
    ASSERT_NE(modes_end, printed.end());
    std::vector<std::string> commands(modes_end + 1, printed.end());
    // Six single lines, one for command 0, three for command 5, then 7, 9, the repeated 3 and
    // "EXIT" make 14. So 10, -1, 2147483647 and abc must print nothing.
    ASSERT_EQ(14u, commands.size());
    // The answers to 1, 2, 3, 4, 6 and 8, in the order they were typed.
    const std::vector<std::string> expected = {"shutter", "shutter background", "zoom_center_up",
                                               "zoom_center_down", "tpd_show_point_temp", "tpd_show_rect_temp"};
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(expected[i], commands[i]);
    }
    // The values depend on the device, so only the shape is checked: eight hex numbers, each
    // followed by a blank.
    EXPECT_TRUE(std::regex_match(commands[6], std::regex("get_ir_sensor_flag:(0x[0-9a-f]+ ){8}"))) << commands[6];
    EXPECT_TRUE(std::regex_match(commands[7], std::regex("gamma_param_get en:([0-9a-f]+,){5}0"))) << commands[7];
    EXPECT_TRUE(std::regex_match(commands[8], std::regex("gamma_param_get en:[0-9a-f]+"))) << commands[8];
    EXPECT_TRUE(std::regex_match(commands[9], std::regex("gamma_param_get brightness:[0-9a-f]+"))) << commands[9];
    EXPECT_EQ("tpd_hide_point_temp", commands[10]);
    EXPECT_EQ("tpd_hide_rect_temp", commands[11]);
    EXPECT_EQ("zoom_center_up", commands[12]);  // "3x": the number, then the rest skipped
    EXPECT_EQ("EXIT", commands[13]);

    // The device commands in the camera library's trace, in order, with their arguments.
    std::vector<std::string> calls;
    // Keeps only the device commands. Other calls in the trace, such as the frame fetches, come
    // from the stream and fall between them at no fixed place.
    const std::vector<std::string> names = {"get_device_info", "shutter_sta_set", "shutter_manual_switch",
                                            "ooc_b_update", "zoom_center_up", "zoom_center_down",
                                            "gamma_param_get", "tpd_show_point_temp", "tpd_hide_point_temp",
                                            "tpd_show_rect_temp", "tpd_hide_rect_temp"};
    for (const auto& line : split_lines(run.trace)) {
        // The call's name is the text before the first blank; a line without one is taken whole.
        std::string first = line.substr(0, line.find(' '));
        if (std::find(names.begin(), names.end(), first) != names.end()) {
            calls.push_back(first);
        }
    }
    // Command 5 prints three lines but makes a single gamma_param_get call, so this list and the
    // printed one differ in length.
    const std::vector<std::string> expected_calls = {
        "shutter_sta_set", "ooc_b_update",                                           // 1
        "shutter_sta_set", "shutter_manual_switch", "ooc_b_update", "shutter_sta_set",  // 2
        "zoom_center_up", "zoom_center_down", "tpd_show_point_temp", "tpd_show_rect_temp",
        "get_device_info", "gamma_param_get", "tpd_hide_point_temp", "tpd_hide_rect_temp",
        "zoom_center_up"};
    EXPECT_EQ(expected_calls, calls);
    // Both the plain 3 and the 3 from "3x" must send the same arguments.
    EXPECT_EQ(2u, count_lines_with_prefix(run.trace, "zoom_center_up 0 4"));
}

TEST(Capture, HostThreadsCallingExpDataThroughoutSeeOnlyWholeFrames)
{
    // The pattern scene gives every frame contents that the host can verify, so it can tell a torn
    // frame from a whole one. The trace goes to /dev/null, as this test does not look at it.
    capture_run_t run = run_capture({{"QUILLET_SIM_SCENE", "pattern"}, {"QUILLET_SIM_TRACE", "/dev/null"}}, "stress",
                                    "", {"4"});
    ASSERT_FALSE(run.child.timed_out);
    // Carries the real verdict: the host returns 3 when any of its threads saw a bad frame, or
    // when no frame was exported at all.
    EXPECT_EQ(0, run.child.exit_code) << run.child.err;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ("EXIT", run.lines.back());
}

#ifdef CAPTURE_FAKE_V4L2_HOST
// A real camera's capture, through the V4L2 backend and a fake uvcvideo driver with a webcam
// listed before the thermal camera: the same transcript as on the simulated camera.
TEST(Capture, WholeCaptureThroughTheV4l2Camera)
{
    std::string root = make_temp_dir("quillet-sysfs");
    child_options_t options;
    // Removes the simulator's settings and any camera choice inherited from the environment; the
    // host selects its camera itself.
    options.unset_env = {"QUILLET_CAMERA", "QUILLET_SIM_TRACE", "QUILLET_SIM_FAULTS", "QUILLET_SIM_MODES",
                         "QUILLET_SIM_DEVICES", "QUILLET_SIM_SCENE"};
    options.cwd = root;
    options.timeout_ms = 300000;
    child_result_t child = run_child({CAPTURE_FAKE_V4L2_HOST, root}, options);
    ASSERT_FALSE(child.timed_out);
    // The host returns 0 only if the fake driver also has no open device and no mapping left at
    // the end.
    EXPECT_EQ(0, child.exit_code) << child.err;
    std::vector<std::string> lines = split_lines(child.out);
    // The webcam takes index 0, so the thermal camera must be opened as 1. This camera lists four
    // modes where the simulated one lists three.
    std::vector<std::string> head = concat(version_lines, {"name=Thermal Camera: Thermal Camera", "cur_index=1",
                                                            "width: 256,height: 192", "width: 256,height: 196",
                                                            "width: 256,height: 384", "width: 256,height: 392",
                                                            "fps=25"});
    ASSERT_GT(lines.size(), head.size());
    expect_transcript(head, std::vector<std::string>(lines.begin(), lines.begin() + head.size()), "head");
    size_t rectangles = expect_running_tail(after_fps(lines), "stream thread exit!!");
    EXPECT_TRUE(rectangles == 100 || rectangles == 101) << rectangles;
}
#endif

}  // namespace
