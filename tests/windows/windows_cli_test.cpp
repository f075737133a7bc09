// quillet.exe on Windows: a capture through quillet.dll that writes pictures a PNG reader
// (OpenCV's) decodes, with the DLL named on the command line or found from the program.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <windows.h>

#include "support/child_process.h"
#include "windows_support.h"

namespace {

struct cli_run_t {
    child_result_t child;
    std::string out; // the folder the pictures go to
};

cli_run_t run_capture(bool name_the_library)
{
    cli_run_t run;
    std::string dir = make_temp_dir("quillet-windows-cli");
    std::string work = dir + "\\work";
    EXPECT_TRUE(CreateDirectoryW(widen(work).c_str(), nullptr));
    run.out = dir + "\\out";
    // --verbose: the library's lines, its banner first, on standard output
    std::vector<std::string> args = {QUILLET_EXE, "capture", "--camera", "sim",   "--seconds",
                                     "1",         "--every", "250",      "--out", run.out,
                                     "--verbose"};
    if (name_the_library) {
        args.push_back("--library");
        args.push_back(QUILLET_DLL);
    }
    child_options_t options;
    options.unset_env = {"QUILLET_LIBRARY",   "QUILLET_SIM_SCENE",  "QUILLET_SIM_DEVICES",
                         "QUILLET_SIM_MODES", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"};
    options.cwd = work;
    options.timeout_ms = 300000;
    run.child = run_child(args, options);
    return run;
}

std::string describe(const cli_run_t& run)
{
    return "exit " + std::to_string(run.child.exit_code) + "\nstdout:\n" + run.child.out +
           "\nstderr:\n" + run.child.err;
}

TEST(WindowsCli, CaptureWritesPicturesAndRawFramesThatDecode)
{
    cli_run_t run = run_capture(true);
    ASSERT_FALSE(run.child.timed_out) << describe(run);
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    std::vector<std::string> lines = split_lines(run.child.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("quillet 0.4.0", lines[0]);

    cv::Mat picture = cv::imread(run.out + "\\frame-0001.png", cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(picture.empty()) << describe(run);
    // the sensor's own orientation, as the temperatures
    EXPECT_EQ(192, picture.rows);
    EXPECT_EQ(256, picture.cols);
    EXPECT_EQ(CV_8UC3, picture.type());

    cv::Mat raw = cv::imread(run.out + "\\frame-0001-raw.png", cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(raw.empty()) << describe(run);
    EXPECT_EQ(192, raw.rows);
    EXPECT_EQ(256, raw.cols);
    ASSERT_EQ(CV_16UC1, raw.type());
    double low = 0, high = 0;
    cv::minMaxLoc(raw, &low, &high);
    // a room: between freezing and boiling, and not flat
    EXPECT_GT(low / 16 - 273.15, -30.0);
    EXPECT_LT(high / 16 - 273.15, 150.0);
    EXPECT_GT(high, low);
}

TEST(WindowsCli, CaptureFindsTheDllOfItsBuildTreeUnasked)
{
    cli_run_t run = run_capture(false);
    ASSERT_FALSE(run.child.timed_out) << describe(run);
    ASSERT_EQ(0, run.child.exit_code) << describe(run);
    EXPECT_FALSE(cv::imread(run.out + "\\frame-0001.png").empty()) << describe(run);
}

// The real cameras through Windows' own Media Foundation: under wine there are none, and the
// listing says so plainly.
TEST(WindowsCli, DevicesWithoutACameraSaysNoneIsFound)
{
    child_options_t options;
    options.unset_env = {"QUILLET_CAMERA", "QUILLET_SIM_TRACE"};
    options.timeout_ms = 120000;
    cli_run_t run;
    run.child = run_child({QUILLET_EXE, "devices", "--camera", "auto"}, options);
    ASSERT_FALSE(run.child.timed_out) << describe(run);
    EXPECT_EQ(1, run.child.exit_code) << describe(run);
    EXPECT_EQ((std::vector<std::string>{"0 devices", "no camera found",
                                        "capture opens: nothing (no device 0bda:3901)"}),
              split_lines(run.child.out))
        << describe(run);
}

} // namespace
