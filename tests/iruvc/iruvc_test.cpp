// libiruvc through its public functions, with the simulated camera behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "iruvc_fixture.h"
#include "sim/sim_camera.h"
#include "sim/sim_scene.h"
#include "support/child_process.h"

namespace {

// A file that cannot be opened gives an empty list, so a trace that was never written fails the
// comparison in the test instead of stopping it here.
std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// ---- Devices and modes ---------------------------------------------------------------------

TEST_F(IruvcTest, ListsEveryDeviceWithItsOwnNameAndLeavesTheRestZero)
{
    // The ids are hexadecimal, vendor before product, and the listing has to keep the order of the
    // setting. The middle entry is the camera's own kind, so its name can be checked exactly.
    set_setting("QUILLET_SIM_DEVICES", "0bda:5840,0bda:3901,1234:abcd");
    ASSERT_EQ(uvc_camera_init(), 0);
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    ASSERT_EQ(uvc_camera_list(devs), 3);
    EXPECT_EQ(devs[0].vid, 0x0bda);
    EXPECT_EQ(devs[0].pid, 0x5840);
    EXPECT_EQ(devs[1].vid, 0x0bda);
    EXPECT_EQ(devs[1].pid, 0x3901);
    EXPECT_EQ(devs[2].vid, 0x1234);
    EXPECT_EQ(devs[2].pid, 0xabcd);
    std::set<std::string> names;
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(devs[i].name, nullptr);
        names.insert(devs[i].name);
    }
    // A set drops duplicates, so three entries mean that no two devices share a name.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_STREQ(devs[1].name, "Thermal Camera 256x192");
    const dev_cfg_t zero{};
    // The array was zeroed before the call, so a byte written past the third entry shows up here.
    for (int i = 3; i < IRUVC_MAX_DEVICES; i++) {
        EXPECT_EQ(std::memcmp(&devs[i], &zero, sizeof zero), 0) << i;
    }
    // The names outlive the list call: they are the library's until release.
    dev_cfg_t again[IRUVC_MAX_DEVICES] = {};
    ASSERT_EQ(uvc_camera_list(again), 3);
    EXPECT_STREQ(devs[2].name, again[2].name);
}

TEST_F(IruvcTest, ListsNoDeviceWhenNoneIsAttached)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the C runtime removes a variable set to an empty value";
#endif
    set_setting("QUILLET_SIM_DEVICES", "");
    ASSERT_EQ(uvc_camera_init(), 0);
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    EXPECT_EQ(uvc_camera_list(devs), 0);
    EXPECT_EQ(devs[0].name, nullptr);
    // A device the caller made up, not one taken from a listing: with nothing attached, both the
    // mode query and the open have to look it up and refuse it.
    dev_cfg_t stranger{0x3901, 0x0bda, nullptr};
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    EXPECT_EQ(uvc_camera_info_get(stranger, modes), IRUVC_ERR_NO_DEVICE);
    EXPECT_EQ(uvc_camera_open(stranger), IRUVC_ERR_NO_DEVICE);
}

TEST_F(IruvcTest, ReportsTheModesOfTheSetting)
{
    // Each entry is width x height @ frames a second. The modes must come back in this order,
    // because callers choose one by its index.
    set_setting("QUILLET_SIM_MODES", "640x480@9,256x384@25,3x5@1");
    ASSERT_EQ(uvc_camera_init(), 0);
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    ASSERT_EQ(uvc_camera_list(devs), 1);
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    ASSERT_EQ(uvc_camera_info_get(devs[0], modes), 3);
    EXPECT_EQ(modes[0].width, 640u);
    EXPECT_EQ(modes[0].height, 480u);
    EXPECT_EQ(modes[0].fps[0], 9);
    // One rate was given, so the next slot of the rate list stays 0.
    EXPECT_EQ(modes[0].fps[1], 0);
    EXPECT_EQ(modes[2].width, 3u);
    EXPECT_EQ(modes[2].height, 5u);
    EXPECT_EQ(modes[2].fps[0], 1);
    // The tag is part of what a stream start passes to name its mode, so two modes must not share
    // one.
    std::set<uint64_t> tags = {modes[0].stream_tag, modes[1].stream_tag, modes[2].stream_tag};
    EXPECT_EQ(tags.size(), 3u);
    const camera_stream_info_t zero{};
    EXPECT_EQ(std::memcmp(&modes[3], &zero, sizeof zero), 0);
}

TEST_F(IruvcTest, DefaultModesPutTheFullFrameThird)
{
    sim_stream_t s;
    // No index is passed, so the helper's default of 2 applies and the sizes below are those of
    // the third mode. Its frame is 256 x 384 samples of two bytes, 196608 in all.
    start_sim_stream(&s);
    EXPECT_EQ(s.param.width, 256u);
    EXPECT_EQ(s.param.height, 384u);
    EXPECT_EQ(s.param.fps, 25);
    EXPECT_EQ(s.param.frame_size, 196608u);
    EXPECT_EQ(fetch_frame(&s), 0);
}

// ---- Settings refused ----------------------------------------------------------------------

TEST_F(IruvcTest, BadSettingIsNamedOnStandardErrorAndFailsInit)
{
    struct bad_t {
        const char* name;
        const char* value;
    };
    const bad_t cases[] = {
        {"QUILLET_CAMERA", "webcam"},
        {"QUILLET_SIM_SCENE", "beach"},
        {"QUILLET_SIM_DEVICES", "0bda-3901"},
        {"QUILLET_SIM_MODES", "256x384@0"},
        {"QUILLET_SIM_MODES", "256x384@25,junk"},
        {"QUILLET_SIM_FAULTS", "open=7"},
        {"QUILLET_SIM_FAULTS", "frame_get=ffxs"},
        {"QUILLET_SIM_TRACE", "/nonexistent-quillet-dir/trace.txt"},
    };
    for (const bad_t& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        set_setting(c.name, c.value);
        fd_capture_t err, out;
        // Both descriptors are captured at once: the reason has to appear on standard error, while
        // standard output, checked below, stays empty.
        fd_capture_begin(&err, 2);
        fd_capture_begin(&out, 1);
        int rc = uvc_camera_init();
        std::string out_text = fd_capture_end(&out);
        std::string err_text = fd_capture_end(&err);
        // The checks wait until both descriptors are back in place; a failure message printed
        // earlier could vanish into a capture.
        EXPECT_EQ(rc, IRUVC_ERR_SETTING);
        EXPECT_NE(err_text.find(c.name), std::string::npos) << err_text;
        EXPECT_NE(err_text.find(std::string("\"") + c.value + "\""), std::string::npos) << err_text;
        EXPECT_EQ(out_text, "");
        dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
        EXPECT_EQ(uvc_camera_list(devs), IRUVC_ERR_STATE); // nothing fell back to a default
        uvc_camera_release();
        set_setting(c.name, nullptr);
        // When the case was QUILLET_CAMERA itself, the line above also removed the fixture's
        // sim-fast. Setting it again gives every case the same start, so that only its own setting
        // can be refused.
        set_setting("QUILLET_CAMERA", "sim-fast");
    }
}

// ---- Injected failures ---------------------------------------------------------------------

TEST_F(IruvcTest, InjectedCodesComeBackFromTheirCallUnchanged)
{
    // setting is the value of QUILLET_SIM_FAULTS and code is what the call must return. call is
    // compared with the name that open_sim_camera reports, or with the name the test stores itself
    // for the start and the close of the stream.
    struct fault_t {
        const char* setting;
        const char* call;
        int code;
    };
    const fault_t cases[] = {
        {"init=-11", "init", -11},
        {"list=-12", "list", -12},
        {"info_get=-13", "info_get", -13},
        {"open=-14", "open", -14},
        {"stream_start=-15", "stream_start", -15},
        {"stream_close=-2147483648", "stream_close", INT32_MIN},
    };
    for (const fault_t& c : cases) {
        SCOPED_TRACE(c.setting);
        set_setting("QUILLET_SIM_FAULTS", c.setting);
        sim_stream_t s;
        const char* failed = "none";
        int rc = open_sim_camera(&s, 2, &failed);
        // Each further step runs only while rc is 0, so rc and failed end up describing the first
        // call that failed. With open=-14, open_sim_camera returns -14 and names "open", and both
        // blocks are skipped.
        if (rc == 0) {
            rc = uvc_camera_stream_start(s.param, nullptr);
            failed = "stream_start";
        }
        if (rc == 0) {
            // A fault set for the close must not touch the fetches before it.
            EXPECT_EQ(fetch_frame(&s), 0);
            rc = uvc_camera_stream_close();
            failed = "stream_close";
        }
        EXPECT_EQ(rc, c.code);
        EXPECT_STREQ(failed, c.call);
        uvc_camera_release();
    }
}

TEST_F(IruvcTest, FrameFetchPatternsAreUsedOnePerFetch)
{
    struct pattern_t {
        const char* setting;
        std::vector<int> results;
    };
    // Each f fails one fetch with -1 and each s lets one through; once the letters are used up,
    // fetches succeed. So ffsff gives -1, -1, 0, -1, -1 and then zeros.
    const pattern_t cases[] = {
        {"frame_get=fff", {-1, -1, -1, 0, 0}},
        {"frame_get=ffsff", {-1, -1, 0, -1, -1, 0, 0, 0}},
        {"frame_get=s", {0, 0}},
    };
    for (const pattern_t& c : cases) {
        SCOPED_TRACE(c.setting);
        set_setting("QUILLET_SIM_FAULTS", c.setting);
        sim_stream_t s;
        start_sim_stream(&s);
        std::vector<int> seen;
        // The number of fetches comes from the expected results, which are longer than the
        // pattern, so the behaviour after its last letter is checked too.
        for (size_t i = 0; i < c.results.size(); i++) {
            seen.push_back(fetch_frame(&s));
        }
        EXPECT_EQ(seen, c.results);
        uvc_camera_release();
    }
}

TEST_F(IruvcTest, FailedFetchesDoNotCountAsDeliveredFrames)
{
    set_setting("QUILLET_SIM_SCENE", "pattern");
    set_setting("QUILLET_SIM_FAULTS", "frame_get=sff");
    sim_stream_t s;
    start_sim_stream(&s);
    ASSERT_EQ(fetch_frame(&s), 0);
    EXPECT_EQ(fetch_frame(&s), -1);
    EXPECT_EQ(fetch_frame(&s), -1);
    ASSERT_EQ(fetch_frame(&s), 0);
    // Index 256 * 192 is the first sample of the temperature half, which holds 4000 plus the frame
    // number. Two frames were delivered, numbers 0 and 1, hence 4001; if the two failures counted,
    // it would be 4003.
    EXPECT_EQ(s.frame[256 * 192], 4001);
}

// ---- The room ------------------------------------------------------------------------------

TEST_F(IruvcTest, RoomLooksLikeARoomThroughAThermalCamera)
{
    sim_stream_t s;
    start_sim_stream(&s);
    ASSERT_EQ(fetch_frame(&s), 0);
    // Only the lower half of the frame holds temperatures: 384 rows give 192 rows to look at.
    const uint32_t w = s.param.width, rows = s.param.height / 2;
    std::vector<double> t;
    for (uint32_t y = 0; y < rows; y++) {
        for (uint32_t x = 0; x < w; x++) {
            t.push_back(celsius_at(s, x, y));
        }
    }
    // Sorting gives the extremes and the median in one go. With 256 x 192 = 49152 values the
    // median is taken at index 24576, the upper of the two middle ones.
    std::vector<double> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    const double coldest = sorted.front(), hottest = sorted.back();
    const double median = sorted[sorted.size() / 2];
    EXPECT_GT(coldest, 6.5);
    EXPECT_LT(coldest, 9.0); // the window
    EXPECT_GT(hottest, 59.0);
    EXPECT_LT(hottest, 61.0); // the kettle
    EXPECT_GT(median, 19.5);
    EXPECT_LT(median, 22.5); // the room
    // Counts pixels in a narrow band that is warmer than the room's median and cooler than the
    // hottest spot.
    int skin = 0;
    for (double c : t) {
        skin += (c > 33.5 && c < 35.0) ? 1 : 0;
    }
    EXPECT_GT(skin, 50); // the person's face
}

// The columns where the frame shows skin temperature, between 33.5 and 35 °C.
std::vector<uint32_t> skin_columns(const sim_stream_t& s)
{
    std::vector<uint32_t> columns;
    for (uint32_t y = 0; y < s.param.height / 2; y++) {
        for (uint32_t x = 0; x < s.param.width; x++) {
            double c = celsius_at(s, x, y);
            if (c > 33.5 && c < 35.0) {
                // A column is added once for each matching pixel in it, so duplicates are wanted:
                // the average of the list is then weighted by how much of the face lies in each
                // column.
                columns.push_back(x);
            }
        }
    }
    return columns;
}

TEST_F(IruvcTest, RoomPersonWalksAcross)
{
    sim_stream_t s;
    start_sim_stream(&s);
    std::vector<double> middles;
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(fetch_frame(&s), 0);
        // Every frame is fetched, since fetching is what moves the scene on, but only frames 0,
        // 50, 100 and 150 are measured.
        if (i % 50 == 0) {
            std::vector<uint32_t> columns = skin_columns(s);
            // The average below divides by the number of columns, so an empty list has to end the
            // test first.
            ASSERT_FALSE(columns.empty()) << "frame " << i;
            middles.push_back(std::accumulate(columns.begin(), columns.end(), 0.0) /
                              columns.size());
        }
    }
    // To and fro over the width: at least half the frame between the first and the furthest.
    const double spread = *std::max_element(middles.begin(), middles.end()) -
                          *std::min_element(middles.begin(), middles.end());
    EXPECT_GT(spread, 100.0);
}

TEST_F(IruvcTest, RoomHotterPixelIsNeverDarker)
{
    sim_stream_t s;
    start_sim_stream(&s);
    for (int frame = 0; frame < 3; frame++) {
        ASSERT_EQ(fetch_frame(&s), 0);
        const size_t half = s.frame.size() / 2;
        // Temperature comes first in the pair, so sorting orders by temperature and, among equal
        // temperatures, by grey. Neighbours of one temperature then pass by themselves, and each
        // step to a hotter value compares the brightest cooler pixel with the darkest hotter one:
        // (4700, 950) followed by (4701, 940) fails.
        std::vector<std::pair<uint16_t, uint16_t>> pairs; // (temperature, grey) per pixel
        for (size_t i = 0; i < half; i++) {
            pairs.emplace_back(s.frame[half + i], s.frame[i]);
        }
        std::sort(pairs.begin(), pairs.end());
        for (size_t i = 1; i < pairs.size(); i++) {
            ASSERT_LE(pairs[i - 1].second, pairs[i].second)
                << "raw " << pairs[i - 1].first << " is brighter than raw " << pairs[i].first;
        }
        // Grey never falls along the sorted list, so the last pair holds the greatest one and a
        // single check bounds them all. 16383 is the largest 14-bit value.
        EXPECT_LE(pairs.back().second, 16383);
        EXPECT_GT(pairs.back().second - pairs.front().second, 8000); // the range is used
    }
}

TEST_F(IruvcTest, RoomNoiseIsSmallFreshEachFrameAndTheSameEveryRun)
{
    // Two complete sessions of four frames each. The release between them makes the second one
    // start from scratch, so equal runs show that the noise depends on the frame and not on the
    // time or on an earlier session.
    std::vector<std::vector<uint16_t>> runs[2];
    for (auto& run : runs) {
        sim_stream_t s;
        start_sim_stream(&s);
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(fetch_frame(&s), 0);
            run.push_back(s.frame);
        }
        uvc_camera_release();
    }
    EXPECT_EQ(runs[0], runs[1]);

    // On a patch of wall that nothing crosses, frames differ by the noise alone: never more
    // than a quarter kelvin, and not nothing.
    const uint32_t w = 256, top = 192;
    int changed = 0;
    for (uint32_t y = 2; y < 12; y++) {
        for (uint32_t x = 120; x < 140; x++) {
            size_t i = (top + y) * w + x;
            // The samples are unsigned; as ints their difference can be negative.
            int d = static_cast<int>(runs[0][1][i]) - static_cast<int>(runs[0][0][i]);
            // Raw values are sixteenths of a kelvin, so a difference of 4 is the quarter kelvin.
            EXPECT_LE(std::abs(d), 4);
            changed += d != 0 ? 1 : 0;
        }
    }
    // The patch has 10 x 20 = 200 samples; more than a quarter of them must have changed, or the
    // noise would be frozen.
    EXPECT_GT(changed, 50);
}

TEST_F(IruvcTest, OddAndSmallModesFillBothHalves)
{
    // The upper half takes height / 2 rows, rounded down, and the lower half the rest: 3 rows
    // split into 1 and 2, 385 into 192 and 193, and a single row goes wholly to the temperatures.
    set_setting("QUILLET_SIM_MODES", "5x3@25,256x385@25,1x1@25");
    for (int mode = 0; mode < 3; mode++) {
        SCOPED_TRACE(mode);
        sim_stream_t s;
        start_sim_stream(&s, mode);
        // A sample left unwritten fails whichever check reads it: 0xffff is above 16383, and as a
        // temperature it would be about 3823 degrees.
        std::fill(s.frame.begin(), s.frame.end(), 0xffff);
        ASSERT_EQ(fetch_frame(&s), 0);
        const uint32_t top = s.param.height / 2;
        for (size_t i = top * s.param.width; i < s.frame.size(); i++) {
            double c = s.frame[i] / 16.0 - 273.15;
            ASSERT_GT(c, 5.0) << i;
            ASSERT_LT(c, 65.0) << i;
        }
        for (size_t i = 0; i < top * s.param.width; i++) {
            // For the 1x1 mode the upper half is empty and this loop does not run.
            ASSERT_LE(s.frame[i], 16383) << i;
        }
        uvc_camera_release();
    }
}

// ---- The pattern ---------------------------------------------------------------------------

TEST_F(IruvcTest, PatternCountsFramesAndAlternatesItsHalves)
{
    set_setting("QUILLET_SIM_SCENE", "pattern");
    sim_stream_t s;
    start_sim_stream(&s);
    const uint32_t w = s.param.width, rows = s.param.height / 2;
    const size_t half = static_cast<size_t>(w) * rows;
    // Running to frame 1001 takes the count past its wrap: frame 999 reads 4999, frame 1000 reads
    // 4000 again and frame 1001 reads 4001.
    for (int n = 0; n <= 1001; n++) {
        ASSERT_EQ(fetch_frame(&s), 0);
        // The frames in between are still fetched, to keep the count going, but only those near
        // the start and near the wrap are compared sample by sample.
        if (n > 3 && n < 998) {
            continue;
        }
        SCOPED_TRACE(n);
        const uint16_t expected = static_cast<uint16_t>(4000 + n % 1000);
        ASSERT_TRUE(std::all_of(s.frame.begin() + half, s.frame.end(),
                                [&](uint16_t v) { return v == expected; }));
        // The first and last samples of the top row stand for the two sides; the loops below then
        // hold every other picture sample to one of these two values.
        const uint16_t left = s.frame[0], right = s.frame[w - 1];
        if (n % 2 == 0) {
            EXPECT_LT(left, right);
        } else {
            EXPECT_GT(left, right);
        }
        for (uint32_t y = 0; y < rows; y++) {
            for (uint32_t x = 0; x < w; x++) {
                ASSERT_EQ(s.frame[y * w + x], x < w / 2 ? left : right) << x << "," << y;
            }
        }
    }
}

// ---- Pace ----------------------------------------------------------------------------------

TEST_F(IruvcTest, PacedCameraDeliversAtTheModesRate)
{
    set_setting("QUILLET_CAMERA", "sim");
    sim_stream_t s;
    start_sim_stream(&s); // 25 frames a second
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(fetch_frame(&s), 0);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // Ten frames 40 ms apart take about 400 ms. The bound leaves some slack, and there is no upper
    // one, since a busy machine can only make this slower.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 300);
}

TEST_F(IruvcTest, PacedFetchGivesUpAtItsTimeout)
{
    set_setting("QUILLET_CAMERA", "sim");
    // The same mode three times, so that index 2 exists as it does in the default list.
    set_setting("QUILLET_SIM_MODES", "4x2@1,4x2@1,4x2@1");
    sim_stream_t s;
    const char* failed = "";
    // The steps of start_sim_stream are taken one by one here, because the timeout has to be
    // changed after the parameters are built and before the stream starts.
    ASSERT_EQ(open_sim_camera(&s, 2, &failed), 0) << failed;
    s.param.timeout_ms = 20; // the first frame is a second away
    ASSERT_EQ(uvc_camera_stream_start(s.param, nullptr), 0);
    EXPECT_EQ(fetch_frame(&s), IRUVC_ERR_TIMEOUT);
}

// ---- State machine -------------------------------------------------------------------------

TEST_F(IruvcTest, CallsOutOfOrderOrWithNullPointersAreRefused)
{
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    std::vector<uint16_t> frame(256 * 384);
    uint8_t bytes[8] = {};
    // SetUp left the library released, so each of these calls comes before init and must report
    // the state, although its arguments are good.
    EXPECT_EQ(uvc_camera_list(devs), IRUVC_ERR_STATE);
    EXPECT_EQ(uvc_frame_get(frame.data()), IRUVC_ERR_STATE);
    EXPECT_EQ(uvc_camera_stream_close(), IRUVC_ERR_STATE);
    EXPECT_EQ(get_device_info(0, bytes), IRUVC_ERR_STATE);

    ASSERT_EQ(uvc_camera_init(), 0);
    EXPECT_EQ(uvc_camera_init(), IRUVC_ERR_STATE);
    EXPECT_EQ(uvc_camera_list(nullptr), IRUVC_ERR_PARAM);
    ASSERT_EQ(uvc_camera_list(devs), 1);
    // With the library now in the right state, a null pointer gives a parameter error instead of a
    // state error.
    EXPECT_EQ(uvc_camera_info_get(devs[0], nullptr), IRUVC_ERR_PARAM);
    ASSERT_EQ(uvc_camera_info_get(devs[0], modes), 4);
    EXPECT_EQ(vdcmd_init(), IRUVC_ERR_STATE); // nothing open yet
    ASSERT_EQ(uvc_camera_open(devs[0]), 0);
    EXPECT_EQ(uvc_camera_open(devs[0]), IRUVC_ERR_STATE);
    EXPECT_EQ(get_device_info(0, bytes), IRUVC_ERR_STATE); // before vdcmd_init
    // The device is open, but no stream has been started on it.
    EXPECT_EQ(uvc_frame_get(frame.data()), IRUVC_ERR_STATE);

    camera_param_t p{};
    p.dev_cfg = devs[0];
    p.stream_tag = modes[2].stream_tag;
    p.width = modes[2].width;
    p.height = modes[2].height;
    p.frame_size = p.width * p.height * 2;
    p.fps = modes[2].fps[0];
    p.timeout_ms = 1000;
    // Each wrong set starts as a fresh copy of the good one, so that one mistake at a time is
    // tested.
    camera_param_t wrong = p;
    wrong.frame_size = 1;
    EXPECT_EQ(uvc_camera_stream_start(wrong, nullptr), IRUVC_ERR_PARAM);
    wrong = p;
    wrong.stream_tag = 99;
    EXPECT_EQ(uvc_camera_stream_start(wrong, nullptr), IRUVC_ERR_PARAM);
    wrong = p;
    wrong.width = 128;
    // The size is made to match the new width; what remains wrong is that the mode named by the
    // tag is 256 wide.
    wrong.frame_size = 128 * 384 * 2;
    EXPECT_EQ(uvc_camera_stream_start(wrong, nullptr), IRUVC_ERR_PARAM);
    // A callback record without a function is refused, whereas a null record, used further down,
    // asks for a stream that the caller fetches from.
    user_callback_t empty{nullptr, nullptr};
    EXPECT_EQ(uvc_camera_stream_start(p, &empty), IRUVC_ERR_PARAM);

    // Parameters that are all zero describe no frame, so there is no buffer to give.
    camera_param_t none{};
    EXPECT_EQ(uvc_frame_buf_create(none), nullptr);
    // The buffer belongs to the caller, not to the stream: it is made before the start, is used
    // again after a close and a new start, and is given back by hand.
    void* buf = uvc_frame_buf_create(p);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(uvc_camera_stream_start(p, nullptr), 0);
    EXPECT_EQ(uvc_camera_stream_start(p, nullptr), IRUVC_ERR_STATE);
    EXPECT_EQ(uvc_frame_get(nullptr), IRUVC_ERR_PARAM);
    EXPECT_EQ(uvc_frame_get(buf), 0);
    EXPECT_EQ(uvc_camera_stream_close(), 0);
    EXPECT_EQ(uvc_frame_get(buf), IRUVC_ERR_STATE);
    // The stream starts again on the open device, from frame 0.
    EXPECT_EQ(uvc_camera_stream_start(p, nullptr), 0);
    EXPECT_EQ(uvc_frame_get(buf), 0);
    uvc_frame_buf_release(buf);
    uvc_frame_buf_release(nullptr);
    uvc_camera_close();
    // Closing the device ended the stream started just before, without a stream close.
    EXPECT_EQ(uvc_frame_get(frame.data()), IRUVC_ERR_STATE);
    uvc_camera_release();
    EXPECT_EQ(uvc_camera_list(devs), IRUVC_ERR_STATE);
    // And the whole cycle again, with settings read afresh.
    set_setting("QUILLET_SIM_DEVICES", "1:2,3:4");
    ASSERT_EQ(uvc_camera_init(), 0);
    EXPECT_EQ(uvc_camera_list(devs), 2);
}

TEST_F(IruvcTest, CloseAndReleaseEndARunningStream)
{
    set_setting("QUILLET_SIM_FAULTS", "stream_close=-9");
    sim_stream_t s;
    start_sim_stream(&s);
    ASSERT_EQ(fetch_frame(&s), 0);
    EXPECT_EQ(uvc_camera_stream_close(), -9);
    EXPECT_EQ(fetch_frame(&s), 0); // a failed close leaves the stream running
    // The injected code still applies to a stream close, yet closing the device ends the stream
    // all the same.
    uvc_camera_close();
    EXPECT_EQ(fetch_frame(&s), IRUVC_ERR_STATE);
    uvc_camera_release();
    // The fault is taken away before the next init, since a new session reads the settings afresh.
    set_setting("QUILLET_SIM_FAULTS", nullptr);
    start_sim_stream(&s);
    uvc_camera_release(); // without a close first
    EXPECT_EQ(fetch_frame(&s), IRUVC_ERR_STATE);
}

TEST_F(IruvcTest, AutoWithoutARealCameraBackendSaysSo)
{
    // A build with a real-camera backend could go looking for hardware here, so the refusal can be
    // checked only where both backends are null.
    if (v4l2_backend() != nullptr || mf_backend() != nullptr) {
        GTEST_SKIP() << "this build has a real-camera backend";
    }
    // This takes away the fixture's sim-fast, which would otherwise choose the simulated camera.
    set_setting("QUILLET_CAMERA", nullptr);
    fd_capture_t err;
    fd_capture_begin(&err, 2);
    int rc = uvc_camera_init();
    std::string text = fd_capture_end(&err);
    EXPECT_EQ(rc, IRUVC_ERR_NOT_SUPPORTED);
    EXPECT_NE(text.find("QUILLET_CAMERA"), std::string::npos) << text;
}

// ---- Device commands -----------------------------------------------------------------------

TEST_F(IruvcTest, DeviceCommandsFillTheirBuffersWithFixedBytes)
{
    sim_stream_t s;
    start_sim_stream(&s);
    uint8_t id[8] = {};
    ASSERT_EQ(get_device_info(0, id), 0);
    const uint8_t id_expected[8] = {0x01, 0x02, 0x00, 0x10, 0x39, 0x01, 0x0b, 0xda};
    EXPECT_EQ(std::memcmp(id, id_expected, 8), 0);
    uint8_t gamma[6] = {0, 0, 0, 0, 0, 0xee};
    ASSERT_EQ(gamma_param_get(gamma), 0);
    const uint8_t gamma_expected[6] = {0x01, 0x28, 0x64, 0x32, 0x00, 0xee}; // 5 bytes, no more
    EXPECT_EQ(std::memcmp(gamma, gamma_expected, 6), 0);
    // A device is open and ready for commands at this point, so the refusals come from the
    // arguments and not from the state.
    EXPECT_EQ(get_device_info(0, nullptr), IRUVC_ERR_PARAM);
    EXPECT_EQ(gamma_param_get(nullptr), IRUVC_ERR_PARAM);
    EXPECT_EQ(get_device_info(1, id), IRUVC_ERR_PARAM);
}

TEST_F(IruvcTest, DeviceRemembersZoomShutterModeAndOverlays)
{
    sim_stream_t s;
    start_sim_stream(&s);
    sim_device_state_t d{};
    // The commands return only a code; this reads back what the simulated device made of them.
    ASSERT_EQ(sim_device_state_get(&d), 0);
    EXPECT_EQ(d.zoom, 0);
    EXPECT_EQ(d.auto_shutter, 1);

    EXPECT_EQ(zoom_center_up(0, 4), 0);
    EXPECT_EQ(zoom_center_up(0, 4), 0);
    EXPECT_EQ(zoom_center_down(0, 4), 0);
    ASSERT_EQ(sim_device_state_get(&d), 0);
    // Up 4, up 4 and down 4 from 0 leaves 4: the steps add up.
    EXPECT_EQ(d.zoom, 4);
    // A step past either end is accepted and stops at the limit, SIM_ZOOM_MAX or 0, whereas a step
    // of 0 is refused below.
    EXPECT_EQ(zoom_center_up(0, 1000), 0);
    ASSERT_EQ(sim_device_state_get(&d), 0);
    EXPECT_EQ(d.zoom, SIM_ZOOM_MAX);
    EXPECT_EQ(zoom_center_down(0, 1000), 0);
    ASSERT_EQ(sim_device_state_get(&d), 0);
    EXPECT_EQ(d.zoom, 0);
    EXPECT_EQ(zoom_center_up(0, 0), IRUVC_ERR_PARAM);

    EXPECT_EQ(shutter_sta_set(0), 0);
    EXPECT_EQ(shutter_sta_set(2), IRUVC_ERR_PARAM);
    EXPECT_EQ(tpd_show_point_temp(0, 0, dev_point_t{160, 160}), 0);
    EXPECT_EQ(tpd_show_point_temp(3, 0, dev_point_t{1, 2}), 0);
    EXPECT_EQ(tpd_show_rect_temp(1, 0, dev_rect_t{10, 10, 100, 100}), 0);
    // Point slots run from 0 to 3: slot 3 was accepted above and slot 4 is refused.
    EXPECT_EQ(tpd_show_point_temp(4, 0, dev_point_t{1, 2}), IRUVC_ERR_PARAM);
    EXPECT_EQ(tpd_hide_rect_temp(-1, 0), IRUVC_ERR_PARAM);
    EXPECT_EQ(tpd_hide_point_temp(3, 0), 0);
    ASSERT_EQ(sim_device_state_get(&d), 0);
    EXPECT_EQ(d.auto_shutter, 0);
    EXPECT_EQ(d.point_shown[0], 1);
    EXPECT_EQ(d.point[0].x, 160);
    EXPECT_EQ(d.point[0].y, 160);
    // Slot 3 was shown and then hidden, while slot 0 keeps both its mark and its position.
    EXPECT_EQ(d.point_shown[3], 0);
    EXPECT_EQ(d.rect_shown[1], 1);
    EXPECT_EQ(d.rect[1].start_x, 10);
    EXPECT_EQ(d.rect[1].end_y, 100);
    EXPECT_EQ(d.rect_shown[0], 0);
    EXPECT_EQ(tpd_hide_rect_temp(1, 0), 0);
    ASSERT_EQ(sim_device_state_get(&d), 0);
    EXPECT_EQ(d.rect_shown[1], 0);
    // Hiding a rectangle leaves the points alone.
    EXPECT_EQ(d.point_shown[0], 1);
}

TEST_F(IruvcTest, ShutterHoldsThePictureForAFewFrames)
{
    // Both commands must hold the picture alike and count as one shutter movement each; every pass
    // has a session of its own, so the count starts again.
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "ooc_b_update" : "shutter_manual_switch");
        sim_stream_t s;
        start_sim_stream(&s); // 25 frames a second: 0.3 s is 8 frames
        ASSERT_EQ(fetch_frame(&s), 0);
        ASSERT_EQ(fetch_frame(&s), 0);
        // A copy is needed, because the next fetch overwrites s.frame.
        const std::vector<uint16_t> held = s.frame;
        ASSERT_EQ(background ? ooc_b_update(0) : shutter_manual_switch(0), 0);
        // 0.3 s at 25 frames a second is 7.5, which becomes 8 whole frames; the ninth is a new
        // one.
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(fetch_frame(&s), 0);
            EXPECT_EQ(s.frame, held) << "frame " << i << " after the shutter";
        }
        ASSERT_EQ(fetch_frame(&s), 0);
        // The room's noise changes with every frame, so two live frames are not equal even where
        // nothing moves.
        EXPECT_NE(s.frame, held);
        ASSERT_EQ(fetch_frame(&s), 0);
        const std::vector<uint16_t> next = s.frame;
        ASSERT_EQ(fetch_frame(&s), 0);
        EXPECT_NE(s.frame, next); // moving again
        sim_device_state_t d{};
        ASSERT_EQ(sim_device_state_get(&d), 0);
        EXPECT_EQ(d.shutter_count, 1);
        uvc_camera_release();
    }
}

// ---- Trace ---------------------------------------------------------------------------------

TEST_F(IruvcTest, TraceRecordsEveryCallWithItsArguments)
{
    const std::string path = make_temp_dir("iruvc-trace") + "/trace.txt";
    set_setting("QUILLET_SIM_TRACE", path.c_str());
    // These two calls come before init and still have to head the trace.
    ASSERT_NE(libiruvc_version(), nullptr);
    iruvc_log_register(1);
    sim_stream_t s;
    start_sim_stream(&s);
    void* buf = uvc_frame_buf_create(s.param);
    ASSERT_EQ(uvc_frame_get(buf), 0);
    ASSERT_EQ(uvc_frame_get(buf), 0);
    uint8_t bytes[8] = {};
    // The return codes of the commands are not looked at: what counts here is one line for each
    // call, in call order, with its arguments.
    get_device_info(0, bytes);
    shutter_sta_set(1);
    shutter_manual_switch(0);
    ooc_b_update(0);
    zoom_center_up(0, 4);
    zoom_center_down(0, 4);
    gamma_param_get(bytes);
    tpd_show_point_temp(0, 0, dev_point_t{160, 160});
    tpd_hide_point_temp(0, 0);
    tpd_show_rect_temp(0, 0, dev_rect_t{10, 10, 100, 100});
    tpd_hide_rect_temp(0, 0);
    ASSERT_EQ(uvc_camera_stream_close(), 0);
    uvc_frame_buf_release(buf);
    uvc_camera_close();
    uvc_camera_release();

    // Device ids appear in decimal: 14593 is 0x3901 and 3034 is 0x0bda. The rest of the stream
    // line follows the parameters: tag 3, 256 x 384, 196608 bytes, 25 frames a second, a timeout
    // of 1000 ms and no callback.
    const std::vector<std::string> expected = {
        "libiruvc_version",
        "iruvc_log_register 1",
        "uvc_camera_init",
        "uvc_camera_list",
        "uvc_camera_info_get 14593 3034",
        "uvc_camera_open 14593 3034",
        "uvc_camera_stream_start 14593 3034 3 256 384 196608 25 1000 null",
        "vdcmd_init",
        "uvc_frame_buf_create 14593 3034 3 256 384 196608 25 1000",
        "uvc_frame_get",
        "uvc_frame_get",
        "get_device_info 0",
        "shutter_sta_set 1",
        "shutter_manual_switch 0",
        "ooc_b_update 0",
        "zoom_center_up 0 4",
        "zoom_center_down 0 4",
        "gamma_param_get",
        "tpd_show_point_temp 0 0 160 160",
        "tpd_hide_point_temp 0 0",
        "tpd_show_rect_temp 0 0 10 10 100 100",
        "tpd_hide_rect_temp 0 0",
        "uvc_camera_stream_close",
        "uvc_frame_buf_release",
        "uvc_camera_close",
        "uvc_camera_release",
    };
    EXPECT_EQ(read_lines(path), expected);
}

TEST_F(IruvcTest, TraceIsCompleteAtStreamCloseAndKeepsEveryFetch)
{
    const std::string path = make_temp_dir("iruvc-trace") + "/trace.txt";
    set_setting("QUILLET_SIM_TRACE", path.c_str());
    sim_stream_t s;
    start_sim_stream(&s);
    // Enough lines, written without any pacing, to show a trace that drops or merges calls under
    // load.
    const int fetches = 5000;
    for (int i = 0; i < fetches; i++) {
        ASSERT_EQ(fetch_frame(&s), 0);
    }
    ASSERT_EQ(uvc_camera_stream_close(), 0);
    std::vector<std::string> lines = read_lines(path); // the library is not released yet
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "uvc_frame_get"), fetches);
    ASSERT_FALSE(lines.empty());
    // The close is the last call made, so finding it at the end shows that nothing was still
    // waiting to be written.
    EXPECT_EQ(lines.back(), "uvc_camera_stream_close");
}

TEST_F(IruvcTest, TraceAppendsAcrossSessions)
{
    const std::string path = make_temp_dir("iruvc-trace") + "/trace.txt";
    set_setting("QUILLET_SIM_TRACE", path.c_str());
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(uvc_camera_init(), 0);
        uvc_camera_release();
    }
    set_setting("QUILLET_SIM_TRACE", nullptr);
    ASSERT_EQ(uvc_camera_init(), 0); // no longer traced
    uvc_camera_release();
    // A trace that was emptied at init would hold only the second pair, and one that kept its old
    // target after the setting was removed would hold a third.
    const std::vector<std::string> expected = {"uvc_camera_init", "uvc_camera_release",
                                               "uvc_camera_init", "uvc_camera_release"};
    EXPECT_EQ(read_lines(path), expected);
}

// ---- Callback stream -----------------------------------------------------------------------

struct callback_log_t {
    // The library's thread adds entries while the test's thread polls their number, so both
    // vectors are touched under this lock while the stream runs.
    std::mutex lock;
    std::vector<uint16_t> temperatures; // the first temperature sample of each frame
    std::vector<void*> params;
};

void record_frame(uint16_t* frame, void* usr_param)
{
    callback_log_t* log = static_cast<callback_log_t*>(usr_param);
    std::lock_guard<std::mutex> hold(log->lock);
    // The index is the first temperature sample of a 256 x 384 frame; a stream of a smaller mode
    // must not use this callback.
    log->temperatures.push_back(frame[256 * 192]);
    log->params.push_back(usr_param);
}

size_t frames_seen(callback_log_t* log)
{
    std::lock_guard<std::mutex> hold(log->lock);
    return log->temperatures.size();
}

TEST_F(IruvcTest, CallbackStreamDeliversEveryFrameOnItsOwnThreadUntilClosed)
{
    // The paced camera gives about 250 frames in the ten seconds allowed below, so the pattern's
    // count stays clear of its wrap at 1000 and can be compared with the plain index.
    set_setting("QUILLET_CAMERA", "sim");
    set_setting("QUILLET_SIM_SCENE", "pattern");
    set_setting("QUILLET_SIM_FAULTS", "frame_get=sfs");
    sim_stream_t s;
    const char* failed = "";
    ASSERT_EQ(open_sim_camera(&s, 2, &failed), 0) << failed;
    callback_log_t log;
    {
        // The record is the caller's only for the call: the library keeps a copy.
        user_callback_t record{record_frame, &log};
        ASSERT_EQ(uvc_camera_stream_start(s.param, &record), 0);
        // Had the library kept the caller's pointer instead of a copy, it would now find a null
        // function.
        std::memset(&record, 0, sizeof record);
    }
    EXPECT_EQ(fetch_frame(&s), IRUVC_ERR_STATE); // the library's thread takes the frames
    // The deadline turns a stream that stands still into a failed check instead of a test that
    // never ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames_seen(&log) < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(uvc_camera_stream_close(), 0);
    const size_t at_close = frames_seen(&log);
    ASSERT_GE(at_close, 5u);
    {
        std::lock_guard<std::mutex> hold(log.lock);
        // The second fetch is made to fail by sfs. It must neither reach the callback nor use up a
        // frame number, so entry i holds exactly 4000 + i.
        for (size_t i = 0; i < log.temperatures.size(); i++) {
            EXPECT_EQ(log.temperatures[i], 4000 + i) << i; // none lost, the failure skipped
            EXPECT_EQ(log.params[i], &log);
        }
    }
    // Closed means joined: nothing arrives any more.
    EXPECT_EQ(frames_seen(&log), at_close);
    // After the callback stream has been closed, the same open device can serve a stream that the
    // caller fetches from.
    EXPECT_EQ(uvc_camera_stream_start(s.param, nullptr), 0);
    EXPECT_EQ(fetch_frame(&s), 0);
}

TEST_F(IruvcTest, ReleaseStopsACallbackStream)
{
    set_setting("QUILLET_SIM_SCENE", "pattern");
    sim_stream_t s;
    const char* failed = "";
    ASSERT_EQ(open_sim_camera(&s, 2, &failed), 0) << failed;
    callback_log_t log;
    user_callback_t record{record_frame, &log};
    ASSERT_EQ(uvc_camera_stream_start(s.param, &record), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames_seen(&log) < 100 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Neither the stream nor the device was closed. The log is a local of this test, so the
    // callback thread has to be finished when this returns, or it would write to a log that is
    // gone.
    uvc_camera_release();
    const size_t at_release = frames_seen(&log);
    EXPECT_GE(at_release, 100u);
    EXPECT_EQ(frames_seen(&log), at_release);
}

// A close of a callback stream lets the lock go while it joins the callback thread; a release
// on another thread may end the stream and the backend in that moment. Neither the callback
// thread (waiting for the lock to fetch) nor the close (taking the lock back) may then use the
// released backend. The window is narrow: many rounds, each starting both calls together.
TEST_F(IruvcTest, ClosingACallbackStreamWhileTheLibraryIsReleased)
{
    set_setting("QUILLET_CAMERA", "sim-fast");
    set_setting("QUILLET_SIM_SCENE", "pattern");
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        sim_stream_t s;
        const char* failed = "";
        ASSERT_EQ(open_sim_camera(&s, 2, &failed), 0) << failed;
        callback_log_t log;
        user_callback_t record{record_frame, &log};
        ASSERT_EQ(uvc_camera_stream_start(s.param, &record), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Two delivered frames show that the callback thread is well into its loop, so that the
        // close really has a running thread to join.
        while (frames_seen(&log) < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        std::atomic<int> ready{0};
        // Starts as a value that neither accepted outcome has, so a result that was never stored
        // fails the check.
        int close_rc = 1;
        // Each thread counts itself in and spins until both have arrived. Thread start-up times
        // thus drop out, and the two calls begin as close together as can be had.
        auto start_together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        std::thread closer([&] {
            start_together();
            close_rc = uvc_camera_stream_close();
        });
        std::thread releaser([&] {
            start_together();
            uvc_camera_release();
        });
        // close_rc is a plain int: joining the closer is what makes it valid to read here.
        closer.join();
        releaser.join();
        // Whichever went first, the stream is gone: closed (0), or ended by the release
        // (a state error for the close).
        EXPECT_TRUE(close_rc == 0 || close_rc == IRUVC_ERR_STATE) << close_rc;
        EXPECT_EQ(fetch_frame(&s), IRUVC_ERR_STATE);
        uvc_camera_release();
    }
}

#if !defined(_WIN32)
// True once thread tid of this process sleeps writing to a pipe.
bool sleeps_in_pipe_write(pid_t tid)
{
    // On Linux this file names the kernel function in which the thread sleeps. If it cannot be
    // read, the text stays empty and the answer is false.
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string text;
    std::getline(wchan, text);
    return text.find("pipe_write") != std::string::npos;
}

// A line for standard error is written once the library's lock is released: with standard
// error stuck (a full pipe), the call that logs waits in its write, but every other call still
// gets the lock.
TEST_F(IruvcTest, StuckStandardErrorHoldsNoLock)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A small pipe fills up after few writes.
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    // Without blocking, the write that finds the pipe full fails and ends the loop. Blocking is
    // then turned on again, because the logger has to get stuck in its write instead of getting an
    // error.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    while (write(p[1], "#", 1) == 1) {
    }
    fcntl(p[1], F_SETFL, 0);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    // Standard error is now a write end of the pipe itself, so this descriptor is no longer
    // needed.
    close(p[1]);

    set_setting("QUILLET_CAMERA", "no-such-camera"); // refused with a line on standard error
    std::atomic<pid_t> logger_tid{0};
    std::thread logger([&] {
        // The entries under /proc go by the kernel's thread id, which a std::thread does not give,
        // so the thread reports it itself; 0 means not yet known.
        logger_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        uvc_camera_init();
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The second call must not be tried before the logger is truly asleep in its write, or it
    // could get the lock simply by being early.
    while ((logger_tid.load() == 0 || !sleeps_in_pipe_write(logger_tid.load())) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::atomic<bool> answered{false};
    std::thread other([&] {
        dev_cfg_t devs[IRUVC_MAX_DEVICES];
        // Nothing was initialised, so an error is expected and not looked at; the test asks only
        // whether the call comes back.
        uvc_camera_list(devs);
        answered.store(true);
    });
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Noted before the pipe is emptied: draining frees the logger, after which the other call
    // would return even if it had been waiting for the lock.
    const bool answered_while_stuck = answered.load();
    // Empties the pipe, so that both threads can finish whatever happened.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    char drain[4096];
    // The logger stays joinable until it is joined below, so the loop is left only through its
    // break, after the other call has answered.
    while (!answered.load() || logger.joinable()) {
        // The read end does not block, so this stops as soon as the pipe is empty for the moment.
        while (read(p[0], drain, sizeof drain) > 0) {
        }
        if (answered.load()) {
            dup2(saved, STDERR_FILENO); // the logger's write is done once the pipe is empty
            logger.join();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    other.join();
    close(saved);
    close(p[0]);
    // Checked last, with standard error back in place, so that a failure message does not go into
    // the pipe.
    EXPECT_TRUE(answered_while_stuck) << "a call waited for the lock held by a stuck log line";
}
#endif

// ---- Threads -------------------------------------------------------------------------------

TEST_F(IruvcTest, DeviceCommandsFromAnotherThreadDuringFetches)
{
    set_setting("QUILLET_SIM_SCENE", "pattern");
    sim_stream_t s;
    start_sim_stream(&s);
    std::atomic<bool> done{false};
    std::thread console([&] {
        // Every step up is paired with a step down, so whatever the interleaving with the fetches,
        // the zoom has to finish at 0.
        for (int i = 0; i < 200; i++) {
            zoom_center_up(0, 1);
            zoom_center_down(0, 1);
            uint8_t bytes[8];
            get_device_info(0, bytes);
        }
        done.store(true);
    });
    int fetched = 0;
    // Fetching goes on for as long as the commands run, and for at least 100 frames if they finish
    // early.
    while (!done.load() || fetched < 100) {
        ASSERT_EQ(fetch_frame(&s), 0);
        // The value follows the number of fetches, so a command that made the stream lose or
        // repeat a frame would show at once.
        ASSERT_EQ(s.frame[256 * 192], 4000 + fetched % 1000);
        fetched++;
    }
    console.join();
    sim_device_state_t d{};
    ASSERT_EQ(sim_device_state_get(&d), 0);
    EXPECT_EQ(d.zoom, 0);
}

} // namespace
