// The V4L2 camera: a real UVC camera on Linux through the kernel's uvcvideo driver.
//
// Devices are found in sysfs (v4l2_sysfs.cpp) and asked what they are with VIDIOC_QUERYCAP:
// a UVC camera has a capture node and a metadata node, and only the capture node is listed.
// A stream maps a few driver buffers and keeps them all queued; each fetch drains what the
// driver has finished, keeps only the newest complete frame, copies it out and requeues
// everything, so a slow consumer gets the latest picture rather than a stale one.
//
// Every system call goes through v4l2_sys() so that tests can put a fake driver behind it.
// The camera's command protocol (its vendor extension unit) is not known to us, so device
// commands answer IRUVC_ERR_NOT_SUPPORTED instead of pretending to work.
#include "backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include "iruvc_log.h"
#include "v4l2/v4l2_sys.h"
#include "v4l2/v4l2_sysfs.h"

namespace {

// How many driver buffers a stream asks for: enough that the driver always has one to fill
// while the consumer holds another, few enough that the newest frame is never far behind.
const uint32_t wanted_buffers = 4;
const uint32_t max_buffers = 8;

// A fetch gives up after this many interrupted or empty waits in a row even if the clock has
// not moved: a broken clock or driver then cannot keep the acquisition thread spinning.
const int max_retries = 10000;

// The top byte of every stream tag this backend hands out; a tag without it was not ours.
const uint64_t tag_marker = 0x56ull << 56;

struct mapped_buffer_t {
    void* start = nullptr;
    size_t length = 0;
};

struct listed_device_t {
    v4l2_node_t node;
    const char* name = nullptr; // interned in names
};

// The backend's state. Written and read only under state_lock by the backend's entry points
// (capture thread, acquisition thread, a callback thread of the front); device commands do not
// touch it.
struct v4l2_state_t {
    // Every name handed out in a dev_cfg_t, kept until release (a deque never moves its
    // strings), one text for each node: two cameras of one kind have names of their own, so a
    // dev_cfg_t always says which of them it stands for.
    std::deque<std::string> names;
    std::deque<std::string> name_paths;   // the node each of names belongs to
    std::vector<listed_device_t> devices; // the last listing

    int fd = -1;
    std::string open_path;
    bool streaming = false;
    uint32_t buffer_count = 0;
    mapped_buffer_t buffers[max_buffers];
};

// One V4L2 camera: an instance per handle, made by init and freed by release, so that several
// nodes stream at once, each with its own lock, descriptor and buffers.
struct v4l2_camera_t {
    std::mutex state_lock;
    v4l2_state_t state;
    // Set by the first device command after init, so that "not supported" is said once a
    // session. Written and read by whichever thread issues commands; atomic, nothing else
    // depends on it.
    std::atomic<bool> command_warned{false};
};

v4l2_camera_t& camera(void* self)
{
    return *static_cast<v4l2_camera_t*>(self);
}

bool is_sixteen_bit_format(uint32_t fourcc)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_VYUY:
    case V4L2_PIX_FMT_Y16:
        return true;
    default:
        return false;
    }
}

struct fourcc_text_t {
    char text[5];
};

// A format code as its four characters, for log lines.
fourcc_text_t fourcc_text(uint32_t fourcc)
{
    fourcc_text_t t;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
        t.text[i] = (c >= 32 && c < 127) ? c : '?';
    }
    t.text[4] = '\0';
    return t;
}

// ioctl, retried while a signal interrupts it.
int xioctl(int fd, unsigned long request, void* arg)
{
    const v4l2_sys_t* sys = v4l2_sys();
    int r;
    int tries = 0;
    do {
        r = sys->ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR && ++tries < max_retries);
    return r;
}

// The result code for a failed request on an open device.
int request_error(int err)
{
    return (err == ENODEV || err == ENXIO || err == ENOENT) ? IRUVC_ERR_NO_DEVICE : IRUVC_ERR_IO;
}

const char* intern_name(v4l2_state_t& state, const std::string& name, const std::string& path)
{
    for (size_t i = 0; i < state.names.size(); ++i) {
        if (state.names[i] == name && state.name_paths[i] == path) {
            return state.names[i].c_str();
        }
    }
    state.names.push_back(name);
    state.name_paths.push_back(path);
    return state.names.back().c_str();
}

// Opens a node; a failure is logged once, naming the node, and returned as a code.
int open_node(const std::string& path)
{
    int fd = v4l2_sys()->open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        return fd;
    }
    int err = errno;
    if (err == EACCES || err == EPERM) {
        IRUVC_LOG(SDK_LOG_ERROR,
                  "cannot open %s: permission denied; install "
                  "packaging/udev/60-quillet-camera.rules (see README)",
                  path.c_str());
        return IRUVC_ERR_ACCESS;
    }
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
        IRUVC_LOG(SDK_LOG_ERROR, "cannot open %s: the device is gone (%s)", path.c_str(),
                  std::strerror(err));
        return IRUVC_ERR_NO_DEVICE;
    }
    IRUVC_LOG(SDK_LOG_ERROR, "cannot open %s: %s", path.c_str(), std::strerror(err));
    return IRUVC_ERR_IO;
}

// Whether the open node captures video: a UVC camera's metadata node does not.
bool captures_video(int fd)
{
    struct v4l2_capability cap;
    std::memset(&cap, 0, sizeof cap);
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
        return false;
    }
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// The listed device a dev_cfg_t stands for: the same name pointer first, then the same ids and
// name text (the first listed of two identical cameras).
const listed_device_t* find_device(const v4l2_state_t& state, const dev_cfg_t* dev)
{
    for (const listed_device_t& d : state.devices) {
        if (d.name == dev->name && d.node.vid == dev->vid && d.node.pid == dev->pid) {
            return &d;
        }
    }
    for (const listed_device_t& d : state.devices) {
        if (d.node.vid == dev->vid && d.node.pid == dev->pid && dev->name != nullptr &&
            d.node.name == dev->name) {
            return &d;
        }
    }
    return nullptr;
}

// The frame rates a stream may run at: a device that claims more (or an interval that rounds to
// nothing) is not believed, since the rate sets the capture's frame budget.
const int64_t lowest_fps = 1;
const int64_t highest_fps = 1000;

// The rate of a frame interval, rounded, worked in 64 bits: an interval of 1/0xFFFFFFFF would
// wrap a 32-bit rate negative. 0 for an interval without a rate.
int64_t fps_of(const struct v4l2_fract& interval)
{
    if (interval.numerator == 0) {
        return 0;
    }
    const uint64_t numerator = interval.numerator;
    return static_cast<int64_t>((interval.denominator + numerator / 2) / numerator);
}

// The rate of an interval the device reports for a size, or 0 (with a line) when it is outside
// 1 to 1000.
int believable_fps(const struct v4l2_fract& interval, uint32_t width, uint32_t height)
{
    const int64_t fps = fps_of(interval);
    if (fps < lowest_fps || fps > highest_fps) {
        IRUVC_LOG(SDK_LOG_ERROR,
                  "%ux%u: frame interval %u/%u s refused: %lld frames a second is outside "
                  "%lld to %lld",
                  width, height, interval.numerator, interval.denominator,
                  static_cast<long long>(fps), static_cast<long long>(lowest_fps),
                  static_cast<long long>(highest_fps));
        return 0;
    }
    return static_cast<int>(fps);
}

// The discrete frame rates of one size, fastest first, without repeats.
std::vector<int> frame_rates(int fd, uint32_t fourcc, uint32_t width, uint32_t height)
{
    std::vector<int> rates;
    for (uint32_t i = 0; i < 64; ++i) {
        struct v4l2_frmivalenum ival;
        std::memset(&ival, 0, sizeof ival);
        ival.index = i;
        ival.pixel_format = fourcc;
        ival.width = width;
        ival.height = height;
        if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0) {
            break;
        }
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            rates.push_back(believable_fps(ival.discrete, width, height));
        } else {
            // A range: its fastest end is what a stream at full speed gets.
            rates.push_back(believable_fps(ival.stepwise.min, width, height));
            break;
        }
    }
    std::stable_sort(rates.begin(), rates.end(), [](int a, int b) { return a > b; });
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    rates.erase(std::remove(rates.begin(), rates.end(), 0), rates.end());
    return rates;
}

uint64_t make_tag(uint32_t fourcc, uint32_t format_index, uint32_t size_index)
{
    return tag_marker | (static_cast<uint64_t>(format_index & 0xff) << 48) |
           (static_cast<uint64_t>(size_index & 0xffff) << 32) | fourcc;
}

// Fills the modes of the open node: 16-bit formats in the order the driver enumerates them,
// each format's discrete sizes in its order.
int read_modes(int fd, camera_stream_info_t* modes, int cap)
{
    int count = 0;
    for (uint32_t f = 0; f < 256 && count < cap; ++f) {
        struct v4l2_fmtdesc desc;
        std::memset(&desc, 0, sizeof desc);
        desc.index = f;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) {
            if (errno != EINVAL) {
                IRUVC_LOG(SDK_LOG_ERROR, "VIDIOC_ENUM_FMT: %s", std::strerror(errno));
                return request_error(errno);
            }
            break;
        }
        if (!is_sixteen_bit_format(desc.pixelformat)) {
            continue;
        }
        for (uint32_t s = 0; s < 0x10000 && count < cap; ++s) {
            struct v4l2_frmsizeenum size;
            std::memset(&size, 0, sizeof size);
            size.index = s;
            size.pixel_format = desc.pixelformat;
            if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) {
                break;
            }
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
                IRUVC_LOG(SDK_LOG_DEBUG, "format %s has a size range; not listed",
                          fourcc_text(desc.pixelformat).text);
                break;
            }
            camera_stream_info_t& mode = modes[count++];
            std::memset(&mode, 0, sizeof mode);
            mode.stream_tag = make_tag(desc.pixelformat, f, s);
            mode.width = size.discrete.width;
            mode.height = size.discrete.height;
            mode.pixel_format = desc.pixelformat;
            std::vector<int> rates =
                frame_rates(fd, desc.pixelformat, size.discrete.width, size.discrete.height);
            for (size_t r = 0; r < rates.size() && r < 32; ++r) {
                mode.fps[r] = rates[r];
            }
        }
    }
    return count;
}

void unmap_buffers(v4l2_state_t& state)
{
    const v4l2_sys_t* sys = v4l2_sys();
    for (uint32_t i = 0; i < state.buffer_count; ++i) {
        if (state.buffers[i].start != nullptr) {
            sys->munmap(state.buffers[i].start, state.buffers[i].length);
        }
        state.buffers[i] = mapped_buffer_t();
    }
    state.buffer_count = 0;
}

// Gives the driver's buffers back: unmapped first, as the driver frees them only then.
void free_buffers(v4l2_state_t& state)
{
    unmap_buffers(state);
    struct v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof req);
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(state.fd, VIDIOC_REQBUFS, &req);
}

int queue_buffer(v4l2_state_t& state, uint32_t index)
{
    struct v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    return xioctl(state.fd, VIDIOC_QBUF, &buf);
}

// Sets format and rate of the mode the tag names; the device must take them as they are.
int configure(v4l2_state_t& state, const camera_param_t* param)
{
    uint64_t tag = param->stream_tag;
    uint32_t fourcc = static_cast<uint32_t>(tag);
    uint32_t size_index = static_cast<uint32_t>(tag >> 32) & 0xffff;
    if ((tag & (0xffull << 56)) != tag_marker || !is_sixteen_bit_format(fourcc)) {
        IRUVC_LOG(SDK_LOG_ERROR, "stream tag %#llx is not a mode this device reported",
                  static_cast<unsigned long long>(tag));
        return IRUVC_ERR_PARAM;
    }
    struct v4l2_frmsizeenum size;
    std::memset(&size, 0, sizeof size);
    size.index = size_index;
    size.pixel_format = fourcc;
    if (xioctl(state.fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) {
        if (errno != EINVAL) {
            IRUVC_LOG(SDK_LOG_ERROR, "VIDIOC_ENUM_FRAMESIZES: %s", std::strerror(errno));
            return request_error(errno);
        }
        IRUVC_LOG(SDK_LOG_ERROR, "stream tag %#llx is not a mode this device reported",
                  static_cast<unsigned long long>(tag));
        return IRUVC_ERR_PARAM;
    }
    if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE || size.discrete.width != param->width ||
        size.discrete.height != param->height) {
        IRUVC_LOG(SDK_LOG_ERROR, "stream tag %#llx does not name a %ux%u mode",
                  static_cast<unsigned long long>(tag), param->width, param->height);
        return IRUVC_ERR_PARAM;
    }

    struct v4l2_format fmt;
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = param->width;
    fmt.fmt.pix.height = param->height;
    fmt.fmt.pix.pixelformat = fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(state.fd, VIDIOC_S_FMT, &fmt) < 0) {
        int err = errno;
        IRUVC_LOG(SDK_LOG_ERROR, "VIDIOC_S_FMT on %s: %s%s", state.open_path.c_str(),
                  std::strerror(err), err == EBUSY ? " (another program is using the camera)" : "");
        return request_error(err);
    }
    // The driver answers with what it chose; a different mode would make every fetch fail.
    if (fmt.fmt.pix.width != param->width || fmt.fmt.pix.height != param->height ||
        fmt.fmt.pix.pixelformat != fourcc) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s refused %ux%u %s and chose %ux%u %s", state.open_path.c_str(),
                  param->width, param->height, fourcc_text(fourcc).text, fmt.fmt.pix.width,
                  fmt.fmt.pix.height, fourcc_text(fmt.fmt.pix.pixelformat).text);
        return IRUVC_ERR_IO;
    }

    if (param->fps <= 0) {
        return 0;
    }
    if (param->fps > highest_fps) {
        IRUVC_LOG(SDK_LOG_ERROR, "%d frames a second refused: the most is %lld", param->fps,
                  static_cast<long long>(highest_fps));
        return IRUVC_ERR_PARAM;
    }
    struct v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(param->fps);
    if (xioctl(state.fd, VIDIOC_S_PARM, &parm) < 0) {
        // Some devices have a single fixed rate and no rate control; the stream still runs.
        if (errno == ENODEV) {
            return IRUVC_ERR_NO_DEVICE;
        }
        IRUVC_LOG(SDK_LOG_DEBUG, "VIDIOC_S_PARM: %s; the device keeps its rate",
                  std::strerror(errno));
    } else if (fps_of(parm.parm.capture.timeperframe) != param->fps) {
        IRUVC_LOG(SDK_LOG_DEBUG, "asked for %d frames a second, the device runs at %lld",
                  param->fps, static_cast<long long>(fps_of(parm.parm.capture.timeperframe)));
    }
    return 0;
}

// Maps and queues the driver's buffers; on failure nothing stays mapped or requested.
int map_and_queue(v4l2_state_t& state)
{
    const v4l2_sys_t* sys = v4l2_sys();
    struct v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof req);
    req.count = wanted_buffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(state.fd, VIDIOC_REQBUFS, &req) < 0) {
        int err = errno;
        IRUVC_LOG(SDK_LOG_ERROR, "VIDIOC_REQBUFS on %s: %s%s", state.open_path.c_str(),
                  std::strerror(err), err == EBUSY ? " (another program is using the camera)" : "");
        return request_error(err);
    }
    if (req.count < 2) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s gave %u buffers; at least 2 are needed",
                  state.open_path.c_str(), req.count);
        free_buffers(state);
        return IRUVC_ERR_IO;
    }
    uint32_t count = std::min(req.count, max_buffers);
    for (uint32_t i = 0; i < count; ++i) {
        struct v4l2_buffer buf;
        std::memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        int r = xioctl(state.fd, VIDIOC_QUERYBUF, &buf);
        int err = errno;
        void* start = MAP_FAILED;
        if (r == 0) {
            start = sys->mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, state.fd,
                              static_cast<off_t>(buf.m.offset));
            err = errno;
        }
        if (start == MAP_FAILED) {
            IRUVC_LOG(SDK_LOG_ERROR, "cannot map buffer %u of %s: %s", i, state.open_path.c_str(),
                      std::strerror(err));
            free_buffers(state);
            return request_error(err);
        }
        state.buffers[i].start = start;
        state.buffers[i].length = buf.length;
        state.buffer_count = i + 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (queue_buffer(state, i) < 0) {
            int err = errno;
            IRUVC_LOG(SDK_LOG_ERROR, "VIDIOC_QBUF on %s: %s", state.open_path.c_str(),
                      std::strerror(err));
            free_buffers(state);
            return request_error(err);
        }
    }
    return 0;
}

// Stops the stream and gives back its buffers; a device that is gone has nothing left to stop.
void stop_stream(v4l2_state_t& state)
{
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(state.fd, VIDIOC_STREAMOFF, &type) < 0) {
        IRUVC_LOG(SDK_LOG_DEBUG, "VIDIOC_STREAMOFF on %s: %s", state.open_path.c_str(),
                  std::strerror(errno));
    }
    free_buffers(state);
    state.streaming = false;
}

void close_device(v4l2_state_t& state)
{
    if (state.fd < 0) {
        return;
    }
    if (state.streaming) {
        stop_stream(state);
    }
    v4l2_sys()->close(state.fd);
    state.fd = -1;
    state.open_path.clear();
}

// Whether the open node is still in sysfs: a camera unplugged takes its node with it, whatever
// its descriptor still answers.
bool node_present(const v4l2_state_t& state)
{
    const size_t slash = state.open_path.find_last_of('/');
    const std::string entry = state.open_path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string dir = v4l2_sysfs_root() + "/class/video4linux/" + entry;
    return access(dir.c_str(), F_OK) == 0;
}

// Takes every finished buffer off the driver's queue and requeues all but the newest complete
// one. Returns 1 with *newest set, 0 when none was finished, or a negative code.
int drain(v4l2_state_t& state, struct v4l2_buffer* newest)
{
    bool have = false;
    bool unknown = false;
    for (uint32_t taken = 0; taken <= max_buffers * 4; ++taken) {
        struct v4l2_buffer buf;
        std::memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(state.fd, VIDIOC_DQBUF, &buf) < 0) {
            int err = errno;
            if (err == EAGAIN) {
                break;
            }
            if (have) {
                queue_buffer(state, newest->index);
            }
            IRUVC_LOG(SDK_LOG_ERROR, "VIDIOC_DQBUF on %s: %s", state.open_path.c_str(),
                      std::strerror(err));
            return request_error(err);
        }
        if (buf.index >= state.buffer_count) {
            // Not a buffer of ours, so nothing to queue again; the newest good one is kept, or
            // every such answer would take one more buffer away from the driver for good.
            IRUVC_LOG(SDK_LOG_ERROR, "%s returned unknown buffer %u", state.open_path.c_str(),
                      buf.index);
            unknown = true;
            continue;
        }
        if (buf.flags & V4L2_BUF_FLAG_ERROR) {
            // A frame the transfer damaged: not a picture to hand on.
            IRUVC_LOG(SDK_LOG_DEBUG, "dropped a damaged frame (sequence %u)", buf.sequence);
            queue_buffer(state, buf.index);
            continue;
        }
        if (have) {
            queue_buffer(state, newest->index);
        }
        *newest = buf;
        have = true;
    }
    if (have) {
        return 1;
    }
    return unknown ? IRUVC_ERR_IO : 0;
}

// ---- The backend's functions -------------------------------------------------------------

int v4l2_init(const backend_target_t*, void** self)
{
    v4l2_camera_t* made = new (std::nothrow) v4l2_camera_t();
    if (made == nullptr) {
        return IRUVC_ERR_IO;
    }
    *self = made;
    return 0;
}

std::string path_of(const v4l2_node_t& node)
{
    return "v4l2:" + node.dev_path;
}

int v4l2_list(void* self, dev_cfg_t* devs, std::vector<std::string>* paths, int cap)
{
    if (devs == nullptr || cap < 0) {
        return IRUVC_ERR_PARAM;
    }
    v4l2_camera_t& cam = camera(self);
    v4l2_state_t& state = cam.state;
    std::lock_guard<std::mutex> hold(cam.state_lock);
    state.devices.clear();
    std::vector<v4l2_node_t> nodes = v4l2_sysfs_nodes(v4l2_sysfs_root());
    for (const v4l2_node_t& node : nodes) {
        if (static_cast<int>(state.devices.size()) >= cap) {
            break;
        }
        bool keep;
        if (node.dev_path == state.open_path && state.fd >= 0) {
            keep = true;
        } else {
            int fd = v4l2_sys()->open(node.dev_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                keep = captures_video(fd);
                v4l2_sys()->close(fd);
            } else if (errno == EACCES || errno == EPERM) {
                // Without permission the node cannot be asked; the first node of a UVC
                // interface is its capture node. Listing it lets the open say what to fix.
                keep = node.interface_index <= 0;
                IRUVC_LOG(SDK_LOG_DEBUG, "%s: permission denied while listing",
                          node.dev_path.c_str());
            } else {
                // Unplugged between the sysfs walk and the open, or not a camera after all.
                keep = false;
                IRUVC_LOG(SDK_LOG_DEBUG, "%s: %s; skipped", node.dev_path.c_str(),
                          std::strerror(errno));
            }
        }
        if (!keep) {
            continue;
        }
        listed_device_t d;
        d.node = node;
        d.name = intern_name(state, node.name, node.dev_path);
        state.devices.push_back(d);
    }
    int count = static_cast<int>(state.devices.size());
    for (int i = 0; i < count; ++i) {
        devs[i].vid = state.devices[i].node.vid;
        devs[i].pid = state.devices[i].node.pid;
        devs[i].name = state.devices[i].name;
    }
    if (paths != nullptr) {
        paths->clear();
        for (int i = 0; i < count; ++i) {
            paths->push_back(path_of(state.devices[i].node));
        }
    }
    return count;
}

int v4l2_device_path(void* self, const dev_cfg_t* dev, std::string* path)
{
    v4l2_camera_t& cam = camera(self);
    std::lock_guard<std::mutex> hold(cam.state_lock);
    const listed_device_t* d = find_device(cam.state, dev);
    if (d == nullptr) {
        return IRUVC_ERR_NO_DEVICE;
    }
    *path = path_of(d->node);
    return 0;
}

int v4l2_device_identity(void* self, const dev_cfg_t* dev, std::string* identity)
{
    v4l2_camera_t& cam = camera(self);
    std::lock_guard<std::mutex> hold(cam.state_lock);
    const listed_device_t* d = find_device(cam.state, dev);
    if (d == nullptr) {
        return IRUVC_ERR_NO_DEVICE;
    }
    *identity = v4l2_node_identity(d->node);
    return 0;
}

int v4l2_info_get(void* self, const dev_cfg_t* dev, camera_stream_info_t* modes, int cap)
{
    if (dev == nullptr || modes == nullptr || cap < 0) {
        return IRUVC_ERR_PARAM;
    }
    v4l2_camera_t& cam = camera(self);
    v4l2_state_t& state = cam.state;
    std::lock_guard<std::mutex> hold(cam.state_lock);
    const listed_device_t* d = find_device(state, dev);
    if (d == nullptr) {
        IRUVC_LOG(SDK_LOG_ERROR, "device %04x:%04x was not listed", dev->vid, dev->pid);
        return IRUVC_ERR_NO_DEVICE;
    }
    if (state.fd >= 0 && d->node.dev_path == state.open_path) {
        return read_modes(state.fd, modes, cap);
    }
    int fd = open_node(d->node.dev_path);
    if (fd < 0) {
        return fd;
    }
    int count = read_modes(fd, modes, cap);
    v4l2_sys()->close(fd);
    return count;
}

int v4l2_open(void* self, const dev_cfg_t* dev)
{
    if (dev == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    v4l2_camera_t& cam = camera(self);
    v4l2_state_t& state = cam.state;
    std::lock_guard<std::mutex> hold(cam.state_lock);
    if (state.fd >= 0) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s is open already", state.open_path.c_str());
        return IRUVC_ERR_STATE;
    }
    const listed_device_t* d = find_device(state, dev);
    if (d == nullptr) {
        IRUVC_LOG(SDK_LOG_ERROR, "device %04x:%04x was not listed", dev->vid, dev->pid);
        return IRUVC_ERR_NO_DEVICE;
    }
    int fd = open_node(d->node.dev_path);
    if (fd < 0) {
        return fd;
    }
    // The node number may have gone to another device since the listing.
    if (!captures_video(fd)) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s no longer captures video", d->node.dev_path.c_str());
        v4l2_sys()->close(fd);
        return IRUVC_ERR_NO_DEVICE;
    }
    state.fd = fd;
    state.open_path = d->node.dev_path;
    return 0;
}

int v4l2_stream_start(void* self, const camera_param_t* param)
{
    if (param == nullptr) {
        return IRUVC_ERR_PARAM;
    }
    v4l2_camera_t& cam = camera(self);
    v4l2_state_t& state = cam.state;
    std::lock_guard<std::mutex> hold(cam.state_lock);
    if (state.fd < 0 || state.streaming) {
        return IRUVC_ERR_STATE;
    }
    int r = configure(state, param);
    if (r < 0) {
        return r;
    }
    r = map_and_queue(state);
    if (r < 0) {
        return r;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(state.fd, VIDIOC_STREAMON, &type) < 0) {
        int err = errno;
        IRUVC_LOG(SDK_LOG_ERROR, "VIDIOC_STREAMON on %s: %s", state.open_path.c_str(),
                  std::strerror(err));
        free_buffers(state);
        return request_error(err);
    }
    state.streaming = true;
    return 0;
}

int v4l2_frame_get(void* self, void* frame_buf, uint32_t frame_size, uint32_t timeout_ms)
{
    if (frame_buf == nullptr || frame_size == 0) {
        return IRUVC_ERR_PARAM;
    }
    v4l2_camera_t& cam = camera(self);
    v4l2_state_t& state = cam.state;
    std::lock_guard<std::mutex> hold(cam.state_lock);
    if (!state.streaming) {
        return IRUVC_ERR_STATE;
    }
    const v4l2_sys_t* sys = v4l2_sys();
    const int64_t deadline = sys->now_ms() + timeout_ms;
    bool device_error = false;
    for (int retries = 0; retries < max_retries; ++retries) {
        struct v4l2_buffer buf;
        int got = drain(state, &buf);
        if (got < 0) {
            return got;
        }
        if (got > 0) {
            int result = 0;
            if (buf.bytesused != frame_size || buf.bytesused > state.buffers[buf.index].length) {
                IRUVC_LOG(SDK_LOG_ERROR, "frame of %u bytes from %s, expected %u", buf.bytesused,
                          state.open_path.c_str(), frame_size);
                result = IRUVC_ERR_IO;
            } else {
                std::memcpy(frame_buf, state.buffers[buf.index].start, frame_size);
            }
            if (queue_buffer(state, buf.index) < 0) {
                // The frame is good; the next fetch meets the fault again and reports it.
                IRUVC_LOG(SDK_LOG_DEBUG, "VIDIOC_QBUF on %s: %s", state.open_path.c_str(),
                          std::strerror(errno));
            }
            return result;
        }
        if (device_error) {
            if (!node_present(state)) {
                IRUVC_LOG(SDK_LOG_ERROR, "%s is gone (unplugged)", state.open_path.c_str());
                return IRUVC_ERR_NO_DEVICE;
            }
            IRUVC_LOG(SDK_LOG_ERROR, "%s stopped streaming", state.open_path.c_str());
            return IRUVC_ERR_IO;
        }
        int64_t left = deadline - sys->now_ms();
        if (left < 0) {
            return node_present(state) ? IRUVC_ERR_TIMEOUT : IRUVC_ERR_NO_DEVICE;
        }
        struct pollfd pfd;
        pfd.fd = state.fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int ready = sys->poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            IRUVC_LOG(SDK_LOG_ERROR, "poll on %s: %s", state.open_path.c_str(),
                      std::strerror(errno));
            return IRUVC_ERR_IO;
        }
        if (ready == 0) {
            return node_present(state) ? IRUVC_ERR_TIMEOUT : IRUVC_ERR_NO_DEVICE;
        }
        if ((pfd.revents & POLLIN) == 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            // Unplugged, or the stream died: the next dequeue says why. Waiting again would
            // only spin, as the driver keeps answering at once.
            device_error = true;
        }
    }
    IRUVC_LOG(SDK_LOG_ERROR, "no frame from %s after %d interrupted waits", state.open_path.c_str(),
              max_retries);
    return IRUVC_ERR_TIMEOUT;
}

int v4l2_stream_close(void* self)
{
    v4l2_camera_t& cam = camera(self);
    v4l2_state_t& state = cam.state;
    std::lock_guard<std::mutex> hold(cam.state_lock);
    if (!state.streaming) {
        return IRUVC_ERR_STATE;
    }
    stop_stream(state);
    return 0;
}

void v4l2_close(void* self)
{
    v4l2_camera_t& cam = camera(self);
    std::lock_guard<std::mutex> hold(cam.state_lock);
    close_device(cam.state);
}

void v4l2_release(void* self)
{
    v4l2_camera_t* cam = &camera(self);
    {
        std::lock_guard<std::mutex> hold(cam->state_lock);
        close_device(cam->state);
    }
    delete cam;
}

int v4l2_command(void* self, const uvc_command_t* cmd)
{
    (void)cmd;
    return backend_command_not_supported(&camera(self).command_warned, "a V4L2 camera");
}

const uvc_backend_t backend = {
    "v4l2",       v4l2_init,         v4l2_list,           v4l2_device_path,  v4l2_info_get,
    v4l2_open,    v4l2_stream_start, v4l2_frame_get,      v4l2_stream_close, v4l2_close,
    v4l2_release, v4l2_command,      v4l2_device_identity};

} // namespace

const uvc_backend_t* v4l2_backend(void)
{
    return &backend;
}
