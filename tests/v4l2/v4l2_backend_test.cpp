// The V4L2 backend against the fake uvcvideo driver: listing, modes, streaming, and the ways a
// real device fails. Every case ends with the backend released and checks that no descriptor
// or mapping was left behind and that no call was one the kernel would refuse.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "backend.h"
#include "fake_uvc.h"
#include "support/child_process.h"
#include "v4l2/v4l2_sys.h"

namespace {

const uint32_t thermal_frame_size = 256 * 384 * 2;

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class v4l2_backend_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = make_temp_dir("quillet-v4l2");
        fake_uvc_reset();
        v4l2_set_sys(fake_uvc_sys());
        v4l2_set_sysfs_root(root.c_str());
        backend = v4l2_backend();
        ASSERT_NE(backend, nullptr);
    }

    void TearDown() override
    {
        if (self != nullptr) {
            backend->release(self);
            self = nullptr;
        }
        EXPECT_EQ(fake_uvc_open_count(), 0) << "descriptors left open";
        EXPECT_EQ(fake_uvc_mapping_count(), 0) << "buffers left mapped";
        EXPECT_EQ(fake_uvc_misuse_count(), 0) << "calls the kernel would refuse";
        v4l2_set_sys(nullptr);
        v4l2_set_sysfs_root(nullptr);
        std::filesystem::remove_all(root);
    }

    // The usual desk: a webcam (video0, video1) and the thermal camera (video2, video3).
    void build_desk()
    {
        fake_uvc_build(root, {fake_webcam("1-1", 0), fake_thermal_camera("1-2", 2)}, 20);
        ASSERT_EQ(backend->init(&target, &self), 0);
    }

    std::vector<dev_cfg_t> list()
    {
        std::vector<dev_cfg_t> devs(IRUVC_MAX_DEVICES);
        int n = backend->list(self, devs.data(), nullptr, IRUVC_MAX_DEVICES);
        EXPECT_GE(n, 0);
        devs.resize(static_cast<size_t>(std::max(n, 0)));
        return devs;
    }

    dev_cfg_t thermal()
    {
        for (const dev_cfg_t& d : list()) {
            if (d.vid == 0x0bda && d.pid == 0x3901) {
                return d;
            }
        }
        ADD_FAILURE() << "the thermal camera was not listed";
        return dev_cfg_t{};
    }

    std::vector<camera_stream_info_t> modes_of(const dev_cfg_t& dev)
    {
        std::vector<camera_stream_info_t> modes(IRUVC_MAX_STREAM_MODES);
        int n = backend->info_get(self, &dev, modes.data(), IRUVC_MAX_STREAM_MODES);
        EXPECT_GE(n, 0);
        modes.resize(static_cast<size_t>(std::max(n, 0)));
        return modes;
    }

    static camera_param_t param_for(const dev_cfg_t& dev, const camera_stream_info_t& mode, int fps)
    {
        camera_param_t p;
        std::memset(&p, 0, sizeof p);
        p.dev_cfg = dev;
        p.stream_tag = mode.stream_tag;
        p.width = mode.width;
        p.height = mode.height;
        p.frame_size = mode.width * mode.height * 2;
        p.fps = fps;
        p.timeout_ms = 1000;
        return p;
    }

    // Opens the thermal camera and streams its third mode (256 × 384) at 25 frames a second.
    void start_thermal()
    {
        build_desk();
        dev_cfg_t dev = thermal();
        std::vector<camera_stream_info_t> modes = modes_of(dev);
        ASSERT_GE(modes.size(), 3u);
        ASSERT_EQ(backend->open(self, &dev), 0);
        camera_param_t p = param_for(dev, modes[2], modes[2].fps[0]);
        ASSERT_EQ(backend->stream_start(self, &p), 0);
    }

    // Fetches one frame; returns the result, with *sequence the frame number it carries.
    int fetch(uint32_t* sequence, uint32_t timeout_ms = 1000)
    {
        frame.assign(thermal_frame_size, 0);
        int r = backend->frame_get(self, frame.data(), thermal_frame_size, timeout_ms);
        uint16_t first;
        std::memcpy(&first, frame.data(), 2);
        *sequence = first;
        if (r >= 0) {
            // The whole frame, not just its start, must be this frame's.
            const uint16_t* samples = reinterpret_cast<const uint16_t*>(frame.data());
            size_t n = thermal_frame_size / 2;
            EXPECT_TRUE(std::all_of(samples, samples + n, [&](uint16_t s) { return s == first; }))
                << "frame " << first << " is mixed with another";
        }
        return r;
    }

    std::string root;
    const uvc_backend_t* backend = nullptr;
    backend_target_t target{0, -1, nullptr};
    void* self = nullptr; // the backend's instance, from init
    std::vector<uint8_t> frame;
};

// ---- Listing ---------------------------------------------------------------------------

TEST_F(v4l2_backend_test, lists_capture_nodes_of_usb_devices_in_node_order)
{
    fake_usb_device_t nameless = fake_thermal_camera("1-3", 10);
    nameless.node_name = ""; // falls back to the USB product string
    fake_uvc_build(root, {nameless, fake_webcam("1-1", 0), fake_thermal_camera("1-2", 2)}, 20);
    ASSERT_EQ(backend->init(&target, &self), 0);

    std::vector<dev_cfg_t> devs = list();
    // Metadata nodes (1, 3, 11) and the loopback node (20) are left out; 10 sorts after 2.
    ASSERT_EQ(devs.size(), 3u);
    EXPECT_EQ(devs[0].vid, 0x046d);
    EXPECT_EQ(devs[0].pid, 0x0825);
    EXPECT_STREQ(devs[0].name, "UVC Camera (046d:0825)");
    EXPECT_EQ(devs[1].vid, 0x0bda);
    EXPECT_EQ(devs[1].pid, 0x3901);
    EXPECT_STREQ(devs[1].name, "Thermal Camera: Thermal Camera");
    EXPECT_EQ(devs[2].vid, 0x0bda);
    EXPECT_EQ(devs[2].pid, 0x3901);
    EXPECT_STREQ(devs[2].name, "USB Camera");

    // A second listing keeps the names of the first valid (they live until release).
    const char* first_name = devs[1].name;
    std::vector<dev_cfg_t> again = list();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_STREQ(first_name, "Thermal Camera: Thermal Camera");

    // The caller's capacity is respected.
    std::vector<dev_cfg_t> one(1);
    EXPECT_EQ(backend->list(self, one.data(), nullptr, 1), 1);
    EXPECT_EQ(one[0].vid, 0x046d);
}

TEST_F(v4l2_backend_test, no_video4linux_class_lists_nothing)
{
    ASSERT_EQ(backend->init(&target, &self), 0);
    EXPECT_TRUE(list().empty());
}

TEST_F(v4l2_backend_test, a_node_gone_before_the_listing_opens_it_is_skipped)
{
    build_desk();
    fake_uvc_node(2)->gone = true;
    std::vector<dev_cfg_t> devs = list();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].vid, 0x046d);
}

TEST_F(v4l2_backend_test, a_node_gone_after_the_listing_is_no_device)
{
    build_desk();
    dev_cfg_t dev = thermal();
    fake_uvc_node(2)->gone = true;
    testing::internal::CaptureStderr();
    std::vector<camera_stream_info_t> modes(IRUVC_MAX_STREAM_MODES);
    EXPECT_EQ(backend->info_get(self, &dev, modes.data(), IRUVC_MAX_STREAM_MODES),
              IRUVC_ERR_NO_DEVICE);
    EXPECT_EQ(backend->open(self, &dev), IRUVC_ERR_NO_DEVICE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/dev/video2"), std::string::npos) << err;

    dev_cfg_t unknown = {0x1234, 0x0bda, "never listed"};
    EXPECT_EQ(backend->open(self, &unknown), IRUVC_ERR_NO_DEVICE);
}

TEST_F(v4l2_backend_test, permission_denied_names_the_node_and_the_fix)
{
    build_desk();
    fake_uvc_node(2)->denied = true;
    fake_uvc_node(3)->denied = true;
    // Without permission the capture node cannot be asked, but it is still listed (its
    // metadata node is not), so that opening it can say what is wrong.
    std::vector<dev_cfg_t> devs = list();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[1].vid, 0x0bda);

    testing::internal::CaptureStderr();
    EXPECT_EQ(backend->open(self, &devs[1]), IRUVC_ERR_ACCESS);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "libiruvc: cannot open /dev/video2: permission denied; install "
                   "packaging/udev/60-quillet-camera.rules (see README)\n");
}

// ---- Modes -----------------------------------------------------------------------------

TEST_F(v4l2_backend_test, reports_the_sixteen_bit_modes_in_enumeration_order)
{
    build_desk();
    struct expected_t {
        uint32_t width;
        uint32_t height;
        std::vector<int> fps;
    };
    const std::vector<expected_t> expected = {
        {256, 192, {25, 9}}, // enumerated slowest first
        {256, 196, {25}},
        {256, 384, {25, 15}}, // 1001/15000 s rounds to 15
        {256, 392, {25}},
    };
    dev_cfg_t dev = thermal();
    std::vector<camera_stream_info_t> modes = modes_of(dev);
    ASSERT_EQ(modes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("mode " + std::to_string(i));
        EXPECT_EQ(modes[i].width, expected[i].width);
        EXPECT_EQ(modes[i].height, expected[i].height);
        EXPECT_EQ(modes[i].pixel_format, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
        std::vector<int> fps(modes[i].fps, modes[i].fps + 32);
        std::vector<int> want = expected[i].fps;
        want.resize(32, 0);
        EXPECT_EQ(fps, want);
    }
    // Each mode has its own tag, and asking again gives the same answer.
    for (size_t i = 1; i < modes.size(); ++i) {
        EXPECT_NE(modes[i].stream_tag, modes[i - 1].stream_tag);
    }
    std::vector<camera_stream_info_t> again = modes_of(dev);
    ASSERT_EQ(again.size(), modes.size());
    EXPECT_EQ(std::memcmp(again.data(), modes.data(), modes.size() * sizeof modes[0]), 0);

    // The webcam's MJPEG format is skipped too; only its YUYV sizes remain.
    dev_cfg_t webcam = list()[0];
    std::vector<camera_stream_info_t> cam = modes_of(webcam);
    ASSERT_EQ(cam.size(), 2u);
    EXPECT_EQ(cam[0].width, 640u);
    EXPECT_EQ(cam[0].fps[0], 30);
    EXPECT_EQ(cam[0].fps[1], 15);
    EXPECT_EQ(cam[1].width, 320u);
}

// A rate outside 1 to 1000 frames a second is not believed: 1/0xFFFFFFFF s would wrap a 32-bit
// rate negative (and with it capture's frame budget), and an interval that rounds to no rate
// at all would leave a budget of nothing.
TEST_F(v4l2_backend_test, frame_rates_outside_one_to_a_thousand_are_refused_with_a_line)
{
    fake_usb_device_t camera = fake_thermal_camera("1-2", 2);
    camera.nodes[0].formats[1].sizes[2].intervals = {{1, 0xFFFFFFFFu}, {1, 25},          {1, 1000},
                                                     {1, 1001},        {0xFFFFFFFFu, 1}, {2, 1}};
    fake_uvc_build(root, {camera}, -1);
    ASSERT_EQ(backend->init(&target, &self), 0);
    testing::internal::CaptureStderr();
    std::vector<camera_stream_info_t> modes = modes_of(thermal());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(modes.size(), 3u);
    std::vector<int> fps(modes[2].fps, modes[2].fps + 4);
    EXPECT_EQ(fps, (std::vector<int>{1000, 25, 1, 0}));
    EXPECT_EQ(count_of(err, "refused"), 3u) << err;
    EXPECT_NE(err.find("256x384: frame interval 1/4294967295 s refused: 4294967295 frames a "
                       "second is outside 1 to 1000"),
              std::string::npos)
        << err;
}

// ---- Starting a stream -----------------------------------------------------------------

TEST_F(v4l2_backend_test, start_sets_the_mode_and_rate_and_queues_every_buffer)
{
    build_desk();
    dev_cfg_t dev = thermal();
    std::vector<camera_stream_info_t> modes = modes_of(dev);
    ASSERT_EQ(modes.size(), 4u);
    ASSERT_EQ(backend->open(self, &dev), 0);
    struct start_case_t {
        size_t mode;
        int fps;
        fake_interval_t interval;
    };
    const start_case_t cases[] = {
        {2, 25, {1, 25}},
        {0, 9, {1, 9}},
        {2, 15, {1001, 15000}},
        {3, 25, {1, 25}},
    };
    for (const start_case_t& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " at " + std::to_string(c.fps));
        camera_param_t p = param_for(dev, modes[c.mode], c.fps);
        ASSERT_EQ(backend->stream_start(self, &p), 0);
        fake_stream_view_t view = fake_uvc_stream(2);
        EXPECT_TRUE(view.streaming);
        EXPECT_EQ(view.width, modes[c.mode].width);
        EXPECT_EQ(view.height, modes[c.mode].height);
        EXPECT_EQ(view.fourcc, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
        EXPECT_EQ(view.interval.numerator, c.interval.numerator);
        EXPECT_EQ(view.interval.denominator, c.interval.denominator);
        EXPECT_GE(view.buffers, 2u);
        EXPECT_EQ(view.queued, view.buffers);
        EXPECT_EQ(fake_uvc_mapping_count(), static_cast<int>(view.buffers));
        EXPECT_EQ(backend->stream_start(self, &p), IRUVC_ERR_STATE);
        ASSERT_EQ(backend->stream_close(self), 0);
        EXPECT_FALSE(fake_uvc_stream(2).streaming);
        EXPECT_EQ(fake_uvc_stream(2).buffers, 0u);
        EXPECT_EQ(fake_uvc_mapping_count(), 0);
    }
}

TEST_F(v4l2_backend_test, start_refuses_a_mode_the_device_did_not_report)
{
    build_desk();
    dev_cfg_t dev = thermal();
    std::vector<camera_stream_info_t> modes = modes_of(dev);
    ASSERT_EQ(modes.size(), 4u);
    camera_param_t good = param_for(dev, modes[2], 25);
    EXPECT_EQ(backend->stream_start(self, &good), IRUVC_ERR_STATE) << "not open yet";
    ASSERT_EQ(backend->open(self, &dev), 0);

    camera_param_t zero; // what capture builds from a mode the device did not report
    std::memset(&zero, 0, sizeof zero);
    camera_param_t other_size = good; // a tag of one mode with the size of another
    other_size.width = 256;
    other_size.height = 192;
    camera_param_t foreign = good; // a tag that was never handed out
    foreign.stream_tag = 0x1234;
    camera_param_t beyond = good; // a size index past the format's last size
    beyond.stream_tag = (good.stream_tag & ~(0xffffull << 32)) | (9ull << 32);
    testing::internal::CaptureStderr();
    for (camera_param_t* p : {&zero, &other_size, &foreign, &beyond}) {
        EXPECT_EQ(backend->stream_start(self, p), IRUVC_ERR_PARAM);
        EXPECT_EQ(fake_uvc_stream(2).buffers, 0u);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "libiruvc: stream tag"), 4u) << err;
    // None of it stuck: the real mode still starts.
    EXPECT_EQ(backend->stream_start(self, &good), 0);
}

// ---- Fetching frames -------------------------------------------------------------------

TEST_F(v4l2_backend_test, frames_arrive_at_the_frame_rate_one_after_another)
{
    start_thermal();
    const int64_t start = fake_uvc_now();
    for (uint32_t want = 1; want <= 50; ++want) {
        uint32_t seq = 0;
        ASSERT_EQ(fetch(&seq), 0);
        ASSERT_EQ(seq, want);
    }
    // 50 frames at 25 a second: two seconds of the camera's time, no frame skipped.
    EXPECT_EQ(fake_uvc_now() - start, 2000);
    EXPECT_EQ(fake_uvc_stream(2).frames_dropped, 0u);
}

TEST_F(v4l2_backend_test, a_slow_consumer_gets_the_newest_frame_not_a_stale_one)
{
    start_thermal();
    uint32_t seq = 0;
    fake_uvc_advance(3 * 40); // three frames wait in the driver
    ASSERT_EQ(fetch(&seq), 0);
    EXPECT_EQ(seq, 3u);
    ASSERT_EQ(fetch(&seq), 0);
    EXPECT_EQ(seq, 4u); // the older two were dropped, not handed on later

    fake_uvc_advance(20 * 40); // every buffer filled; the driver dropped what came after
    ASSERT_EQ(fetch(&seq), 0);
    EXPECT_EQ(seq, 8u);
    ASSERT_EQ(fetch(&seq), 0);
    EXPECT_EQ(seq, fake_uvc_stream(2).frames_made) << "the next fetch waits for a fresh frame";
    EXPECT_EQ(fake_uvc_stream(2).queued + fake_uvc_stream(2).done, fake_uvc_stream(2).buffers)
        << "every buffer went back to the driver";
}

TEST_F(v4l2_backend_test, a_frame_of_the_wrong_size_is_a_failed_fetch)
{
    struct size_case_t {
        const char* what;
        uint32_t payload_bytes;  // what every frame carries (0: the mode's size)
        uint32_t short_sequence; // a frame that arrives with half its bytes (0: none)
        const char* log;
    };
    const size_case_t cases[] = {
        {"short frame", 0, 1, "frame of 98304 bytes from /dev/video2, expected 196608"},
        {"256 x 386 frames", 256 * 386 * 2, 0,
         "frame of 197632 bytes from /dev/video2, expected 196608"},
    };
    for (const size_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        if (self != nullptr) {
            backend->release(self);
            self = nullptr;
        }
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        fake_uvc_reset();
        fake_uvc_faults().payload_bytes = c.payload_bytes;
        if (c.short_sequence != 0) {
            fake_uvc_faults().short_frames = {c.short_sequence};
        }
        start_thermal();
        testing::internal::CaptureStderr();
        uint32_t seq = 0;
        EXPECT_EQ(fetch(&seq), IRUVC_ERR_IO);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
        // The failure is the frame's, not the stream's: the next good frame comes through.
        fake_uvc_faults().payload_bytes = 0;
        EXPECT_EQ(fetch(&seq), 0);
        EXPECT_EQ(seq, 2u);
        EXPECT_EQ(fake_uvc_stream(2).queued + fake_uvc_stream(2).done, fake_uvc_stream(2).buffers);
    }
}

TEST_F(v4l2_backend_test, a_damaged_frame_is_skipped_within_the_time_out)
{
    fake_uvc_faults().damaged_frames = {2, 3};
    start_thermal();
    uint32_t seq = 0;
    ASSERT_EQ(fetch(&seq), 0);
    EXPECT_EQ(seq, 1u);
    ASSERT_EQ(fetch(&seq), 0);
    EXPECT_EQ(seq, 4u);
}

TEST_F(v4l2_backend_test, interrupted_and_empty_waits_are_retried)
{
    struct retry_case_t {
        const char* what;
        int poll_eintr;
        int dqbuf_eagain;
        int ioctl_eintr;
    };
    const retry_case_t cases[] = {
        {"poll interrupted", 3, 0, 0},
        {"dequeue finds nothing", 0, 2, 0},
        {"ioctls interrupted", 0, 0, 2},
        {"all at once", 2, 2, 2},
    };
    start_thermal();
    uint32_t want = 1;
    for (const retry_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        fake_uvc_faults().poll_eintr = c.poll_eintr;
        fake_uvc_faults().dqbuf_eagain = c.dqbuf_eagain;
        fake_uvc_faults().ioctl_eintr = c.ioctl_eintr;
        uint32_t seq = 0;
        ASSERT_EQ(fetch(&seq), 0);
        EXPECT_EQ(seq, want++);
        EXPECT_EQ(fake_uvc_faults().poll_eintr, 0);
        EXPECT_EQ(fake_uvc_faults().dqbuf_eagain, 0);
        EXPECT_EQ(fake_uvc_faults().ioctl_eintr, 0);
    }
}

TEST_F(v4l2_backend_test, no_frame_within_the_time_out_is_a_time_out)
{
    start_thermal();
    uint32_t seq = 0;
    // A wait shorter than a frame's interval ends at its time-out, not at the frame.
    int64_t before = fake_uvc_now();
    EXPECT_EQ(fetch(&seq, 10), IRUVC_ERR_TIMEOUT);
    EXPECT_EQ(fake_uvc_now() - before, 10);
    EXPECT_EQ(fetch(&seq, 0), IRUVC_ERR_TIMEOUT);
    ASSERT_EQ(fetch(&seq), 0);
    EXPECT_EQ(seq, 1u);

    // A camera that stops sending: each fetch waits its full time-out and no longer.
    fake_uvc_faults().stalled = true;
    before = fake_uvc_now();
    EXPECT_EQ(fetch(&seq), IRUVC_ERR_TIMEOUT);
    EXPECT_EQ(fake_uvc_now() - before, 1000);

    // Signals that never stop while the clock stands still: the fetch still ends.
    fake_uvc_faults().stalled = false;
    fake_uvc_faults().eintr_forever = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fetch(&seq), IRUVC_ERR_TIMEOUT);
    testing::internal::GetCapturedStderr();
}

TEST_F(v4l2_backend_test, an_unplugged_camera_fails_every_fetch_and_closes_cleanly)
{
    fake_uvc_faults().unplug_after = 5;
    start_thermal();
    uint32_t seq = 0;
    for (uint32_t want = 1; want <= 5; ++want) {
        ASSERT_EQ(fetch(&seq), 0);
        EXPECT_EQ(seq, want);
    }
    testing::internal::CaptureStderr();
    // Capture ends after three failures in a row; none of them may hang or succeed.
    for (int i = 0; i < 3; ++i) {
        int64_t before = fake_uvc_now();
        EXPECT_EQ(fetch(&seq), IRUVC_ERR_NO_DEVICE);
        EXPECT_LE(fake_uvc_now() - before, 40) << "a dead device answers at once";
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/dev/video2"), std::string::npos) << err;
    // The stream is closed even though the device cannot hear it; everything is given back.
    EXPECT_EQ(backend->stream_close(self), 0);
    backend->close(self);
    EXPECT_EQ(fake_uvc_open_count(), 0);
    EXPECT_EQ(fake_uvc_mapping_count(), 0);
}

// A camera that stops sending is slow while its node is in sysfs, and gone once the node has left
// it, whether the descriptor still answers or not.
TEST_F(v4l2_backend_test, a_silent_camera_whose_node_left_sysfs_is_gone)
{
    start_thermal();
    uint32_t seq = 0;
    ASSERT_EQ(fetch(&seq), 0);
    fake_uvc_faults().stalled = true;
    EXPECT_EQ(fetch(&seq), IRUVC_ERR_TIMEOUT) << "the node is still there";
    std::filesystem::remove(std::filesystem::path(root) / "class" / "video4linux" / "video2");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fetch(&seq), IRUVC_ERR_NO_DEVICE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend->stream_close(self), 0);
    backend->close(self);
    EXPECT_EQ(fake_uvc_open_count(), 0);
}

TEST_F(v4l2_backend_test, a_stream_out_of_buffers_fails_at_once_instead_of_spinning)
{
    start_thermal();
    fake_uvc_faults().qbuf_fails = true; // no buffer goes back to the driver any more
    uint32_t seq = 0;
    testing::internal::CaptureStderr();
    for (uint32_t want = 1; want <= fake_uvc_stream(2).buffers; ++want) {
        ASSERT_EQ(fetch(&seq), 0); // each frame is good even though its buffer is lost
        EXPECT_EQ(seq, want);
    }
    // The driver now answers every wait at once with an error and has nothing to dequeue.
    int64_t before = fake_uvc_now();
    EXPECT_EQ(fetch(&seq), IRUVC_ERR_IO);
    EXPECT_EQ(fake_uvc_now(), before);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("libiruvc: /dev/video2 stopped streaming"), std::string::npos) << err;
}

// A driver that answers a dequeue with a buffer index it never gave out: the answer is skipped,
// and the good frame taken just before it is still handed on and its buffer queued again. Were
// it dropped, every such answer would cost the stream one buffer until none were left.
TEST_F(v4l2_backend_test, a_buffer_of_unknown_index_loses_no_good_buffer)
{
    start_thermal();
    const uint32_t buffers = fake_uvc_stream(2).buffers;
    fake_uvc_faults().unknown_index_answers = static_cast<int>(3 * buffers);
    testing::internal::CaptureStderr();
    uint32_t seq = 0;
    for (uint32_t want = 1; want <= 3 * buffers + 2; ++want) {
        fake_uvc_advance(40);
        ASSERT_EQ(fetch(&seq), 0) << "fetch " << want;
        EXPECT_EQ(seq, want);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("returned unknown buffer"), std::string::npos) << err;
    EXPECT_EQ(fake_uvc_stream(2).queued + fake_uvc_stream(2).done, buffers)
        << "every buffer went back to the driver";
}

TEST_F(v4l2_backend_test, calls_out_of_order_are_refused)
{
    build_desk();
    uint8_t buf[16];
    EXPECT_EQ(backend->frame_get(self, buf, sizeof buf, 10), IRUVC_ERR_STATE);
    EXPECT_EQ(backend->stream_close(self), IRUVC_ERR_STATE);
    EXPECT_EQ(backend->list(self, nullptr, nullptr, 4), IRUVC_ERR_PARAM);
    dev_cfg_t dev = thermal();
    ASSERT_EQ(backend->open(self, &dev), 0);
    EXPECT_EQ(backend->open(self, &dev), IRUVC_ERR_STATE);
    EXPECT_EQ(backend->frame_get(self, nullptr, thermal_frame_size, 10), IRUVC_ERR_PARAM);
    // Modes can still be read while the device is open, through its open descriptor.
    EXPECT_EQ(modes_of(dev).size(), 4u);
    EXPECT_EQ(fake_uvc_open_count(), 1);
}

TEST_F(v4l2_backend_test, close_and_release_give_back_a_running_stream)
{
    start_thermal();
    uint32_t seq = 0;
    ASSERT_EQ(fetch(&seq), 0);
    backend->close(self); // no stream_close first
    EXPECT_EQ(fake_uvc_open_count(), 0);
    EXPECT_EQ(fake_uvc_mapping_count(), 0);

    // Once more, left to release alone; TearDown checks that nothing is left.
    dev_cfg_t dev = thermal();
    std::vector<camera_stream_info_t> modes = modes_of(dev);
    ASSERT_EQ(backend->open(self, &dev), 0);
    camera_param_t p = param_for(dev, modes[2], 25);
    ASSERT_EQ(backend->stream_start(self, &p), 0);
    ASSERT_EQ(fetch(&seq), 0);
}

TEST_F(v4l2_backend_test, device_commands_are_not_supported_and_say_so_once)
{
    start_thermal();
    testing::internal::CaptureStderr();
    uint8_t data[8] = {0};
    for (int id = UVC_CMD_GET_DEVICE_INFO; id <= UVC_CMD_TPD_HIDE_RECT_TEMP; ++id) {
        uvc_command_t cmd;
        std::memset(&cmd, 0, sizeof cmd);
        cmd.id = static_cast<uvc_command_id_t>(id);
        cmd.data = data;
        EXPECT_EQ(backend->command(self, &cmd), IRUVC_ERR_NOT_SUPPORTED) << "command " << id;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_NE(err.find("not supported"), std::string::npos) << err;
    // A command leaves the stream alone.
    uint32_t seq = 0;
    EXPECT_EQ(fetch(&seq), 0);
}

// ---- A real camera ---------------------------------------------------------------------

TEST(v4l2_real_device, streams_a_frame_from_an_attached_thermal_camera)
{
    v4l2_set_sys(nullptr);
    v4l2_set_sysfs_root(nullptr);
    const uvc_backend_t* backend = v4l2_backend();
    const backend_target_t target{0, -1, nullptr};
    void* self = nullptr;
    ASSERT_EQ(backend->init(&target, &self), 0);
    std::vector<dev_cfg_t> devs(IRUVC_MAX_DEVICES);
    int n = backend->list(self, devs.data(), nullptr, IRUVC_MAX_DEVICES);
    ASSERT_GE(n, 0);
    const dev_cfg_t* dev = nullptr;
    for (int i = 0; i < n; ++i) {
        if (devs[i].vid == 0x0bda && devs[i].pid == 0x3901) {
            dev = &devs[i];
            break;
        }
    }
    if (dev == nullptr) {
        backend->release(self);
        GTEST_SKIP() << "no thermal camera (0bda:3901) attached";
    }
    std::vector<camera_stream_info_t> modes(IRUVC_MAX_STREAM_MODES);
    int count = backend->info_get(self, dev, modes.data(), IRUVC_MAX_STREAM_MODES);
    if (count == IRUVC_ERR_ACCESS) {
        backend->release(self);
        GTEST_SKIP() << "the camera is attached but not ours to open (udev rule missing)";
    }
    ASSERT_GE(count, 1);
    const camera_stream_info_t& mode = modes[count >= 3 ? 2 : 0];
    ASSERT_EQ(backend->open(self, dev), 0);
    camera_param_t p;
    std::memset(&p, 0, sizeof p);
    p.dev_cfg = *dev;
    p.stream_tag = mode.stream_tag;
    p.width = mode.width;
    p.height = mode.height;
    p.frame_size = mode.width * mode.height * 2;
    p.fps = mode.fps[0];
    p.timeout_ms = 1000;
    ASSERT_EQ(backend->stream_start(self, &p), 0);
    std::vector<uint8_t> frame(p.frame_size);
    int got = -1;
    for (int i = 0; i < 5 && got < 0; ++i) { // the first frames after power-up may be short
        got = backend->frame_get(self, frame.data(), p.frame_size, p.timeout_ms);
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(backend->stream_close(self), 0);
    backend->release(self);
}

} // namespace
