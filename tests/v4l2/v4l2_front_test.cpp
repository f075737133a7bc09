// The V4L2 camera through libiruvc's public functions, as capture calls them, with
// QUILLET_CAMERA=auto and the fake uvcvideo driver installed behind the seam.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_uvc.h"
#include "sdk/iruvc.h"
#include "support/child_process.h"
#include "v4l2/v4l2_sys.h"

namespace {

// Streams frames from fake cameras and checks the numbers they carry, the errors returned and what
// is left open afterwards. The fixture serves the tests that use the library's single global
// camera: SetUp builds a webcam and a thermal camera, open_thermal fills param, and each test
// starts, fetches and closes with it. The two tests at the end go through uvc_handle_t objects
// instead and do their own setup and cleanup. The fake's state and the installed seam are shared
// by the whole process, so a test has to release its cameras before it resets the seam.
class v4l2_front_test : public ::testing::Test {
  protected:
    // The fake tree is built before the library is pointed at it. root is a member, so the
    // characters behind root.c_str() last until TearDown has set the sysfs root back to null.
    void SetUp() override
    {
        root = make_temp_dir("quillet-v4l2-front");
        fake_uvc_reset();
        fake_uvc_build(root, {fake_webcam("1-1", 0), fake_thermal_camera("1-2", 2)}, -1);
        v4l2_set_sys(fake_uvc_sys());
        v4l2_set_sysfs_root(root.c_str());
        setenv("QUILLET_CAMERA", "auto", 1);
        unsetenv("QUILLET_SIM_TRACE");
    }

    // Release comes first, because the counts would otherwise include what a test still holds, and
    // because it must run while the fake is still installed. The counts use EXPECT, so a failed
    // one does not skip the cleanup below it.
    void TearDown() override
    {
        uvc_camera_release();
        EXPECT_EQ(fake_uvc_open_count(), 0) << "descriptors left open";
        EXPECT_EQ(fake_uvc_mapping_count(), 0) << "buffers left mapped";
        EXPECT_EQ(fake_uvc_misuse_count(), 0) << "calls the kernel would refuse";
        v4l2_set_sys(nullptr);
        v4l2_set_sysfs_root(nullptr);
        unsetenv("QUILLET_CAMERA");
        std::filesystem::remove_all(root);
    }

    // Capture's own opening sequence: the thermal camera, its third mode.
    void open_thermal()
    {
        ASSERT_EQ(uvc_camera_init(), 0);
        // The list call is given no capacity, so the buffer has the full IRUVC_MAX_DEVICES
        // entries. The vector zeroes them, which is why an entry the library left alone reads as a
        // null name.
        std::vector<dev_cfg_t> devs(IRUVC_MAX_DEVICES);
        ASSERT_EQ(uvc_camera_list(devs.data()), 2);
        // The list follows the order given to fake_uvc_build, with the webcam at 0 and the thermal
        // camera at 1. The ids confirm that index before it is used to open anything.
        ASSERT_EQ(devs[1].vid, 0x0bda);
        ASSERT_EQ(devs[1].pid, 0x3901);
        EXPECT_EQ(devs[2].name, nullptr) << "entries past the last device stay zero";
        std::vector<camera_stream_info_t> modes(IRUVC_MAX_STREAM_MODES);
        ASSERT_EQ(uvc_camera_info_get(devs[1], modes.data()), 4);
        ASSERT_EQ(uvc_camera_open(devs[1]), 0);
        // The fixture gives param no initial value, so it is cleared here; any field not set below
        // is zero when the stream starts.
        std::memset(&param, 0, sizeof param);
        param.dev_cfg = devs[1];
        param.stream_tag = modes[2].stream_tag;
        param.width = modes[2].width;
        param.height = modes[2].height;
        // frame_size is in bytes, two for each sample: 256 x 384 x 2 = 196608.
        param.frame_size = param.width * param.height * 2;
        param.fps = modes[2].fps[0];
        param.timeout_ms = 1000;
        ASSERT_EQ(param.frame_size, 196608u);
        ASSERT_EQ(param.fps, 25);
    }

    std::string root;
    camera_param_t param;
};

TEST_F(v4l2_front_test, capture_path_streams_frames_and_commands_are_refused)
{
    open_thermal();
    void* buf = uvc_frame_buf_create(param);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(uvc_camera_stream_start(param, nullptr), 0);
    ASSERT_EQ(vdcmd_init(), 0);
    // The fake fills its n-th frame with the value n, from 1, so a lost, repeated or reordered
    // frame breaks the equality. Checking sample 0 and sample 196608 / 2 - 1 = 98303 also catches
    // a frame that was copied short.
    for (uint16_t want = 1; want <= 25; ++want) {
        ASSERT_EQ(uvc_frame_get(buf), 0);
        const uint16_t* samples = static_cast<const uint16_t*>(buf);
        EXPECT_EQ(samples[0], want);
        EXPECT_EQ(samples[param.frame_size / 2 - 1], want);
    }
    testing::internal::CaptureStderr();
    uint8_t info[8] = {0};
    uint8_t gamma[5] = {0};
    EXPECT_EQ(get_device_info(0, info), IRUVC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(shutter_manual_switch(0), IRUVC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(zoom_center_up(0, 4), IRUVC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(gamma_param_get(gamma), IRUVC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(tpd_show_point_temp(0, 0, dev_point_t{10, 20}), IRUVC_ERR_NOT_SUPPORTED);
    std::string err = testing::internal::GetCapturedStderr();
    // Counting newlines counts messages: the five refused commands above may print one line
    // between them, not one each.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(uvc_camera_stream_close(), 0);
    uvc_frame_buf_release(buf);
    uvc_camera_close();
    // Checked here as well as in TearDown, because TearDown calls uvc_camera_release first; at
    // this point uvc_camera_close alone must have given the descriptor back.
    EXPECT_EQ(fake_uvc_open_count(), 0);
}

TEST_F(v4l2_front_test, an_unplugged_camera_ends_capture_by_three_failures_in_a_row)
{
    fake_uvc_faults().unplug_after = 7;
    open_thermal();
    void* buf = uvc_frame_buf_create(param);
    ASSERT_EQ(uvc_camera_stream_start(param, nullptr), 0);
    // The acquisition thread's rule: the third failed fetch in a row ends the stream.
    testing::internal::CaptureStderr();
    int frames = 0;
    int failures = 0;
    // Fetches 0 to 6 succeed and 7, 8 and 9 fail, so the loop ends with 7 frames, the number set
    // in unplug_after. The limit of 100 turns a camera that never fails into a test failure
    // instead of an endless loop.
    for (int fetches = 0; failures < 3; ++fetches) {
        ASSERT_LT(fetches, 100) << "the fetches never failed three times in a row";
        if (uvc_frame_get(buf) < 0) {
            ++failures;
        } else {
            // A good frame clears the count, so only failures in a row add up to three.
            failures = 0;
            ++frames;
        }
    }
    // Ends the capture and drops its text; googletest allows only one stderr capture at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames, 7);
    EXPECT_EQ(uvc_camera_stream_close(), 0);
    uvc_frame_buf_release(buf);
    uvc_camera_close();
}

// Atomic because the stream's callback adds to it while the test body polls it. Its address
// doubles as the user pointer that count_frame expects back.
std::atomic<int> callback_frames{0};

// Counts a frame only if it holds data (frame numbers start at 1, so a first sample of 0 means
// unfilled) and the user pointer came through unchanged. Either fault shows as a count that stays
// short of 10.
void count_frame(uint16_t* frame, void* usr_param)
{
    if (frame[0] != 0 && usr_param == &callback_frames) {
        callback_frames.fetch_add(1);
    }
}

TEST_F(v4l2_front_test, a_callback_stream_delivers_frames_until_closed)
{
    open_thermal();
    // The counter outlives a single run of the test, so it is cleared, and before the stream
    // starts so that no frame is lost from the count.
    callback_frames.store(0);
    user_callback_t cb = {count_frame, &callback_frames};
    ASSERT_EQ(uvc_camera_stream_start(param, &cb), 0);
    // Ten frames at 25 a second take 0.4 s, so 20 s leaves ample room for a slow machine and still
    // ends a stream that delivers nothing. More frames may arrive after the loop, hence the GE
    // below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (callback_frames.load() < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(callback_frames.load(), 10);
    EXPECT_EQ(uvc_camera_stream_close(), 0);
    uvc_camera_close();
}

// Two thermal cameras of one kind, each through a handle of its own: the first free one for
// "auto", the other by its node; every frame whole and its own camera's, none open twice.
TEST(v4l2_two_cameras, stream_at_once_through_two_handles)
{
    const std::string root = make_temp_dir("quillet-v4l2-two");
    fake_uvc_reset();
    fake_uvc_build(root,
                   {fake_webcam("1-1", 0), fake_thermal_camera("1-2", 2),
                    fake_thermal_camera("1-3", 4, 20000)},
                   -1);
    v4l2_set_sys(fake_uvc_sys());
    v4l2_set_sysfs_root(root.c_str());
    unsetenv("QUILLET_SIM_TRACE");

    struct cam_t {
        uvc_handle_t* h = nullptr;
        camera_param_t param{};
        std::vector<uint16_t> frame;
    };
    // Opens the first thermal camera the handle lists, in its third mode.
    auto open = [](cam_t* c, const char* name) {
        // -100, -101 and -102 tell which step failed when an assertion prints the result. Codes
        // from opening and starting are passed on unchanged, so a caller can compare them with
        // IRUVC_ERR_BUSY.
        if (uvc_handle_init(name, &c->h) != 0) {
            return -100;
        }
        dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
        const int n = uvc_handle_list(c->h, devs);
        // A negative n, an error from the list call, is taken as an empty range: the search then
        // returns devs itself, which the test below reads as not found.
        const dev_cfg_t* d = std::find_if(devs, devs + std::max(n, 0), [](const dev_cfg_t& x) {
            return x.vid == 0x0bda && x.pid == 0x3901;
        });
        if (d == devs + std::max(n, 0)) {
            return -101;
        }
        camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
        if (uvc_handle_info_get(c->h, *d, modes) != 4) {
            return -102;
        }
        int rc = uvc_handle_open(c->h, *d);
        if (rc < 0) {
            return rc;
        }
        c->param.dev_cfg = *d;
        c->param.stream_tag = modes[2].stream_tag;
        c->param.width = modes[2].width;
        c->param.height = modes[2].height;
        c->param.frame_size = c->param.width * c->param.height * 2;
        c->param.fps = 25;
        c->param.timeout_ms = 1000;
        c->frame.assign(c->param.frame_size / 2, 0);
        return uvc_handle_stream_start(c->h, c->param, nullptr);
    };
    cam_t a, b, again;
    ASSERT_EQ(open(&a, "auto"), 0);
    // Both cameras have the same vid and pid, so the search in open cannot tell them apart; the
    // choice is the library's, and the paths below show which camera each handle got.
    ASSERT_EQ(open(&b, "auto"), 0) << "auto takes the thermal camera not open already";
    char path[IRUVC_PATH_BYTES] = "";
    ASSERT_EQ(uvc_handle_device_path(a.h, path, sizeof path), 0);
    EXPECT_STREQ(path, "v4l2:/dev/video2");
    ASSERT_EQ(uvc_handle_device_path(b.h, path, sizeof path), 0);
    EXPECT_STREQ(path, "v4l2:/dev/video4");
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(&again, "v4l2:/dev/video4"), IRUVC_ERR_BUSY);
    testing::internal::GetCapturedStderr();
    // The open was refused but the handle had already been created, so it still has to be
    // released.
    uvc_handle_release(again.h);

    // The listing of every device, taken while both stream.
    uvc_handle_t* lister = nullptr;
    ASSERT_EQ(uvc_handle_init("auto", &lister), 0);
    uvc_device_entry_t entries[8] = {};
    ASSERT_EQ(uvc_handle_list_entries(lister, entries, 8), 3);
    EXPECT_STREQ(entries[0].path, "v4l2:/dev/video0");
    EXPECT_EQ(entries[0].open_in_process, 0);
    EXPECT_STREQ(entries[2].path, "v4l2:/dev/video4");
    EXPECT_EQ(entries[2].open_in_process, 1);
    uvc_handle_release(lister);

    // auto:N names the N-th of the listing alone, open elsewhere or not.
    uvc_handle_t* third = nullptr;
    // N counts from 0 and includes the webcam: 0 is video0, 1 is video2 and 2 is video4, the one b
    // is streaming. Listing it works; only the open further down is refused.
    ASSERT_EQ(uvc_handle_init("auto:2", &third), 0);
    dev_cfg_t one[IRUVC_MAX_DEVICES] = {};
    ASSERT_EQ(uvc_handle_list(third, one), 1);
    ASSERT_EQ(uvc_handle_list_entries(third, entries, 8), 1);
    EXPECT_STREQ(entries[0].path, "v4l2:/dev/video4");
    testing::internal::CaptureStderr();
    EXPECT_EQ(uvc_handle_open(third, one[0]), IRUVC_ERR_BUSY);
    testing::internal::GetCapturedStderr();
    uvc_handle_release(third);

    // Frame 3 is all 3 from a and all 20003 from b, so with 30 frames the two ranges cannot meet
    // and a sample from the wrong camera shows. The first fetch must still give frame 1, although
    // both streams have been running through the listings and refused opens above.
    for (uint16_t k = 1; k <= 30; ++k) {
        for (cam_t* c : {&a, &b}) {
            ASSERT_EQ(uvc_handle_frame_get(c->h, c->frame.data()), 0);
            const uint16_t want = static_cast<uint16_t>((c == &b ? 20000 : 0) + k);
            ASSERT_TRUE(std::all_of(c->frame.begin(), c->frame.end(),
                                    [want](uint16_t v) { return v == want; }))
                << (c == &a ? "first" : "second") << " camera, frame " << k;
        }
    }
    EXPECT_EQ(uvc_handle_stream_close(a.h), 0);
    uvc_handle_release(a.h);
    ASSERT_EQ(uvc_handle_frame_get(b.h, b.frame.data()), 0) << "the other streams on";
    // b is released while still streaming, without a stream close, so the counts below also check
    // that release alone unmaps the buffers and closes the descriptor.
    uvc_handle_release(b.h);
    EXPECT_EQ(fake_uvc_open_count(), 0) << "descriptors left open";
    EXPECT_EQ(fake_uvc_mapping_count(), 0) << "buffers left mapped";
    EXPECT_EQ(fake_uvc_misuse_count(), 0) << "calls the kernel would refuse";
    v4l2_set_sys(nullptr);
    v4l2_set_sysfs_root(nullptr);
    std::filesystem::remove_all(root);
}

// A camera on a port, through a handle: named by its port whatever its node; unplugged mid-stream
// it is gone (not merely slow), and while it is away the other camera of its model, free on
// another port, is never taken; it returns as another /dev/videoN on the same port and streams
// its own frames in the same mode again.
TEST(v4l2_ports, a_vanished_node_returns_on_its_port_as_another_node)
{
    const std::string root = make_temp_dir("quillet-v4l2-ports");
    fake_uvc_reset();
    fake_uvc_build(root, {fake_thermal_camera("1-2", 2), fake_thermal_camera("1-3", 4, 20000)}, -1);
    v4l2_set_sys(fake_uvc_sys());
    v4l2_set_sysfs_root(root.c_str());
    unsetenv("QUILLET_SIM_TRACE");

    // Opens the one thermal camera a handle of name lists, in its third mode.
    auto open = [](const char* name, uvc_handle_t** h, camera_param_t* param) {
        if (uvc_handle_init(name, h) != 0) {
            return -100;
        }
        dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
        // The name already picks out one camera, so the first entry is taken without comparing
        // ids. Fewer than 1 covers both an empty list and a negative error.
        if (uvc_handle_list(*h, devs) < 1) {
            return -101;
        }
        camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
        if (uvc_handle_info_get(*h, devs[0], modes) != 4) {
            return -102;
        }
        int rc = uvc_handle_open(*h, devs[0]);
        if (rc < 0) {
            return rc;
        }
        std::memset(param, 0, sizeof *param);
        param->dev_cfg = devs[0];
        param->stream_tag = modes[2].stream_tag;
        param->width = modes[2].width;
        param->height = modes[2].height;
        param->frame_size = param->width * param->height * 2;
        param->fps = 25;
        param->timeout_ms = 1000;
        return uvc_handle_stream_start(*h, *param, nullptr);
    };
    // Asking for the path is expected to succeed even while the camera is away; the answer is then
    // an empty string.
    auto path_of = [](uvc_handle_t* h) {
        char path[IRUVC_PATH_BYTES] = "";
        EXPECT_EQ(uvc_handle_device_path(h, path, sizeof path), 0);
        return std::string(path);
    };

    // The listing tells each camera's port, the name usb:PORT takes.
    uvc_handle_t* lister = nullptr;
    ASSERT_EQ(uvc_handle_init("auto", &lister), 0);
    uvc_device_entry_t entries[4] = {};
    ASSERT_EQ(uvc_handle_list_entries(lister, entries, 4), 2);
    EXPECT_STREQ(entries[0].port, "1-2");
    EXPECT_STREQ(entries[1].port, "1-3");
    uvc_handle_release(lister);

    uvc_handle_t* h = nullptr;
    camera_param_t param{};
    ASSERT_EQ(open("usb:1-3", &h, &param), 0);
    EXPECT_EQ(path_of(h), "v4l2:/dev/video4") << "usb:1-3 is the camera on port 1-3";
    std::vector<uint16_t> frame(param.frame_size / 2);
    auto all_are = [&frame](uint16_t want) {
        return std::all_of(frame.begin(), frame.end(), [want](uint16_t v) { return v == want; });
    };
    for (uint16_t k = 1; k <= 5; ++k) {
        ASSERT_EQ(uvc_handle_frame_get(h, frame.data()), 0);
        ASSERT_TRUE(all_are(static_cast<uint16_t>(20000 + k))) << "frame " << k;
    }

    testing::internal::CaptureStderr();
    fake_uvc_unplug("1-3");
    EXPECT_EQ(uvc_handle_frame_get(h, frame.data()), IRUVC_ERR_NO_DEVICE) << "gone, not failed";
    EXPECT_EQ(uvc_handle_reconnect(h), IRUVC_ERR_NO_DEVICE) << "nothing on port 1-3 yet";
    EXPECT_EQ(path_of(h), "") << "the camera on port 1-2, of the same model, is not taken";
    // A second try gives the same answer, so a failed reconnect leaves the handle fit to be tried
    // again, as it is after the replug.
    EXPECT_EQ(uvc_handle_reconnect(h), IRUVC_ERR_NO_DEVICE);
    testing::internal::GetCapturedStderr();

    fake_uvc_replug("1-3", 6);
    // This one call has to find the new node, open it and restart the stream, since the test
    // fetches straight afterwards. The numbers begin again at 20001.
    ASSERT_EQ(uvc_handle_reconnect(h), 0);
    EXPECT_EQ(path_of(h), "v4l2:/dev/video6");
    for (uint16_t k = 1; k <= 5; ++k) {
        ASSERT_EQ(uvc_handle_frame_get(h, frame.data()), 0);
        ASSERT_TRUE(all_are(static_cast<uint16_t>(20000 + k))) << "frame " << k << " after";
    }
    fake_stream_view_t view = fake_uvc_stream(6);
    EXPECT_TRUE(view.streaming);
    EXPECT_EQ(view.width, 256u);
    EXPECT_EQ(view.height, 384u) << "the same mode as before";
    // V4L2 states the time per frame, not the rate: 1/25 s is the 25 frames a second asked for in
    // open.
    EXPECT_EQ(view.interval.numerator, 1u);
    EXPECT_EQ(view.interval.denominator, 25u);

    // A port with no camera lists nothing, and says so.
    uvc_handle_t* none = nullptr;
    // Creating a handle for an empty port succeeds; the absence shows only when it is asked to
    // list.
    ASSERT_EQ(uvc_handle_init("usb:9-9", &none), 0);
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(uvc_handle_list(none, devs), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no camera on USB port 9-9"), std::string::npos) << err;
    uvc_handle_release(none);

    uvc_handle_release(h);
    EXPECT_EQ(fake_uvc_open_count(), 0) << "descriptors left open";
    EXPECT_EQ(fake_uvc_mapping_count(), 0) << "buffers left mapped";
    EXPECT_EQ(fake_uvc_misuse_count(), 0) << "calls the kernel would refuse";
    v4l2_set_sys(nullptr);
    v4l2_set_sysfs_root(nullptr);
    std::filesystem::remove_all(root);
}

} // namespace
