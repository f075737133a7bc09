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

class v4l2_front_test : public ::testing::Test {
  protected:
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
        std::vector<dev_cfg_t> devs(IRUVC_MAX_DEVICES);
        ASSERT_EQ(uvc_camera_list(devs.data()), 2);
        ASSERT_EQ(devs[1].vid, 0x0bda);
        ASSERT_EQ(devs[1].pid, 0x3901);
        EXPECT_EQ(devs[2].name, nullptr) << "entries past the last device stay zero";
        std::vector<camera_stream_info_t> modes(IRUVC_MAX_STREAM_MODES);
        ASSERT_EQ(uvc_camera_info_get(devs[1], modes.data()), 4);
        ASSERT_EQ(uvc_camera_open(devs[1]), 0);
        std::memset(&param, 0, sizeof param);
        param.dev_cfg = devs[1];
        param.stream_tag = modes[2].stream_tag;
        param.width = modes[2].width;
        param.height = modes[2].height;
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
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(uvc_camera_stream_close(), 0);
    uvc_frame_buf_release(buf);
    uvc_camera_close();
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
    for (int fetches = 0; failures < 3; ++fetches) {
        ASSERT_LT(fetches, 100) << "the fetches never failed three times in a row";
        if (uvc_frame_get(buf) < 0) {
            ++failures;
        } else {
            failures = 0;
            ++frames;
        }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames, 7);
    EXPECT_EQ(uvc_camera_stream_close(), 0);
    uvc_frame_buf_release(buf);
    uvc_camera_close();
}

std::atomic<int> callback_frames{0};

void count_frame(uint16_t* frame, void* usr_param)
{
    if (frame[0] != 0 && usr_param == &callback_frames) {
        callback_frames.fetch_add(1);
    }
}

TEST_F(v4l2_front_test, a_callback_stream_delivers_frames_until_closed)
{
    open_thermal();
    callback_frames.store(0);
    user_callback_t cb = {count_frame, &callback_frames};
    ASSERT_EQ(uvc_camera_stream_start(param, &cb), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (callback_frames.load() < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(callback_frames.load(), 10);
    EXPECT_EQ(uvc_camera_stream_close(), 0);
    uvc_camera_close();
}

} // namespace
