/*
 * Simulates a V4L2 capture driver in memory, with a sysfs tree on disk to match, so that a camera
 * backend can be run without hardware. A test builds devices with fake_uvc_build and hands the
 * table from fake_uvc_sys to the backend, whose open, ioctl, mmap and poll calls then act on one
 * global state. Time is virtual: it moves only when poll waits or a test advances it, and frames
 * are made as the clock passes their due times. Buffers travel from dequeued to queued to done and
 * back, as in the kernel. Faults set by the test bend this path, and wrong calls by the backend
 * are counted as misuse.
 */
#include "fake_uvc.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

namespace fs = std::filesystem;

namespace {

// REQBUFS cuts larger requests down to this and writes the granted count back: a request for 16
// gets 8.
const uint32_t max_fake_buffers = 8;
// Descriptors count up from here and are not reused before a reset, so a closed one is recognised
// as stale.
const int first_fd = 1000;
const int64_t clock_start_ms = 1000000;

// One streaming buffer. Its index in the device's vector is the index that the ioctls use.
struct fake_buffer_t {
    // Shared with the mappings: like the kernel, memory stays while it is mapped.
    std::shared_ptr<std::vector<uint8_t>> memory;
    // Must agree with the two index queues of the device: queued means listed in queued, done
    // means listed in done, and dequeued means the caller holds it.
    enum { dequeued, queued, done } where = dequeued;
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
    uint32_t flags = 0;
};

// State of one /dev/videoN node. Nothing here is kept per descriptor except the buffer ownership,
// so two opens of a node see the same format and stream.
struct fake_device_t {
    fake_node_t node;
    std::string card;
    // Set, not erased from the map, so descriptors still open get ENODEV and can be closed.
    bool unplugged = false;

    // Zero until the first S_FMT; S_PARM and REQBUFS build on these values.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fourcc = 0;
    fake_interval_t interval = {0, 0};

    int owner_fd = -1; // the descriptor that requested the buffers
    std::vector<fake_buffer_t> buffers;
    std::deque<uint32_t> queued; // indices in queue order
    std::deque<uint32_t> done;
    bool streaming = false;
    int64_t stream_start_ms = 0;
    // Counts dropped frames too, and gives each frame its sequence number, so a drop shows as a
    // gap in the sequence.
    uint32_t frames_made = 0;
    uint32_t frames_dropped = 0;
};

// Holds a share of the buffer's memory, so an address stays valid after the buffers are freed and
// until munmap or a reset.
struct fake_mapping_t {
    std::shared_ptr<std::vector<uint8_t>> memory;
    size_t length;
};

// Everything the fake knows, in one value, so that a reset is a single assignment.
struct fake_driver_t {
    std::map<int, fake_device_t> devices; // by node number
    std::map<int, int> fds;               // descriptor to node number
    int next_fd = first_fd;
    std::map<void*, fake_mapping_t> mappings;
    fake_faults_t faults;
    int64_t now_ms = clock_start_ms;
    // Calls that a correct backend would not make, such as using a closed descriptor or queueing a
    // buffer twice. Injected faults do not add to it.
    int misuse = 0;
    bool unknown_index_next = false; // the next dequeue answers with an index never given out
    // Every USB device built, by port, as it was last plugged in; and the sysfs tree's root.
    std::map<std::string, fake_usb_device_t> usb_devices;
    std::string root;
};

fake_driver_t driver;

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
}

// Null for a descriptor that is not open. The lookup with at() holds because devices are not
// erased while descriptors refer to them; only a reset drops both.
fake_device_t* device_of_fd(int fd)
{
    auto it = driver.fds.find(fd);
    if (it == driver.fds.end()) {
        return nullptr;
    }
    return &driver.devices.at(it->second);
}

// When frame k of the stream falls due: the interval's exact multiple, without drift.
int64_t frame_due_ms(const fake_device_t& dev, uint32_t k)
{
    // An interval not yet set, or given with zeros, counts as 1/30, which also keeps the division
    // below from dividing by zero.
    uint32_t num = dev.interval.numerator != 0 ? dev.interval.numerator : 1;
    uint32_t den = dev.interval.denominator != 0 ? dev.interval.denominator : 30;
    // Multiplying before dividing keeps rounding from adding up: at 1001/15000, frame 1 is due
    // after 66 ms and frame 3 after 200 ms, where three steps of 66 would give 198. The widening
    // to 64 bits comes first so the product does not overflow.
    return dev.stream_start_ms + static_cast<int64_t>(k) * 1000 * num / den;
}

// Two bytes a pixel unless the payload fault sets a size: 256x384 gives 196608.
uint32_t frame_bytes(const fake_device_t& dev)
{
    return driver.faults.payload_bytes != 0 ? driver.faults.payload_bytes
                                            : dev.width * dev.height * 2;
}

// Makes one frame: fills the oldest queued buffer, or drops the frame when none is queued.
void make_frame(fake_device_t& dev)
{
    // With unplug_after at 3, frames 1 to 3 are made and the device goes when the fourth falls
    // due. Zero unplugs it at the first due frame; a negative value turns the fault off.
    if (driver.faults.unplug_after >= 0 &&
        dev.frames_made >= static_cast<uint32_t>(driver.faults.unplug_after)) {
        dev.unplugged = true;
        return;
    }
    // Counted before the check for a free buffer, because a dropped frame uses up its number as
    // well.
    uint32_t seq = ++dev.frames_made;
    if (dev.queued.empty()) {
        ++dev.frames_dropped;
        return;
    }
    uint32_t index = dev.queued.front();
    dev.queued.pop_front();
    fake_buffer_t& buf = dev.buffers[index];
    // The payload fault may have been raised after REQBUFS, so the frame is cut to what the buffer
    // can hold.
    uint32_t bytes =
        std::min<uint32_t>(frame_bytes(dev), static_cast<uint32_t>(buf.memory->size()));
    // Faults are keyed by sequence number, starting at 1. A short frame leaves the second half of
    // the buffer with its earlier contents.
    if (driver.faults.short_frames.count(seq) != 0) {
        bytes /= 2;
    }
    // Every sample of a frame has the same value, so a reader can tell which frame it got: with a
    // base of 7000, frame 3 is filled with 7003. The sum wraps at 16 bits.
    uint16_t sample = static_cast<uint16_t>(dev.node.sample_base + seq);
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        std::memcpy(buf.memory->data() + i, &sample, 2);
    }
    buf.bytesused = bytes;
    buf.sequence = seq;
    buf.flags = driver.faults.damaged_frames.count(seq) != 0 ? V4L2_BUF_FLAG_ERROR : 0;
    buf.where = fake_buffer_t::done;
    dev.done.push_back(index);
}

// Catches up on every frame due by now, oldest first. While stalled no frame is made or counted as
// dropped; once the stall is lifted, the next call makes the overdue ones in one go. The unplugged
// test is repeated each round because make_frame can set it.
void make_due_frames(fake_device_t& dev)
{
    while (dev.streaming && !dev.unplugged && !driver.faults.stalled &&
           frame_due_ms(dev, dev.frames_made + 1) <= driver.now_ms) {
        make_frame(dev);
    }
}

// The clock does not run backwards, but due frames are made even when t is not later than now.
// fake_poll relies on that for frames that are already overdue after a stall. All devices share
// the clock, so waiting on one camera also produces frames on the others.
void advance_to(int64_t t)
{
    if (t > driver.now_ms) {
        driver.now_ms = t;
    }
    for (auto& kv : driver.devices) {
        make_due_frames(kv.second);
    }
}

// Puts all buffers back in the caller's hands and discards finished frames that were not
// collected. They must be queued again before the next stream can fill them.
void stop_streaming(fake_device_t& dev)
{
    dev.streaming = false;
    dev.queued.clear();
    dev.done.clear();
    for (fake_buffer_t& b : dev.buffers) {
        b.where = fake_buffer_t::dequeued;
    }
}

// Dropping the vector does not free memory that is still mapped, since the mapping holds its own
// share.
void free_buffers(fake_device_t& dev)
{
    stop_streaming(dev);
    dev.buffers.clear();
    dev.owner_fd = -1;
}

const fake_format_t* find_format(const fake_device_t& dev, uint32_t fourcc)
{
    for (const fake_format_t& f : dev.node.formats) {
        if (f.fourcc == fourcc) {
            return &f;
        }
    }
    return nullptr;
}

const fake_frame_size_t* find_size(const fake_format_t& format, uint32_t w, uint32_t h)
{
    for (const fake_frame_size_t& s : format.sizes) {
        if (s.width == w && s.height == h) {
            return &s;
        }
    }
    return nullptr;
}

// Sets errno and returns -1, so an error path reads as one return statement, as a system call
// would end.
int fail(int err)
{
    errno = err;
    return -1;
}

// Both nodes of a camera report the same capabilities; only device_caps tells the capture node
// from the metadata node, so a backend has to look there.
int do_querycap(fake_device_t& dev, struct v4l2_capability* cap)
{
    std::memset(cap, 0, sizeof *cap);
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "uvcvideo");
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", dev.card.c_str());
    cap->capabilities =
        V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    cap->device_caps = dev.node.metadata ? (V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING)
                                         : (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING);
    return 0;
}

int do_s_fmt(fake_device_t& dev, int fd, struct v4l2_format* fmt)
{
    if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || dev.node.metadata || dev.node.formats.empty()) {
        return fail(EINVAL);
    }
    // Another descriptor owns the buffers, so the format is locked against this one.
    if (!dev.buffers.empty() && dev.owner_fd != fd) {
        return fail(EBUSY);
    }
    if (dev.streaming) {
        return fail(EBUSY);
    }
    // Like the kernel, an unknown format or size is not refused: the driver picks its own.
    const fake_format_t* format = find_format(dev, fmt->fmt.pix.pixelformat);
    if (format == nullptr) {
        format = &dev.node.formats.front();
    }
    const fake_frame_size_t* size = find_size(*format, fmt->fmt.pix.width, fmt->fmt.pix.height);
    if (size == nullptr) {
        // Needs each format to list at least one size.
        size = &format->sizes.front();
    }
    dev.fourcc = format->fourcc;
    dev.width = size->width;
    dev.height = size->height;
    // Setting a format resets the interval to the first one listed, so S_PARM has to follow S_FMT
    // to have an effect.
    dev.interval = size->intervals.empty() ? fake_interval_t{1, 30} : size->intervals.front();
    // The answer overwrites the request with what was chosen; the caller must compare to learn
    // that it got something else.
    fmt->fmt.pix.pixelformat = dev.fourcc;
    fmt->fmt.pix.width = dev.width;
    fmt->fmt.pix.height = dev.height;
    fmt->fmt.pix.field = V4L2_FIELD_NONE;
    fmt->fmt.pix.bytesperline = dev.width * 2;
    fmt->fmt.pix.sizeimage = std::max(dev.width * dev.height * 2, driver.faults.payload_bytes);
    return 0;
}

int do_g_fmt(fake_device_t& dev, struct v4l2_format* fmt)
{
    if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || dev.node.metadata) {
        return fail(EINVAL);
    }
    fmt->fmt.pix.pixelformat = dev.fourcc;
    fmt->fmt.pix.width = dev.width;
    fmt->fmt.pix.height = dev.height;
    fmt->fmt.pix.field = V4L2_FIELD_NONE;
    fmt->fmt.pix.bytesperline = dev.width * 2;
    fmt->fmt.pix.sizeimage = std::max(dev.width * dev.height * 2, driver.faults.payload_bytes);
    return 0;
}

int do_s_parm(fake_device_t& dev, struct v4l2_streamparm* parm)
{
    if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || dev.node.metadata) {
        return fail(EINVAL);
    }
    if (dev.streaming) {
        return fail(EBUSY);
    }
    const fake_format_t* format = find_format(dev, dev.fourcc);
    const fake_frame_size_t* size =
        format != nullptr ? find_size(*format, dev.width, dev.height) : nullptr;
    // Also reached when no format has been set yet, since the size is then not found.
    if (size == nullptr || size->intervals.empty()) {
        return fail(EINVAL);
    }
    // The nearest interval the size offers, as the driver rounds a request.
    const v4l2_fract& want = parm->parm.capture.timeperframe;
    // Seconds per frame. A zero denominator becomes 0.0, which makes the shortest interval the
    // nearest.
    double wanted =
        want.denominator != 0 ? static_cast<double>(want.numerator) / want.denominator : 0.0;
    fake_interval_t best = size->intervals.front();
    double best_gap = 1e9;
    for (const fake_interval_t& i : size->intervals) {
        double gap = std::abs(static_cast<double>(i.numerator) / i.denominator - wanted);
        // A request of 1/15 (0.0667 s) against 1/25 (0.04) and 1001/15000 (0.06673) picks the
        // latter. On a tie the earlier entry stays.
        if (gap < best_gap) {
            best_gap = gap;
            best = i;
        }
    }
    dev.interval = best;
    parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    parm->parm.capture.timeperframe.numerator = best.numerator;
    parm->parm.capture.timeperframe.denominator = best.denominator;
    return 0;
}

int do_reqbufs(fake_device_t& dev, int fd, struct v4l2_requestbuffers* req)
{
    if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP ||
        dev.node.metadata) {
        return fail(EINVAL);
    }
    if (dev.streaming || (!dev.buffers.empty() && dev.owner_fd != fd)) {
        return fail(EBUSY);
    }
    // Old buffers go in any case, so a count of zero is the way to release them, and a new request
    // starts with none queued. This also gives up the ownership, which is taken again below.
    free_buffers(dev);
    if (req->count == 0) {
        return 0;
    }
    uint32_t count = std::min(req->count, max_fake_buffers);
    // Sized from the current format, so S_FMT must come before REQBUFS. A later payload fault does
    // not enlarge these buffers.
    size_t bytes = std::max(dev.width * dev.height * 2, driver.faults.payload_bytes);
    for (uint32_t i = 0; i < count; ++i) {
        fake_buffer_t buf;
        // Bytes that no frame has written yet read 0xee, not zero.
        buf.memory = std::make_shared<std::vector<uint8_t>>(bytes, 0xee);
        dev.buffers.push_back(buf);
    }
    dev.owner_fd = fd;
    req->count = count;
    return 0;
}

// Fills the answer for QUERYBUF and DQBUF alike.
void describe(const fake_device_t& dev, uint32_t index, struct v4l2_buffer* out)
{
    const fake_buffer_t& buf = dev.buffers[index];
    out->index = index;
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out->memory = V4L2_MEMORY_MMAP;
    out->length = static_cast<uint32_t>(buf.memory->size());
    // The offset is only a token for fake_mmap, which shifts it back: buffer 2 gets 0x20000.
    out->m.offset = index << 16;
    // The length is told only while the caller holds the buffer, so do_dqbuf has to mark it
    // dequeued before calling this.
    out->bytesused = buf.where == fake_buffer_t::dequeued ? buf.bytesused : 0;
    out->sequence = buf.sequence;
    out->flags = V4L2_BUF_FLAG_MAPPED | buf.flags;
}

int do_querybuf(fake_device_t& dev, struct v4l2_buffer* buf)
{
    // A metadata node needs no test of its own: REQBUFS refuses it, so it has no buffers and every
    // index is out of range.
    if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->index >= dev.buffers.size()) {
        return fail(EINVAL);
    }
    describe(dev, buf->index, buf);
    return 0;
}

// Hands a buffer to the driver. It works before STREAMON too, which is how a stream gets buffers
// for its first frames.
int do_qbuf(fake_device_t& dev, int fd, struct v4l2_buffer* buf)
{
    if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->memory != V4L2_MEMORY_MMAP ||
        buf->index >= dev.buffers.size() || dev.owner_fd != fd) {
        ++driver.misuse;
        return fail(EINVAL);
    }
    // An injected failure, not a mistake of the caller, so it is not counted as misuse. The buffer
    // stays dequeued.
    if (driver.faults.qbuf_fails) {
        return fail(EIO);
    }
    fake_buffer_t& b = dev.buffers[buf->index];
    if (b.where != fake_buffer_t::dequeued) {
        ++driver.misuse;
        return fail(EINVAL);
    }
    b.where = fake_buffer_t::queued;
    // Clears the error mark of the frame it held before, if that one was damaged.
    b.flags = 0;
    dev.queued.push_back(buf->index);
    return 0;
}

// Takes the oldest finished buffer. It does not wait: with nothing done it answers EAGAIN, so the
// caller polls first.
int do_dqbuf(fake_device_t& dev, int fd, struct v4l2_buffer* buf)
{
    if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || dev.owner_fd != fd) {
        return fail(EINVAL);
    }
    if (!dev.streaming) {
        return fail(EINVAL);
    }
    if (driver.faults.dqbuf_eagain > 0) {
        --driver.faults.dqbuf_eagain;
        return fail(EAGAIN);
    }
    // The answer promised by the previous successful dequeue. With 4 buffers the index is 11,
    // outside the range; no finished buffer is used up, so real frames are still there for the
    // next call.
    if (driver.unknown_index_next) {
        driver.unknown_index_next = false;
        std::memset(buf, 0, sizeof *buf);
        buf->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf->memory = V4L2_MEMORY_MMAP;
        buf->index = static_cast<uint32_t>(dev.buffers.size()) + 7;
        return 0;
    }
    if (dev.done.empty()) {
        return fail(EAGAIN);
    }
    uint32_t index = dev.done.front();
    dev.done.pop_front();
    dev.buffers[index].where = fake_buffer_t::dequeued;
    describe(dev, index, buf);
    // The real buffer goes out now, and the false index follows on the next call.
    if (driver.faults.unknown_index_answers > 0) {
        --driver.faults.unknown_index_answers;
        driver.unknown_index_next = true;
    }
    return 0;
}

int do_streamon(fake_device_t& dev, int fd)
{
    if (dev.owner_fd != fd || dev.buffers.empty()) {
        return fail(EINVAL);
    }
    // A second STREAMON on a running stream succeeds and changes nothing. A fresh start resets the
    // counters, so sequences begin at 1 again, and the first frame falls due one interval from
    // now.
    if (!dev.streaming) {
        dev.streaming = true;
        dev.stream_start_ms = driver.now_ms;
        dev.frames_made = 0;
        dev.frames_dropped = 0;
    }
    return 0;
}

int fake_open(const char* path, int flags)
{
    int number = -1;
    if (std::sscanf(path, "/dev/video%d", &number) != 1) {
        return fail(ENOENT);
    }
    auto it = driver.devices.find(number);
    // An unplugged device is still in the map, so it has to be refused here by its flag.
    if (it == driver.devices.end() || it->second.node.gone || it->second.unplugged) {
        return fail(ENOENT);
    }
    if (it->second.node.denied) {
        return fail(EACCES);
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        return fail(EINVAL);
    }
    int fd = driver.next_fd++;
    driver.fds[fd] = number;
    return fd;
}

// Works on an unplugged device as well, so a backend can still clean up. Closing a descriptor that
// does not own the buffers leaves the stream running.
int fake_close(int fd)
{
    fake_device_t* dev = device_of_fd(fd);
    if (dev == nullptr) {
        ++driver.misuse;
        return fail(EBADF);
    }
    // The last close of the buffers' owner stops the stream and frees them (mappings stay).
    if (dev->owner_fd == fd) {
        free_buffers(*dev);
    }
    driver.fds.erase(fd);
    return 0;
}

int fake_ioctl(int fd, unsigned long request, void* arg)
{
    fake_device_t* dev = device_of_fd(fd);
    if (dev == nullptr) {
        ++driver.misuse;
        return fail(EBADF);
    }
    // The interruption comes before the request has any effect, so repeating the same call is
    // correct.
    if (driver.faults.ioctl_eintr > 0) {
        --driver.faults.ioctl_eintr;
        return fail(EINTR);
    }
    // Checked ahead of all requests: after an unplug even STREAMOFF and REQBUFS get ENODEV.
    if (dev->unplugged) {
        return fail(ENODEV);
    }
    switch (request) {
    case VIDIOC_QUERYCAP:
        return do_querycap(*dev, static_cast<struct v4l2_capability*>(arg));
    case VIDIOC_ENUM_FMT: {
        auto* desc = static_cast<struct v4l2_fmtdesc*>(arg);
        if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || dev->node.metadata ||
            desc->index >= dev->node.formats.size()) {
            // An index past the end is also how the caller learns that the list is complete; the
            // two enumerations below end in the same way.
            return fail(EINVAL);
        }
        desc->pixelformat = dev->node.formats[desc->index].fourcc;
        std::snprintf(reinterpret_cast<char*>(desc->description), sizeof desc->description,
                      "format %u", desc->index);
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<struct v4l2_frmsizeenum*>(arg);
        const fake_format_t* format = find_format(*dev, size->pixel_format);
        if (format == nullptr || size->index >= format->sizes.size()) {
            return fail(EINVAL);
        }
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete.width = format->sizes[size->index].width;
        size->discrete.height = format->sizes[size->index].height;
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* ival = static_cast<struct v4l2_frmivalenum*>(arg);
        const fake_format_t* format = find_format(*dev, ival->pixel_format);
        const fake_frame_size_t* size =
            format != nullptr ? find_size(*format, ival->width, ival->height) : nullptr;
        if (size == nullptr || ival->index >= size->intervals.size()) {
            return fail(EINVAL);
        }
        ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        ival->discrete.numerator = size->intervals[ival->index].numerator;
        ival->discrete.denominator = size->intervals[ival->index].denominator;
        return 0;
    }
    case VIDIOC_S_FMT:
        return do_s_fmt(*dev, fd, static_cast<struct v4l2_format*>(arg));
    case VIDIOC_G_FMT:
        return do_g_fmt(*dev, static_cast<struct v4l2_format*>(arg));
    case VIDIOC_S_PARM:
        return do_s_parm(*dev, static_cast<struct v4l2_streamparm*>(arg));
    case VIDIOC_REQBUFS:
        return do_reqbufs(*dev, fd, static_cast<struct v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF:
        return do_querybuf(*dev, static_cast<struct v4l2_buffer*>(arg));
    case VIDIOC_QBUF:
        return do_qbuf(*dev, fd, static_cast<struct v4l2_buffer*>(arg));
    case VIDIOC_DQBUF:
        return do_dqbuf(*dev, fd, static_cast<struct v4l2_buffer*>(arg));
    case VIDIOC_STREAMON:
        return do_streamon(*dev, fd);
    case VIDIOC_STREAMOFF:
        if (dev->owner_fd != fd) {
            return fail(EINVAL);
        }
        // Allowed without a running stream too, where it takes back buffers that were queued
        // early.
        stop_streaming(*dev);
        return 0;
    default:
        return fail(ENOTTY);
    }
}

// Looks up the buffer by the offset that QUERYBUF gave and returns the address of its memory
// directly, so frames written later are visible through it.
void* fake_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    (void)addr;
    (void)prot;
    fake_device_t* dev = device_of_fd(fd);
    if (dev == nullptr) {
        ++driver.misuse;
        errno = EBADF;
        return MAP_FAILED;
    }
    if (dev->unplugged) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    // The upper bits carry the index and the lower 16 must be zero: 0x30000 is buffer 3, while
    // 0x30010 is refused.
    uint32_t index = static_cast<uint32_t>(offset >> 16);
    if ((flags & MAP_SHARED) == 0 || index >= dev->buffers.size() ||
        (static_cast<uint32_t>(offset) & 0xffff) != 0 ||
        length > dev->buffers[index].memory->size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* start = dev->buffers[index].memory->data();
    if (driver.mappings.count(start) != 0) {
        // Mapped twice: the kernel would hand out a second address; the fake cannot tell them
        // apart, and no backend needs it.
        ++driver.misuse;
    }
    driver.mappings[start] = fake_mapping_t{dev->buffers[index].memory, length};
    return start;
}

int fake_munmap(void* addr, size_t length)
{
    auto it = driver.mappings.find(addr);
    // Only the exact start and length of a mapping are accepted; there is no partial unmapping.
    if (it == driver.mappings.end() || it->second.length != length) {
        ++driver.misuse;
        return fail(EINVAL);
    }
    driver.mappings.erase(it);
    return 0;
}

// Waits in virtual time: the clock jumps to the next frame or to the deadline, and the call
// returns at once in real time.
int fake_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms)
{
    if (nfds != 1) {
        return fail(EINVAL);
    }
    // The clock stands still here, so a caller that retries cannot count on its deadline to end
    // the loop.
    if (driver.faults.eintr_forever) {
        return fail(EINTR);
    }
    if (driver.faults.poll_eintr > 0) {
        --driver.faults.poll_eintr;
        // A signal arrives part way through the wait.
        advance_to(driver.now_ms + 1);
        return fail(EINTR);
    }
    fds->revents = 0;
    fake_device_t* dev = device_of_fd(fds->fd);
    if (dev == nullptr) {
        fds->revents = POLLNVAL;
        return 1;
    }
    // A wait without limit becomes one hour of virtual time, so it ends even if no frame ever
    // comes.
    const int64_t deadline = driver.now_ms + (timeout_ms < 0 ? 3600000 : timeout_ms);
    for (;;) {
        // Tested before the finished frames, so frames left over at an unplug are not announced.
        if (dev->unplugged) {
            fds->revents = POLLERR | POLLHUP;
            return 1;
        }
        if (!dev->done.empty()) {
            fds->revents = POLLIN | POLLRDNORM;
            return 1;
        }
        // With nothing queued and nothing done, a videobuf2 queue signals an error.
        if (!dev->streaming || dev->queued.empty()) {
            fds->revents = POLLERR;
            return 1;
        }
        int64_t next = frame_due_ms(*dev, dev->frames_made + 1);
        // With a stream started at 1000000 and 1/25, the first frame is due at 1000040. A timeout
        // of 20 moves the clock to 1000020 and returns 0; a timeout of 40 still gets the frame.
        if (driver.faults.stalled || next > deadline) {
            advance_to(deadline);
            return 0;
        }
        // A buffer is queued at this point, so this either finishes a frame or unplugs the device,
        // and the next round returns.
        advance_to(next);
    }
}

int64_t fake_now_ms(void)
{
    return driver.now_ms;
}

const v4l2_sys_t fake_sys = {fake_open,   fake_close, fake_ioctl, fake_mmap,
                             fake_munmap, fake_poll,  fake_now_ms};

// Writes one video node under its interface and links the two directions: device leads from the
// node to the interface, and the class entry leads to the node. The link targets are stored as
// given, so the root should be an absolute path. A number already present in the tree makes the
// symlink call throw.
void write_node(const fs::path& class_dir, const fs::path& interface_dir, const std::string& name,
                int number, int index)
{
    std::string entry = "video" + std::to_string(number);
    fs::path node_dir = interface_dir / "video4linux" / entry;
    fs::create_directories(node_dir);
    write_file(node_dir / "name", name.empty() ? std::string() : name + "\n");
    write_file(node_dir / "index", std::to_string(index) + "\n");
    write_file(node_dir / "dev", "81:" + std::to_string(number) + "\n");
    fs::create_directory_symlink(interface_dir, node_dir / "device");
    fs::create_directory_symlink(node_dir, class_dir / entry);
}

} // namespace

// Forgets devices, descriptors, mappings, faults and the clock. Addresses from fake_mmap and
// pointers from fake_uvc_node are invalid afterwards. The tree on disk stays.
void fake_uvc_reset()
{
    driver = fake_driver_t();
}

// Adds to the state and does not clear it, which lets fake_uvc_replug use it for a single device.
// A device whose number is already known is replaced by a fresh one without format or buffers.
void fake_uvc_build(const std::string& root, const std::vector<fake_usb_device_t>& devices,
                    int loopback_number)
{
    fs::path class_dir = fs::path(root) / "class" / "video4linux";
    fs::create_directories(class_dir);
    fs::path hub = fs::path(root) / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1";
    fs::create_directories(hub);
    write_file(hub / "idVendor", "1d6b\n"); // the root hub is a USB device too
    write_file(hub / "idProduct", "0002\n");
    driver.root = root;
    for (const fake_usb_device_t& usb : devices) {
        // Kept by port with the current node numbers, so a later unplug removes the right entries.
        driver.usb_devices[usb.port] = usb;
        fs::path usb_dir = hub / usb.port;
        fs::path interface_dir = usb_dir / (usb.port + ":1.0");
        fs::create_directories(interface_dir);
        char id[8];
        // Four hex digits, newline and terminator take 6 of the 8 bytes; 0x0bda is written as
        // 0bda.
        std::snprintf(id, sizeof id, "%04x\n", usb.vid);
        write_file(usb_dir / "idVendor", id);
        std::snprintf(id, sizeof id, "%04x\n", usb.pid);
        write_file(usb_dir / "idProduct", id);
        write_file(usb_dir / "product", usb.product + "\n");
        write_file(interface_dir / "bInterfaceClass", "0e\n");
        // The index counts the nodes within one USB device, while the node number is unique over
        // all of them.
        int index = 0;
        for (const fake_node_t& node : usb.nodes) {
            write_node(class_dir, interface_dir, usb.node_name, node.number, index++);
            fake_device_t dev;
            dev.node = node;
            dev.card = usb.node_name.empty() ? usb.product : usb.node_name;
            driver.devices[node.number] = dev;
        }
    }
    // A virtual device has no USB parent and no device link, yet offers the thermal camera's
    // 256x384 format, so the format alone does not identify a camera. A negative number leaves it
    // out.
    if (loopback_number >= 0) {
        fs::path virt = fs::path(root) / "devices" / "virtual" / "video4linux";
        std::string entry = "video" + std::to_string(loopback_number);
        fs::create_directories(virt / entry);
        write_file(virt / entry / "name", "Dummy video device\n");
        write_file(virt / entry / "index", "0\n");
        fs::create_directory_symlink(virt / entry, class_dir / entry);
        fake_device_t dev;
        dev.node.number = loopback_number;
        dev.node.formats = {{V4L2_PIX_FMT_YUYV, {{256, 384, {{1, 25}}}}}};
        dev.card = "Dummy video device";
        driver.devices[loopback_number] = dev;
    }
}

const v4l2_sys_t* fake_uvc_sys()
{
    return &fake_sys;
}

// A live reference: the test sets faults through it, and the countdown faults are used up there as
// the calls consume them.
fake_faults_t& fake_uvc_faults()
{
    return driver.faults;
}

// Pulls the plug at once, without waiting for a frame. An unknown port is ignored. The description
// by port is kept for fake_uvc_replug.
void fake_uvc_unplug(const std::string& port)
{
    auto it = driver.usb_devices.find(port);
    if (it == driver.usb_devices.end()) {
        return;
    }
    fs::path root(driver.root);
    for (const fake_node_t& node : it->second.nodes) {
        auto dev = driver.devices.find(node.number);
        if (dev != driver.devices.end()) {
            dev->second.unplugged = true;
        }
        // Removes the link itself, not the directory it leads to; that goes with the device's tree
        // below.
        fs::remove(root / "class" / "video4linux" / ("video" + std::to_string(node.number)));
    }
    fs::remove_all(root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / port);
}

// Brings the device back under new numbers, given out in node order: with first_number 4, the
// capture node becomes 4 and the metadata node 5. The port must have been unplugged before, since
// its old tree would collide with the new one.
void fake_uvc_replug(const std::string& port, int first_number)
{
    auto it = driver.usb_devices.find(port);
    if (it == driver.usb_devices.end()) {
        return;
    }
    fake_usb_device_t usb = it->second;
    for (size_t i = 0; i < usb.nodes.size(); i++) {
        usb.nodes[i].number = first_number + static_cast<int>(i);
        usb.nodes[i].gone = false;
    }
    // fake_uvc_build writes the tree of one device as it does at the start; the hub is there.
    fake_uvc_build(driver.root, {usb}, -1);
}

// Points at the live node, so a test can change it after the build. The description used by a
// replug is a separate copy, so such changes are not carried over. Null for an unknown number.
fake_node_t* fake_uvc_node(int number)
{
    auto it = driver.devices.find(number);
    return it == driver.devices.end() ? nullptr : &it->second.node;
}

int64_t fake_uvc_now()
{
    return driver.now_ms;
}

// Lets time pass while the backend does nothing. With 2 buffers queued at 1/25, advancing by 200
// ms makes 5 frames: 2 are done and 3 dropped, and the next buffer filled carries sequence 6 or
// later.
void fake_uvc_advance(int64_t ms)
{
    advance_to(driver.now_ms + ms);
}

// A snapshot, not a live view. Buffers less queued less done is the number the backend holds. An
// unknown number gives the view's default values.
fake_stream_view_t fake_uvc_stream(int number)
{
    fake_stream_view_t view;
    auto it = driver.devices.find(number);
    if (it == driver.devices.end()) {
        return view;
    }
    const fake_device_t& dev = it->second;
    view.streaming = dev.streaming;
    view.width = dev.width;
    view.height = dev.height;
    view.fourcc = dev.fourcc;
    view.interval = dev.interval;
    view.buffers = static_cast<uint32_t>(dev.buffers.size());
    view.queued = static_cast<uint32_t>(dev.queued.size());
    view.done = static_cast<uint32_t>(dev.done.size());
    view.frames_made = dev.frames_made;
    view.frames_dropped = dev.frames_dropped;
    return view;
}

// Back to 0 once the backend has closed everything, so a leak shows as a remainder; the mapping
// count below works the same way.
int fake_uvc_open_count()
{
    return static_cast<int>(driver.fds.size());
}

int fake_uvc_mapping_count()
{
    return static_cast<int>(driver.mappings.size());
}

int fake_uvc_misuse_count()
{
    return driver.misuse;
}

// A camera with a capture node and, one number higher, a metadata node that refuses formats. MJPEG
// is listed first, so a backend that asks for an unknown format is given MJPEG at 640x480.
fake_usb_device_t fake_thermal_camera(const std::string& port, int capture_number,
                                      uint16_t sample_base)
{
    fake_usb_device_t usb;
    usb.port = port;
    usb.vid = 0x0bda;
    usb.pid = 0x3901;
    usb.product = "USB Camera";
    usb.node_name = "Thermal Camera: Thermal Camera";
    fake_node_t capture;
    capture.number = capture_number;
    capture.sample_base = sample_base;
    capture.formats = {
        {V4L2_PIX_FMT_MJPEG, {{640, 480, {{1, 30}}}}},
        {V4L2_PIX_FMT_YUYV,
         {
             {256, 192, {{1, 9}, {1, 25}}}, // slowest first: the backend must sort
             {256, 196, {{1, 25}}},
             {256, 384, {{1, 25}, {1001, 15000}}}, // 25 and 14.985, shown as 15
             {256, 392, {{1, 25}}},
         }},
    };
    fake_node_t metadata;
    metadata.number = capture_number + 1;
    metadata.metadata = true;
    usb.nodes = {capture, metadata};
    return usb;
}

// An ordinary camera for comparison: it has YUYV as well, but none of the thermal camera's
// 256-wide sizes, so the sizes and not the pixel format tell them apart.
fake_usb_device_t fake_webcam(const std::string& port, int capture_number)
{
    fake_usb_device_t usb;
    usb.port = port;
    usb.vid = 0x046d;
    usb.pid = 0x0825;
    usb.product = "Webcam";
    usb.node_name = "UVC Camera (046d:0825)";
    fake_node_t capture;
    capture.number = capture_number;
    capture.formats = {
        {V4L2_PIX_FMT_MJPEG, {{1280, 720, {{1, 30}}}}},
        {V4L2_PIX_FMT_YUYV, {{640, 480, {{1, 30}, {1, 15}}}, {320, 240, {{1, 30}}}}},
    };
    fake_node_t metadata;
    metadata.number = capture_number + 1;
    metadata.metadata = true;
    usb.nodes = {capture, metadata};
    return usb;
}
