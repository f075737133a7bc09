// A fake uvcvideo driver for testing the V4L2 backend without hardware: a sysfs tree in a
// temporary directory, and a v4l2_sys_t table whose open, ioctl, mmap, poll and clock behave
// like the kernel's for the calls the backend makes. Frames are made on a simulated clock at
// the stream's frame rate: a poll that waits moves the clock to the next frame (or by its whole
// time-out), so tests run at once and never depend on the real time.
//
// One fake driver per process, steered through the functions below; not thread-safe (the
// backend calls it under its own lock, and tests steer it between calls).
#ifndef QUILLET_TESTS_V4L2_FAKE_UVC_H
#define QUILLET_TESTS_V4L2_FAKE_UVC_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "v4l2/v4l2_sys.h"

struct fake_interval_t {
    uint32_t numerator;
    uint32_t denominator;
};

struct fake_frame_size_t {
    uint32_t width;
    uint32_t height;
    std::vector<fake_interval_t> intervals; // in the order the driver enumerates them
};

struct fake_format_t {
    uint32_t fourcc;
    std::vector<fake_frame_size_t> sizes;
};

// One video node of a USB device.
struct fake_node_t {
    int number = 0;                     // videoN
    bool metadata = false;              // the UVC metadata node: captures no video
    std::vector<fake_format_t> formats; // of a capture node
    bool denied = false;                // open fails with EACCES
    bool gone = false;                  // open fails with ENOENT: unplugged after the walk
    uint16_t sample_base = 0; // every sample of frame k is sample_base + k: two cameras differ
};

// One USB device in the sysfs tree, with its video nodes.
struct fake_usb_device_t {
    std::string port; // "1-2"; also names the sysfs directories
    int vid = 0;
    int pid = 0;
    std::string product;   // the USB product string
    std::string node_name; // the sysfs name of its video nodes ("" writes an empty file)
    std::vector<fake_node_t> nodes;
};

// Faults the driver injects; zero values inject nothing.
struct fake_faults_t {
    int poll_eintr = 0;              // the next polls fail with EINTR
    int dqbuf_eagain = 0;            // the next dequeues fail with EAGAIN although a frame is done
    int ioctl_eintr = 0;             // the next ioctls of any kind fail with EINTR
    int unplug_after = -1;           // frames made before the device is unplugged; -1 never
    std::set<uint32_t> short_frames; // sequence numbers that arrive with half their bytes
    std::set<uint32_t> damaged_frames; // sequence numbers the transfer damaged (error flag)
    uint32_t payload_bytes = 0;        // bytes every frame carries; 0: width × height × 2
    bool stalled = false;              // streams, but no frame ever arrives
    bool eintr_forever = false;        // every poll fails with EINTR and no time passes
    bool qbuf_fails = false;           // every queue request fails with EIO
    int unknown_index_answers = 0;     // this many dequeues, each right after a real one,
                                       // hand back a buffer index the driver never gave out
};

// What a test can see of the driver.
struct fake_stream_view_t {
    bool streaming = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fourcc = 0;
    fake_interval_t interval = {0, 0};
    uint32_t buffers = 0;        // allocated by REQBUFS
    uint32_t queued = 0;         // waiting for a frame
    uint32_t done = 0;           // filled, not yet dequeued
    uint32_t frames_made = 0;    // sequence number of the last frame made
    uint32_t frames_dropped = 0; // made while no buffer was queued
};

// Forgets every device, fault, descriptor and mapping; the clock starts again.
void fake_uvc_reset();

// Adds the devices' nodes to the driver and writes their sysfs tree below root (an empty
// directory); loopback_number >= 0 adds a video node that sits on no USB device.
void fake_uvc_build(const std::string& root, const std::vector<fake_usb_device_t>& devices,
                    int loopback_number);

// The table to install with v4l2_set_sys.
const v4l2_sys_t* fake_uvc_sys();

// The faults in force; change them at any time.
fake_faults_t& fake_uvc_faults();

// The node /dev/videoN, to change its open behaviour; null when unknown.
fake_node_t* fake_uvc_node(int number);

// Unplugs the USB device on port: its nodes answer ENODEV from then on (descriptors stay until
// closed) and its whole sysfs tree goes, as the kernel removes it.
void fake_uvc_unplug(const std::string& port);

// Plugs the device of port in again, on the same port, with its nodes numbered from
// first_number on (the kernel gives a returning camera the next free numbers): fresh nodes of
// the same formats and samples, streaming nothing.
void fake_uvc_replug(const std::string& port, int first_number);

// The simulated clock, in milliseconds.
int64_t fake_uvc_now();

// Moves the clock on, making the frames that fall due.
void fake_uvc_advance(int64_t ms);

// The stream state of /dev/videoN.
fake_stream_view_t fake_uvc_stream(int number);

// Descriptors open and buffers mapped right now: both 0 once the backend has let go.
int fake_uvc_open_count();
int fake_uvc_mapping_count();

// Calls that the real kernel would have refused (unknown descriptor, a munmap of something
// not mapped, a buffer queued twice): always 0 for a well-behaved backend.
int fake_uvc_misuse_count();

// The standard thermal camera: YUYV at 256 × 192, 256 × 196, 256 × 384, 256 × 392, behind an
// MJPEG format that the backend must skip. Its frames carry sample_base + their sequence.
fake_usb_device_t fake_thermal_camera(const std::string& port, int capture_number,
                                      uint16_t sample_base = 0);

// An ordinary webcam: MJPEG and YUYV 640 × 480 and 320 × 240.
fake_usb_device_t fake_webcam(const std::string& port, int capture_number);

#endif
