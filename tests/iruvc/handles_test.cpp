// Several devices at once through handles of libiruvc, with simulated cameras behind them: each
// handle's frames its own and whole, a device open through one handle at a time, listings that
// leave out what another handle has open, and the settings of sim:N.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "iruvc_fixture.h"
#include "sim/sim_scene.h"
#include "support/child_process.h"

namespace {

// A stream through a handle, opened the way capture opens one.
struct handle_stream_t {
    uvc_handle_t* handle = nullptr;
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    camera_param_t param{};
    std::vector<uint16_t> frame;
};

// Initialises a handle for camera, opens the first device its listing gives, and starts mode 3
// (256 x 384); 0 or the first failing code.
int open_handle(handle_stream_t* s, const char* camera)
{
    int rc = uvc_handle_init(camera, &s->handle);
    if (rc < 0) {
        return rc;
    }
    rc = uvc_handle_list(s->handle, s->devs);
    if (rc <= 0) {
        return rc < 0 ? rc : IRUVC_ERR_NO_DEVICE;
    }
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    rc = uvc_handle_info_get(s->handle, s->devs[0], modes);
    if (rc < 3) {
        return rc < 0 ? rc : IRUVC_ERR_NO_DEVICE;
    }
    rc = uvc_handle_open(s->handle, s->devs[0]);
    if (rc < 0) {
        return rc;
    }
    const camera_stream_info_t& m = modes[2];
    s->param.dev_cfg = s->devs[0];
    s->param.stream_tag = m.stream_tag;
    s->param.width = m.width;
    s->param.height = m.height;
    s->param.frame_size = m.width * m.height * 2;
    s->param.fps = m.fps[0];
    s->param.timeout_ms = 1000;
    s->frame.assign(static_cast<size_t>(m.width) * m.height, 0);
    return uvc_handle_stream_start(s->handle, s->param, nullptr);
}

void end_handle(handle_stream_t* s)
{
    uvc_handle_release(s->handle);
    s->handle = nullptr;
}

std::string device_path(uvc_handle_t* h)
{
    char path[IRUVC_PATH_BYTES] = "?";
    EXPECT_EQ(uvc_handle_device_path(h, path, sizeof path), 0);
    return path;
}

// Whether frame n of the pattern of camera N is whole: its temperature half all at
// 4000 + 100 N + n mod 1000, its picture half dark and bright halves by n's parity.
::testing::AssertionResult whole_pattern_frame(const std::vector<uint16_t>& f, uint32_t width,
                                               int camera, uint64_t n)
{
    const size_t half = f.size() / 2;
    const uint16_t raw = static_cast<uint16_t>(4000 + 100 * camera + n % 1000);
    for (size_t i = half; i < f.size(); i++) {
        if (f[i] != raw) {
            return ::testing::AssertionFailure()
                   << "camera " << camera << " frame " << n << ": sample " << i << " is " << f[i]
                   << ", not " << raw;
        }
    }
    const bool even = n % 2 == 0;
    for (size_t i = 0; i < half; i++) {
        const bool left = i % width < width / 2;
        const bool dark = left == even;
        if ((f[i] == 0) != dark) {
            return ::testing::AssertionFailure() << "camera " << camera << " frame " << n
                                                 << ": picture sample " << i << " is " << f[i];
        }
    }
    return ::testing::AssertionSuccess();
}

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

// ---- Frames ------------------------------------------------------------------------------

TEST_F(IruvcTest, TwoHandlesStreamAtOnceEachFrameWholeAndItsOwn)
{
    set_setting("QUILLET_SIM_DEVICES", "0bda:3901,0bda:3901");
    set_setting("QUILLET_SIM_SCENE", "pattern");
    handle_stream_t a, b;
    ASSERT_EQ(open_handle(&a, "sim-fast:0"), 0);
    ASSERT_EQ(open_handle(&b, "sim-fast:1"), 0);
    EXPECT_EQ(device_path(a.handle), "sim:0");
    EXPECT_EQ(device_path(b.handle), "sim:1");
    std::atomic<int> failures{0};
    auto run = [&failures](handle_stream_t* s, int camera) {
        for (uint64_t n = 0; n < 300; n++) {
            if (uvc_handle_frame_get(s->handle, s->frame.data()) != 0 ||
                !whole_pattern_frame(s->frame, s->param.width, camera, n)) {
                EXPECT_TRUE(whole_pattern_frame(s->frame, s->param.width, camera, n));
                failures++;
                return;
            }
        }
    };
    std::thread ta(run, &a, 0);
    std::thread tb(run, &b, 1);
    ta.join();
    tb.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(uvc_handle_stream_close(a.handle), 0);
    end_handle(&a);
    // The other one streams on after the first has gone.
    ASSERT_EQ(uvc_handle_frame_get(b.handle, b.frame.data()), 0);
    EXPECT_TRUE(whole_pattern_frame(b.frame, b.param.width, 1, 300));
    end_handle(&b);
}

TEST_F(IruvcTest, TheFirstCameraShowsTodaysRoomAndTheSecondAnotherOne)
{
    // Plain sim opens the first entry of the camera's kind, here the second of the list: it
    // shows the room the first camera always has, as does sim:0; sim:1 shows another.
    set_setting("QUILLET_SIM_DEVICES", "1234:5678,0bda:3901,0bda:3901");
    sim_scene_t scene{};
    ASSERT_EQ(sim_scene_prepare(&scene, SIM_SCENE_ROOM, 256, 384), 0);
    std::vector<uint16_t> expected(256 * 384);
    sim_scene_render(&scene, 0, expected.data());
    sim_scene_free(&scene);

    handle_stream_t first, second, other;
    ASSERT_EQ(uvc_handle_init("sim-fast", &first.handle), 0);
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    ASSERT_EQ(uvc_handle_list(first.handle, devs), 3);
    uvc_handle_release(first.handle);
    first.handle = nullptr;

    ASSERT_EQ(open_handle(&second, "sim-fast:0"), 0);
    ASSERT_EQ(uvc_handle_frame_get(second.handle, second.frame.data()), 0);
    EXPECT_EQ(second.frame, expected) << "sim:0 shows another room";
    end_handle(&second);

    // Through plain sim, as capture picks: the first 0bda:3901 is entry 1.
    ASSERT_EQ(uvc_handle_init("sim-fast", &first.handle), 0);
    ASSERT_EQ(uvc_handle_list(first.handle, first.devs), 3);
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    ASSERT_EQ(uvc_handle_info_get(first.handle, first.devs[1], modes), 4);
    ASSERT_EQ(uvc_handle_open(first.handle, first.devs[1]), 0);
    EXPECT_EQ(device_path(first.handle), "sim:1");
    camera_param_t p{};
    p.dev_cfg = first.devs[1];
    p.stream_tag = modes[2].stream_tag;
    p.width = 256;
    p.height = 384;
    p.frame_size = 256 * 384 * 2;
    p.fps = 25;
    ASSERT_EQ(uvc_handle_stream_start(first.handle, p, nullptr), 0);
    first.frame.assign(256 * 384, 0);
    ASSERT_EQ(uvc_handle_frame_get(first.handle, first.frame.data()), 0);
    EXPECT_EQ(first.frame, expected) << "the first camera of its kind shows another room";

    ASSERT_EQ(open_handle(&other, "sim-fast:2"), 0);
    ASSERT_EQ(uvc_handle_frame_get(other.handle, other.frame.data()), 0);
    size_t differ = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        differ += other.frame[i] != expected[i] ? 1 : 0;
    }
    EXPECT_GT(differ, expected.size() / 4) << "sim:2 shows nearly the same frame as sim:0";
    end_handle(&other);
    end_handle(&first);
}

// ---- One handle a device -------------------------------------------------------------------

TEST_F(IruvcTest, ADeviceIsOpenThroughOneHandleAtATime)
{
    set_setting("QUILLET_SIM_DEVICES", "0bda:3901,0bda:3901");
    handle_stream_t a;
    ASSERT_EQ(open_handle(&a, "sim-fast:0"), 0);

    // The same device again, by its own name and through the default handle.
    uvc_handle_t* b = nullptr;
    ASSERT_EQ(uvc_handle_init("sim-fast:0", &b), 0);
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    ASSERT_EQ(uvc_handle_list(b, devs), 1);
    fd_capture_t err;
    fd_capture_begin(&err, 2);
    EXPECT_EQ(uvc_handle_open(b, devs[0]), IRUVC_ERR_BUSY);
    EXPECT_NE(fd_capture_end(&err).find("sim:0 is open already"), std::string::npos);

    ASSERT_EQ(uvc_camera_init(), 0);
    ASSERT_EQ(uvc_camera_list(devs), 1) << "the device open elsewhere is listed for capture";
    std::string path;
    {
        uvc_handle_t* lister = nullptr;
        ASSERT_EQ(uvc_handle_init("sim", &lister), 0);
        uvc_device_entry_t entries[4] = {};
        ASSERT_EQ(uvc_handle_list_entries(lister, entries, 4), 2);
        EXPECT_STREQ(entries[0].path, "sim:0");
        EXPECT_EQ(entries[0].open_in_process, 1);
        EXPECT_STREQ(entries[1].path, "sim:1");
        EXPECT_EQ(entries[1].open_in_process, 0);
        EXPECT_EQ(uvc_handle_list_entries(lister, entries, 1), 1) << "the cap is kept";
        uvc_handle_release(lister);
    }
    ASSERT_EQ(uvc_camera_open(devs[0]), 0) << "the free device opens";

    // With both open, plain sim lists nothing, and once one is closed it lists that one.
    uvc_handle_t* c = nullptr;
    ASSERT_EQ(uvc_handle_init("sim-fast", &c), 0);
    EXPECT_EQ(uvc_handle_list(c, devs), 0);
    uvc_camera_close();
    ASSERT_EQ(uvc_handle_list(c, devs), 1);
    ASSERT_EQ(uvc_handle_open(c, devs[0]), 0);
    EXPECT_EQ(device_path(c), "sim:1");
    uvc_handle_release(c);

    // Released, the device is free again for the handle that was refused.
    end_handle(&a);
    ASSERT_EQ(uvc_handle_list(b, devs), 1);
    EXPECT_EQ(uvc_handle_open(b, devs[0]), 0);
    uvc_handle_release(b);
}

TEST_F(IruvcTest, AHandleRefusesWhatItCannotTake)
{
    uvc_handle_t* h = nullptr;
    fd_capture_t err;
    fd_capture_begin(&err, 2);
    EXPECT_EQ(uvc_handle_init("sim:x", &h), IRUVC_ERR_SETTING);
    EXPECT_EQ(uvc_handle_init("webcam", &h), IRUVC_ERR_SETTING);
    const std::string said = fd_capture_end(&err);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(said.find("camera \"sim:x\" refused: sim:N needs N from 0 to 63"), std::string::npos)
        << said;
    EXPECT_NE(said.find("camera \"webcam\" refused: unknown camera"), std::string::npos) << said;
    EXPECT_EQ(uvc_handle_init("sim", nullptr), IRUVC_ERR_PARAM);

    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    EXPECT_EQ(uvc_handle_list(nullptr, devs), IRUVC_ERR_PARAM);
    EXPECT_EQ(uvc_handle_frame_get(nullptr, devs), IRUVC_ERR_PARAM);
    EXPECT_EQ(uvc_handle_stream_close(nullptr), IRUVC_ERR_PARAM);
    uvc_handle_close(nullptr);
    uvc_handle_release(nullptr);

    // sim:N past the list lists nothing; a device the name does not select does not open.
    set_setting("QUILLET_SIM_DEVICES", "0bda:3901,1234:5678");
    ASSERT_EQ(uvc_handle_init("sim:5", &h), 0);
    EXPECT_EQ(uvc_handle_list(h, devs), 0);
    uvc_handle_release(h);
    ASSERT_EQ(uvc_handle_init("sim", &h), 0);
    ASSERT_EQ(uvc_handle_list(h, devs), 2);
    uvc_handle_t* one = nullptr;
    ASSERT_EQ(uvc_handle_init("sim:1", &one), 0);
    dev_cfg_t mine[IRUVC_MAX_DEVICES] = {};
    ASSERT_EQ(uvc_handle_list(one, mine), 1);
    EXPECT_EQ(uvc_handle_open(one, devs[0]), IRUVC_ERR_NO_DEVICE) << "entry 0 through sim:1";
    char small[4];
    EXPECT_EQ(uvc_handle_device_path(one, small, sizeof small), 0) << "nothing open: \"\"";
    EXPECT_STREQ(small, "");
    ASSERT_EQ(uvc_handle_open(one, mine[0]), 0);
    EXPECT_EQ(uvc_handle_device_path(one, small, sizeof small), IRUVC_ERR_PARAM);
    uvc_handle_release(one);
    uvc_handle_release(h);
}

// Three threads open, stream and close cameras through handles of their own, as fast as they
// can, each taking the first free one from plain sim-fast: no two ever hold one device, and
// every frame is whole and of the camera its handle opened.
TEST_F(IruvcTest, OpenCloseCyclesOfThreeHandlesFromThreeThreads)
{
    set_setting("QUILLET_SIM_DEVICES", "0bda:3901,0bda:3901,0bda:3901");
    set_setting("QUILLET_SIM_SCENE", "pattern");
    std::atomic<int> holders[3] = {{0}, {0}, {0}};
    std::atomic<int> failures{0};
    std::atomic<int> busy{0};
    auto run = [&](int seed) {
        for (int cycle = 0; cycle < 30 && failures.load() == 0; cycle++) {
            handle_stream_t s;
            const int rc = open_handle(&s, cycle % 2 == 0 ? "sim-fast" : nullptr);
            if (rc == IRUVC_ERR_BUSY || rc == IRUVC_ERR_NO_DEVICE) {
                // Another thread opened the listed device first, or all three are taken.
                busy++;
                end_handle(&s);
                continue;
            }
            if (rc != 0) {
                ADD_FAILURE() << "thread " << seed << " cycle " << cycle << ": " << rc;
                failures++;
                end_handle(&s);
                return;
            }
            const std::string path = device_path(s.handle);
            const int camera = path.size() == 5 ? path[4] - '0' : -1;
            if (camera < 0 || camera > 2 || holders[camera].fetch_add(1) != 0) {
                ADD_FAILURE() << path << " is held twice";
                failures++;
            }
            // Plain sim draws the rank of the entry among its kind: entry N shows scene N.
            for (uint64_t n = 0; n < 5; n++) {
                if (uvc_handle_frame_get(s.handle, s.frame.data()) != 0 ||
                    !whole_pattern_frame(s.frame, s.param.width, camera, n)) {
                    ADD_FAILURE() << path << " frame " << n << " is not its own or not whole";
                    failures++;
                    break;
                }
            }
            if (camera >= 0 && camera <= 2) {
                holders[camera].fetch_sub(1);
            }
            if (cycle % 3 == 0) {
                uvc_handle_stream_close(s.handle);
                uvc_handle_close(s.handle);
            }
            end_handle(&s);
        }
    };
    std::thread t0(run, 0), t1(run, 1), t2(run, 2);
    t0.join();
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    // Everything was given back: all three open at once again.
    handle_stream_t all[3];
    for (handle_stream_t& s : all) {
        ASSERT_EQ(open_handle(&s, "sim-fast"), 0);
    }
    for (handle_stream_t& s : all) {
        end_handle(&s);
    }
}

// ---- Settings of sim:N -----------------------------------------------------------------------

TEST_F(IruvcTest, FaultsAndTraceOfSimNActOnThatCameraAlone)
{
    const std::string dir = make_temp_dir("iruvc-handles");
    set_setting("QUILLET_SIM_DEVICES", "0bda:3901,0bda:3901");
    set_setting("QUILLET_SIM_TRACE", (dir + "/trace0.txt").c_str());
    set_setting("QUILLET_SIM_TRACE_1", (dir + "/trace1.txt").c_str());
    set_setting("QUILLET_SIM_FAULTS", "frame_get=ff");
    set_setting("QUILLET_SIM_FAULTS_1", "frame_get=sf");
    handle_stream_t a, b;
    ASSERT_EQ(open_handle(&a, "sim-fast:0"), 0);
    ASSERT_EQ(open_handle(&b, "sim-fast:1"), 0);
    const int a_results[] = {uvc_handle_frame_get(a.handle, a.frame.data()),
                             uvc_handle_frame_get(a.handle, a.frame.data()),
                             uvc_handle_frame_get(a.handle, a.frame.data())};
    const int b_results[] = {uvc_handle_frame_get(b.handle, b.frame.data()),
                             uvc_handle_frame_get(b.handle, b.frame.data()),
                             uvc_handle_frame_get(b.handle, b.frame.data())};
    EXPECT_EQ(std::vector<int>(a_results, a_results + 3), (std::vector<int>{-1, -1, 0}));
    EXPECT_EQ(std::vector<int>(b_results, b_results + 3), (std::vector<int>{0, -1, 0}));
    end_handle(&a);
    end_handle(&b);

    const std::vector<std::string> calls = {
        "uvc_camera_init",
        "uvc_camera_list",
        "uvc_camera_info_get 14593 3034",
        "uvc_camera_open 14593 3034",
        "uvc_camera_stream_start 14593 3034 3 256 384 196608 25 1000 null",
        "uvc_frame_get",
        "uvc_frame_get",
        "uvc_frame_get",
        "uvc_camera_release",
    };
    EXPECT_EQ(read_lines(dir + "/trace0.txt"), calls);
    EXPECT_EQ(read_lines(dir + "/trace1.txt"), calls);

    // A refused QUILLET_SIM_FAULTS_N is named, and fails that camera only.
    set_setting("QUILLET_SIM_FAULTS_1", "frame_get=x");
    uvc_handle_t* h = nullptr;
    fd_capture_t err;
    fd_capture_begin(&err, 2);
    EXPECT_EQ(uvc_handle_init("sim:1", &h), IRUVC_ERR_SETTING);
    EXPECT_NE(fd_capture_end(&err).find("QUILLET_SIM_FAULTS_1=\"frame_get=x\" refused"),
              std::string::npos);
    ASSERT_EQ(uvc_handle_init("sim:0", &h), 0);
    uvc_handle_release(h);
}

} // namespace

// sim:N past the devices QUILLET_SIM_DEVICES lists is named with how many there are, in words
// that fit the count, rather than read as a camera that is missing.
TEST_F(IruvcTest, SimNPastTheListedDevicesSaysHowManyAreListed)
{
    const struct {
        const char* devices; // QUILLET_SIM_DEVICES; null: the default of one
        const char* camera;
        const char* said; // "": nothing
    } cases[] = {
        {nullptr, "sim:1", "sim:1: only 1 simulated device is listed (QUILLET_SIM_DEVICES)"},
        {"0bda:3901,0bda:3901", "sim-fast:2",
         "sim-fast:2: only 2 simulated devices are listed (QUILLET_SIM_DEVICES)"},
        {"0bda:3901,0bda:3901", "sim:1", ""},
        {nullptr, "sim", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        set_setting("QUILLET_SIM_DEVICES", c.devices);
        uvc_handle_t* handle = nullptr;
        ASSERT_EQ(uvc_handle_init(c.camera, &handle), 0);
        dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
        fd_capture_t err;
        fd_capture_begin(&err, 2);
        const int listed = uvc_handle_list(handle, devs);
        const std::string said = fd_capture_end(&err);
        uvc_handle_release(handle);
        if (c.said[0] == '\0') {
            EXPECT_EQ(listed, 1);
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(listed, 0);
            EXPECT_EQ(said, std::string("libiruvc: ") + c.said + "\n");
        }
    }
}
