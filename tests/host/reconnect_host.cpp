// A host whose cameras come and go, run as a child by reconnect_test: it links libquillet and uses
// nothing but include/quillet.h. The test pulls the simulated cable with QUILLET_SIM_FAULTS
// (unplug=FRAME:MS) and chooses the devices.
//
//   reconnect_host unplug CAMERA FRAME      a handle with QUILLET_RECONNECT across the unplug:
//                                           never ended, numbers go on, status through the loss,
//                                           quillet_wait_devices woken for the loss and the return
//   reconnect_host no-flag CAMERA FRAME     without the flag the unplug ends the camera (status 2)
//   reconnect_host close-lost CAMERA        a close while the camera waits for its device, with a
//                                           thread inside a wait for a frame
//   reconnect_host claim ROUNDS             two threads open "sim" at once, ROUNDS times, with
//                                           two devices free: both opens succeed, each its own
//   reconnect_host replay-end FILE FRAMES   a recording played to its end with the flag: an end
//                                           (status 5), not a loss waited out
//   reconnect_host refused                  the refusals: the flag on quillet_start, bad names,
//                                           bad arguments of quillet_wait_devices
//
// Exit status 0 when every check held, 3 when one failed, 2 for a bad mode.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fstream>
#include <iterator>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "quillet.h"

namespace {

std::atomic<int> failures{0};

void fail(const std::string& what, long long detail)
{
    if (failures.fetch_add(1) < 20) {
        std::fprintf(stderr, "reconnect_host: %s (%lld)\n", what.c_str(), detail);
    }
}

void check_eq(long long expected, long long got, const std::string& what)
{
    if (expected != got) {
        fail(what + ": expected " + std::to_string(expected) + ", got", got);
    }
}

struct buffers_t {
    std::vector<uint8_t> picture = std::vector<uint8_t>(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temp = std::vector<uint16_t>(QUILLET_TEMPERATURE_BYTES / 2);
    quillet_frame_t frame{};
    buffers_t()
    {
        frame.size = sizeof frame;
        frame.bgr_image = picture.data();
        frame.temperature = temp.data();
    }
};

quillet_options_t options_of(const char* camera, uint32_t flags)
{
    quillet_options_t o{};
    o.size = sizeof o;
    o.camera = camera;
    o.flags = flags;
    return o;
}

quillet_status_t status_of(quillet_camera_t* camera)
{
    quillet_status_t s{};
    s.size = sizeof s;
    check_eq(QUILLET_OK, quillet_camera_status(camera, &s), "status");
    return s;
}

// Counts the changes of a listing that quillet_wait_devices reports until told to stop; the first
// generation is taken before the thread starts, so no change is missed.
struct device_watch_t {
    std::string camera;
    uint64_t generation = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> wakes{0};
    std::thread thread;

    explicit device_watch_t(const char* name) : camera(name)
    {
        check_eq(QUILLET_OK, quillet_wait_devices(camera.c_str(), &generation, -1),
                 "first generation");
        if (generation == 0) {
            fail("the first generation is 0", 0);
        }
        thread = std::thread([this] {
            while (!stop.load()) {
                uint64_t before = generation;
                int rc = quillet_wait_devices(camera.c_str(), &generation, 100);
                if (rc == QUILLET_OK) {
                    if (generation == before) {
                        fail("a wake with the same generation", static_cast<long long>(before));
                    }
                    wakes.fetch_add(1);
                } else if (rc != QUILLET_E_TIMEOUT) {
                    fail("quillet_wait_devices", rc);
                    return;
                }
            }
        });
    }
    int finish()
    {
        stop.store(true);
        thread.join();
        return wakes.load();
    }
};

// The paths of the simulated devices this process has open, one line each.
std::string open_devices()
{
    std::vector<quillet_device_t> devices(8);
    devices[0].size = sizeof(quillet_device_t);
    int n = quillet_list_devices(devices.data(), static_cast<int>(devices.size()), "sim");
    std::string open;
    for (int i = 0; i < n && i < static_cast<int>(devices.size()); i++) {
        if (devices[i].open_in_process) {
            open += std::string(devices[i].path) + "\n";
        }
    }
    return open;
}

// Takes frames through an unplug at frame `frame` (the fault the test set) with the flag: no end,
// the numbers go on, the status shows the loss, and the listing woke its watcher twice.
int mode_unplug(const char* camera, int frame)
{
    device_watch_t watch("sim");
    quillet_options_t o = options_of(camera, QUILLET_RECONNECT);
    quillet_camera_t* cam = nullptr;
    int rc = quillet_open(&o, &cam);
    if (rc != QUILLET_OK) {
        fail("open", rc);
        watch.finish();
        return 3;
    }
    const std::string opened = open_devices();
    buffers_t b;
    uint64_t last = 0;
    int64_t last_time = 0;
    bool lost_seen = false;
    uint64_t before_loss = 0;
    int64_t before_loss_time = 0;
    uint64_t after_loss = 0;
    int64_t after_loss_time = 0;
    const uint64_t wanted = static_cast<uint64_t>(frame) + 30;
    // Bounded by the frames it takes, not by a clock: the test's own time-out is the bound.
    while (last < wanted) {
        rc = quillet_camera_wait_frame(cam, &b.frame, last, 200);
        if (rc == QUILLET_E_TIMEOUT) {
            quillet_status_t s = status_of(cam);
            if (s.connected == 0) {
                lost_seen = true;
                check_eq(1, s.running, "running during the loss");
                check_eq(0, s.end_reason, "end_reason during the loss");
                check_eq(0, s.reconnects, "reconnects during the loss");
                if (s.lost_ns == 0) {
                    fail("lost_ns unset during the loss", 0);
                }
                if (before_loss == 0) {
                    before_loss = last;
                    before_loss_time = last_time;
                }
                // Another free camera of the same model is never taken meanwhile.
                const std::string now_open = open_devices();
                if (!now_open.empty()) {
                    fail("a device open during the loss: " + now_open, 0);
                }
            }
            continue;
        }
        if (rc != QUILLET_OK) {
            fail("wait_frame across the unplug", rc);
            break;
        }
        if (b.frame.sequence <= last) {
            fail("a frame number not above the last", static_cast<long long>(b.frame.sequence));
        }
        if (lost_seen && after_loss == 0) {
            after_loss = b.frame.sequence;
            after_loss_time = b.frame.timestamp_ns;
        }
        last = b.frame.sequence;
        last_time = b.frame.timestamp_ns;
    }
    quillet_status_t s = status_of(cam);
    check_eq(1, s.running, "running after the return");
    check_eq(1, s.connected, "connected after the return");
    check_eq(1, s.reconnects, "reconnects");
    check_eq(0, s.end_reason, "end_reason after the return");
    if (!lost_seen) {
        fail("the loss was never seen in the status", 0);
    }
    // The device went at fetch `frame`: the frames before it came, and the numbers went on past
    // them rather than from 1 again.
    check_eq(frame - 1, static_cast<long long>(before_loss), "the last frame before the loss");
    if (after_loss <= before_loss) {
        fail("the first frame after the return is not numbered on",
             static_cast<long long>(after_loss));
    }
    // The loss lies between the last frame before it and the first after it, on the same clock.
    if (!(before_loss_time < s.lost_ns && s.lost_ns < after_loss_time)) {
        fail("lost_ns not between the frames around the loss", static_cast<long long>(s.lost_ns));
    }
    const std::string reopened = open_devices();
    if (reopened != opened || opened.empty()) {
        fail("came back as " + reopened + "instead of " + opened, 0);
    }
    check_eq(QUILLET_OK, quillet_close(cam), "close");
    check_eq(2, watch.finish(), "listing changes seen (gone, back)");
    return failures.load() == 0 ? 0 : 3;
}

// Without the flag the same unplug ends the camera as failed fetches always have.
int mode_no_flag(const char* camera, int frame)
{
    quillet_options_t o = options_of(camera, 0);
    quillet_camera_t* cam = nullptr;
    int rc = quillet_open(&o, &cam);
    if (rc != QUILLET_OK) {
        fail("open", rc);
        return 3;
    }
    buffers_t b;
    uint64_t last = 0;
    while (true) {
        rc = quillet_camera_wait_frame(cam, &b.frame, last, -1);
        if (rc != QUILLET_OK) {
            break;
        }
        last = b.frame.sequence;
    }
    check_eq(QUILLET_E_ENDED, rc, "the end of the wait");
    check_eq(frame - 1, static_cast<long long>(last), "frames before the end");
    quillet_status_t s = status_of(cam);
    check_eq(0, s.running, "running");
    check_eq(QUILLET_END_FAILURES, s.end_reason, "end_reason");
    check_eq(0, s.reconnects, "reconnects");
    check_eq(QUILLET_OK, quillet_close(cam), "close");
    return failures.load() == 0 ? 0 : 3;
}

#if defined(__linux__)
// Waits (bounded) until the thread sleeps in the kernel: state S in /proc, three times in a row
// 10 ms apart.
void wait_until_asleep(long tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    int asleep = 0;
    for (int i = 0; i < 3000 && asleep < 3; i++) {
        std::ifstream f(path);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t close_paren = text.rfind(')');
        char state = close_paren != std::string::npos && close_paren + 2 < text.size()
                         ? text[close_paren + 2]
                         : '?';
        asleep = state == 'S' ? asleep + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (asleep < 3) {
        fail("the waiter never slept in its wait", tid);
    }
}
#endif

// A close while the camera waits for its device ends the wait and the waiting host at once.
int mode_close_lost(const char* camera)
{
    quillet_options_t o = options_of(camera, QUILLET_RECONNECT);
    quillet_camera_t* cam = nullptr;
    int rc = quillet_open(&o, &cam);
    if (rc != QUILLET_OK) {
        fail("open", rc);
        return 3;
    }
    // Polled with a bound of waits for the next frame: the unplug comes within a few frames,
    // and after it every wait ends at its time-out.
    bool lost = false;
    uint64_t last = 0;
    buffers_t b;
    for (int i = 0; i < 3000 && !lost; i++) {
        if (quillet_camera_wait_frame(cam, &b.frame, last, 10) == QUILLET_OK) {
            last = b.frame.sequence;
        }
        lost = status_of(cam).connected == 0;
    }
    if (!lost) {
        fail("the camera never lost its device", 0);
    }
#if defined(__linux__)
    // The close must come while the waiter is inside its call (a call after the close would use
    // a freed handle): wait, bounded, until its thread sleeps in the kernel with nothing to do
    // but that wait. Elsewhere the close alone is tried.
    std::atomic<int> waiter_rc{1};
    std::atomic<long> waiter_id{0};
    std::thread waiter([&] {
        buffers_t mine;
        waiter_id.store(static_cast<long>(syscall(SYS_gettid)));
        waiter_rc.store(quillet_camera_wait_frame(cam, &mine.frame, ~0ull >> 1, -1));
    });
    while (waiter_id.load() == 0) {
        std::this_thread::yield();
    }
    wait_until_asleep(waiter_id.load());
    check_eq(QUILLET_OK, quillet_close(cam), "close during the wait for the device");
    waiter.join();
    check_eq(QUILLET_E_ENDED, waiter_rc.load(), "the waiting host's result");
#else
    check_eq(QUILLET_OK, quillet_close(cam), "close during the wait for the device");
#endif
    return failures.load() == 0 ? 0 : 3;
}

// Two threads open "sim" together, two devices free: neither is refused as busy, and the two get
// different devices.
int mode_claim(int rounds)
{
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    int round_of_gate = 0;
    auto gate = [&] {
        std::unique_lock<std::mutex> hold(lock);
        int mine = round_of_gate;
        if (++arrived == 2) {
            arrived = 0;
            round_of_gate++;
            changed.notify_all();
        } else {
            changed.wait(hold, [&] { return round_of_gate != mine; });
        }
    };
    std::atomic<int> refused{0};
    auto run = [&] {
        for (int r = 0; r < rounds; r++) {
            gate();
            quillet_options_t o = options_of("sim-fast", 0);
            quillet_camera_t* cam = nullptr;
            int rc = quillet_open(&o, &cam);
            if (rc != QUILLET_OK) {
                refused.fetch_add(1);
                if (refused.load() < 5) {
                    fail("an open with a device free", rc);
                }
            }
            // Both are open here: the second device is the other one's.
            gate();
            if (cam != nullptr) {
                quillet_close(cam);
            }
        }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    check_eq(0, refused.load(), "opens refused");
    return failures.load() == 0 ? 0 : 3;
}

// A recording's end with the flag is the end it always was.
int mode_replay_end(const char* file, int frames)
{
    const std::string camera = std::string("replay-fast:") + file;
    quillet_options_t o = options_of(camera.c_str(), QUILLET_RECONNECT);
    quillet_camera_t* cam = nullptr;
    int rc = quillet_open(&o, &cam);
    if (rc != QUILLET_OK) {
        fail("open", rc);
        return 3;
    }
    buffers_t b;
    uint64_t last = 0;
    while ((rc = quillet_camera_wait_frame(cam, &b.frame, last, -1)) == QUILLET_OK) {
        last = b.frame.sequence;
    }
    check_eq(QUILLET_E_ENDED, rc, "the end of the wait");
    check_eq(frames, static_cast<long long>(last), "frames played");
    quillet_status_t s = status_of(cam);
    check_eq(QUILLET_END_SOURCE_ENDED, s.end_reason, "end_reason");
    check_eq(0, s.running, "running");
    check_eq(0, s.reconnects, "reconnects");
    check_eq(0, s.lost_ns, "lost_ns");
    check_eq(QUILLET_OK, quillet_close(cam), "close");
    return failures.load() == 0 ? 0 : 3;
}

int mode_refused()
{
    // The flag belongs to a handle: the default camera keeps its end.
    quillet_options_t o = options_of("sim-fast", QUILLET_RECONNECT);
    check_eq(QUILLET_E_ARGUMENT, quillet_start(&o), "QUILLET_RECONNECT on quillet_start");
    quillet_status_t s{};
    s.size = sizeof s;
    check_eq(QUILLET_OK, quillet_status(&s), "status");
    check_eq(0, s.running, "the refused start started nothing");
    struct name_case_t {
        const char* camera;
        int expected;
    };
    const name_case_t names[] = {
        {"usb:", QUILLET_E_CAMERA},  // no port
        {"usb:1", QUILLET_E_CAMERA}, // a bus without a port
        {"usb:1-2..3", QUILLET_E_CAMERA},
        {"usb:9-9.9", QUILLET_E_CAMERA}, // well formed, but no camera is there
    };
    for (const name_case_t& n : names) {
        quillet_options_t on = options_of(n.camera, QUILLET_RECONNECT);
        quillet_camera_t* cam = nullptr;
        check_eq(n.expected, quillet_open(&on, &cam), std::string("open ") + n.camera);
        if (cam != nullptr) {
            fail(std::string("a handle set for ") + n.camera, 0);
        }
    }
    // A flag a handle does not know is refused as ever.
    quillet_options_t unknown = options_of("sim-fast", 16);
    quillet_camera_t* cam = nullptr;
    check_eq(QUILLET_E_ARGUMENT, quillet_open(&unknown, &cam), "an unknown flag");
    uint64_t generation = 0;
    check_eq(QUILLET_E_ARGUMENT, quillet_wait_devices("sim", nullptr, 0), "a null generation");
    check_eq(QUILLET_E_ARGUMENT, quillet_wait_devices("sim", &generation, -2), "a time-out of -2");
    check_eq(QUILLET_E_CAMERA, quillet_wait_devices("nonsense", &generation, 0), "a bad name");
    check_eq(QUILLET_OK, quillet_wait_devices("sim", &generation, 0), "the first call");
    check_eq(QUILLET_E_TIMEOUT, quillet_wait_devices("sim", &generation, 0), "no change");
    // A host built before the reconnect fields gets the record it knows, and nothing past it.
    struct old_status_t {
        quillet_status_t head;
        unsigned char after[16];
    } old;
    std::memset(&old, 0xab, sizeof old);
    old.head.size = offsetof(quillet_status_t, connected);
    check_eq(QUILLET_OK, quillet_status(&old.head), "the older status size");
    const unsigned char* tail =
        reinterpret_cast<const unsigned char*>(&old.head) + offsetof(quillet_status_t, connected);
    for (size_t i = 0; i < sizeof(quillet_status_t) - offsetof(quillet_status_t, connected); i++) {
        check_eq(0xab, tail[i], "a byte past the older status");
    }
    // A device record of a host built before the port: the same devices, nothing past its size.
    struct old_device_t {
        quillet_device_t head;
    } before_port;
    std::memset(&before_port, 0xab, sizeof before_port);
    before_port.head.size = offsetof(quillet_device_t, port);
    check_eq(1, quillet_list_devices(&before_port.head, 1, "sim"), "devices of the older size");
    check_eq(0xab, static_cast<unsigned char>(before_port.head.port[0]),
             "a byte past the older record");
    quillet_device_t now{};
    now.size = sizeof now;
    check_eq(1, quillet_list_devices(&now, 1, "sim"), "devices");
    check_eq(0, static_cast<long long>(std::strlen(now.port)), "the port of a simulated device");
    return failures.load() == 0 ? 0 : 3;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "unplug" && argc > 3) {
        return mode_unplug(argv[2], std::atoi(argv[3]));
    }
    if (mode == "no-flag" && argc > 3) {
        return mode_no_flag(argv[2], std::atoi(argv[3]));
    }
    if (mode == "close-lost" && argc > 2) {
        return mode_close_lost(argv[2]);
    }
    if (mode == "claim" && argc > 2) {
        return mode_claim(std::atoi(argv[2]));
    }
    if (mode == "replay-end" && argc > 3) {
        return mode_replay_end(argv[2], std::atoi(argv[3]));
    }
    if (mode == "refused") {
        return mode_refused();
    }
    std::fprintf(stderr, "reconnect_host: unknown mode '%s'\n", mode.c_str());
    return 2;
}
