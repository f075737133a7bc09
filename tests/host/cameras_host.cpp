// A host of several cameras at once, run as a child by cameras_test: it links libquillet and uses
// nothing but include/quillet.h. The test sets QUILLET_SIM_DEVICES to two cameras of the same
// kind, the pattern scene, and makes two recordings whose frames this host can tell apart:
// frame i of recording k has every temperature at 3000 + 1000 k + i and every picture sample at
// its temperature minus 3000.
//
//   cameras_host four REC0 REC1   Init's capture on sim:0 beside handles on sim:1 and the two
//                                 recordings; every camera's frames whole and its own
//   cameras_host cycles ROUNDS    three threads open and close a camera each, ROUNDS times
//   cameras_host close-waiting    a handle closed while another thread waits on it
//   cameras_host measurement      object temperatures and regions with alarms, on the simulated
//                                 room (the test sets the room scene for this one)
//   cameras_host rules            settings and regions set as one, differential rules, a mask
//                                 over the kettle, older records (the room scene too)
//
// Exit status 0 when every check held, 3 when one failed, 2 for a bad mode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "quillet.h"

namespace {

std::atomic<int> failures{0};

void fail(const std::string& what, long long detail)
{
    if (failures.fetch_add(1) < 20) {
        std::fprintf(stderr, "cameras_host: %s (%lld)\n", what.c_str(), detail);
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
    std::vector<uint16_t> raw = std::vector<uint16_t>(QUILLET_RAW_BYTES / 2);
    quillet_frame_t frame{};
    buffers_t()
    {
        frame.size = sizeof frame;
        frame.bgr_image = picture.data();
        frame.temperature = temp.data();
        frame.raw = raw.data();
    }
};

quillet_options_t options_of(const char* camera)
{
    quillet_options_t o{};
    o.size = sizeof o;
    o.camera = camera;
    return o;
}

// The value every temperature of a frame holds, or -1 when the frame is not uniform (torn).
long uniform_value(const uint16_t* samples, size_t count)
{
    for (size_t i = 1; i < count; i++) {
        if (samples[i] != samples[0]) {
            return -1;
        }
    }
    return samples[0];
}

// A simulated camera on the pattern scene: whole frames whose temperatures start at base and
// whose numbers rise from 1. Returns the temperatures seen.
std::vector<long> take_sim(quillet_camera_t* camera, const char* name, int count)
{
    buffers_t b;
    std::vector<long> seen;
    uint64_t last = 0;
    for (int i = 0; i < count; i++) {
        int rc = quillet_camera_wait_frame(camera, &b.frame, last, 10000);
        if (rc != QUILLET_OK) {
            fail(std::string(name) + ": no frame while streaming", rc);
            break;
        }
        if (b.frame.sequence <= last) {
            fail(std::string(name) + ": a number that does not rise",
                 static_cast<long long>(b.frame.sequence));
        }
        last = b.frame.sequence;
        long t = uniform_value(b.temp.data(), b.temp.size());
        if (t < 0 || std::memcmp(b.temp.data(), b.raw.data() + QUILLET_TEMPERATURE_BYTES / 2,
                                 QUILLET_TEMPERATURE_BYTES) != 0) {
            fail(std::string(name) + ": a torn frame", static_cast<long long>(last));
        }
        seen.push_back(t);
    }
    return seen;
}

// A recording of this host's kind (see the top) played whole: every frame its own recording's, in
// order, byte for byte, then the end of the source.
void take_replay(quillet_camera_t* camera, int k, int frames)
{
    buffers_t b;
    uint64_t last = 0;
    long expected_next = 0;
    int rc;
    while ((rc = quillet_camera_wait_frame(camera, &b.frame, last, 10000)) == QUILLET_OK) {
        last = b.frame.sequence;
        long t = uniform_value(b.temp.data(), b.temp.size());
        long i = t - 3000 - 1000 * k;
        if (t < 0 || i < 0 || i >= frames) {
            fail("replay " + std::to_string(k) + ": a frame not of its recording", t);
            break;
        }
        if (i < expected_next) {
            fail("replay " + std::to_string(k) + ": a frame out of order", i);
        }
        expected_next = i + 1;
        long picture = uniform_value(b.raw.data(), QUILLET_TEMPERATURE_BYTES / 2);
        if (picture != ((t - 3000) & 0x3fff)) {
            fail("replay " + std::to_string(k) + ": a picture half not as recorded", picture);
        }
    }
    check_eq(QUILLET_E_ENDED, rc, "replay " + std::to_string(k) + ": the end");
    check_eq(frames, expected_next, "replay " + std::to_string(k) + ": the last frame");
    quillet_status_t s{};
    s.size = sizeof s;
    check_eq(QUILLET_OK, quillet_camera_status(camera, &s), "status");
    check_eq(QUILLET_END_SOURCE_ENDED, s.end_reason,
             "replay " + std::to_string(k) + ": why it ended");
}

int mode_four(const char* rec0, const char* rec1, int frames)
{
    // The default camera first: plain "sim" takes the first simulated camera not open.
    Init();
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temps(QUILLET_TEMPERATURE_BYTES / 2, 0);
    bool exported = false;
    for (int tries = 0; tries < 500 && !exported; tries++) {
        void* p = picture.data();
        void* t = temps.data();
        ExpData(&p, &t);
        exported = temps[0] != 0;
        if (!exported) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!exported) {
        fail("ExpData of the default camera handed out nothing", 0);
    }
    long classic = uniform_value(temps.data(), temps.size());
    if (classic < 4000 || classic >= 5000) {
        fail("the default camera's frame is not sim:0's", classic);
    }

    quillet_camera_t* cameras[3] = {nullptr, nullptr, nullptr};
    std::string replay0 = std::string("replay-fast:") + rec0;
    std::string replay1 = std::string("replay:") + rec1;
    const char* names[3] = {"sim:1", replay0.c_str(), replay1.c_str()};
    // sim:1 with a budget of its own: its numbers run from 1 to 5 whatever the others are at.
    quillet_options_t o = options_of(names[0]);
    o.frame_budget = 5;
    check_eq(QUILLET_OK, quillet_open(&o, &cameras[0]), "open sim:1 with a budget");
    for (int i = 1; i < 3; i++) {
        o = options_of(names[i]);
        check_eq(QUILLET_OK, quillet_open(&o, &cameras[i]), std::string("open ") + names[i]);
    }
    quillet_camera_t* again = nullptr;
    o = options_of("sim:0");
    check_eq(QUILLET_E_BUSY, quillet_open(&o, &again), "sim:0 a second time (Init has it)");
    check_eq(1, again == nullptr, "no handle for a busy device");
    o = options_of("sim:1");
    o.flags = QUILLET_PRINT;
    check_eq(QUILLET_E_ARGUMENT, quillet_open(&o, &again), "a handle with flags");

    std::thread replays[2];
    for (int k = 0; k < 2; k++) {
        if (cameras[k + 1] != nullptr) {
            replays[k] = std::thread(take_replay, cameras[k + 1], k, frames);
        }
    }
    if (cameras[0] != nullptr) {
        buffers_t b;
        uint64_t last = 0;
        int rc;
        while ((rc = quillet_camera_wait_frame(cameras[0], &b.frame, last, 10000)) == QUILLET_OK) {
            last = b.frame.sequence;
            long t = uniform_value(b.temp.data(), b.temp.size());
            // sim:1 draws its pattern from 4100: never the frame of sim:0 with the same number.
            if (t < 4100 || t >= 5100) {
                fail("sim:1 frame outside its pattern", t);
            }
        }
        check_eq(QUILLET_E_ENDED, rc, "sim:1 after its budget");
        check_eq(5, static_cast<long long>(last), "sim:1's last number");
        quillet_status_t s{};
        s.size = sizeof s;
        check_eq(QUILLET_OK, quillet_camera_status(cameras[0], &s), "status after the budget");
        check_eq(QUILLET_END_BUDGET, s.end_reason, "sim:1's end");
        check_eq(QUILLET_OK, quillet_close(cameras[0]), "close sim:1");
        cameras[0] = nullptr;
    }
    // Open again, without a budget; listed as open in this process while it runs.
    o = options_of("sim:1");
    check_eq(QUILLET_OK, quillet_open(&o, &cameras[0]), "sim:1 opened again");
    quillet_device_t devices[4];
    std::memset(devices, 0, sizeof devices);
    devices[0].size = sizeof devices[0];
    check_eq(2, quillet_list_devices(devices, 4, "sim"), "devices listed while they run");
    for (int i = 0; i < 2; i++) {
        check_eq(1, devices[i].open_in_process, "open in this process");
        check_eq(0, std::strcmp(devices[i].path, i == 0 ? "sim:0" : "sim:1"), "a device's path");
    }
    if (cameras[0] != nullptr) {
        take_sim(cameras[0], "sim:1", 3);
        // Stopped while the others run: its waiter ends, the default camera goes on.
        check_eq(QUILLET_OK, quillet_camera_stop(cameras[0]), "stop sim:1");
        buffers_t b;
        check_eq(QUILLET_E_ENDED, quillet_camera_wait_frame(cameras[0], &b.frame, 1000000, 1000),
                 "a wait on a stopped camera");
        quillet_status_t s{};
        s.size = sizeof s;
        check_eq(QUILLET_OK, quillet_camera_status(cameras[0], &s), "status of a stopped camera");
        check_eq(QUILLET_END_STOPPED, s.end_reason, "sim:1's end when stopped");
    }
    quillet_status_t s{};
    s.size = sizeof s;
    check_eq(QUILLET_OK, quillet_status(&s), "status of the default camera");
    check_eq(1, s.running, "the default camera still runs");
    for (auto& t : replays) {
        if (t.joinable()) {
            t.join();
        }
    }
    for (quillet_camera_t* c : cameras) {
        if (c != nullptr) {
            check_eq(QUILLET_OK, quillet_close(c), "close");
        }
    }
    buffers_t b;
    check_eq(QUILLET_E_ARGUMENT, quillet_close(nullptr), "close of null");
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_wait_frame(nullptr, &b.frame, 0, 0),
             "wait on null");
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_status(nullptr, &s), "status of null");
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_stop(nullptr), "stop of null");
    check_eq(QUILLET_OK, quillet_stop(), "stop of the default camera");
    return failures.load() == 0 ? 0 : 3;
}

int mode_cycles(int rounds)
{
    const char* names[3] = {"sim-fast:0", "sim-fast:1", "sim-fast:2"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([t, rounds, &names] {
            buffers_t b;
            for (int r = 0; r < rounds; r++) {
                quillet_camera_t* c = nullptr;
                quillet_options_t o = options_of(names[t]);
                int rc = quillet_open(&o, &c);
                if (rc != QUILLET_OK) {
                    fail(std::string(names[t]) + ": open", rc);
                    return;
                }
                uint64_t last = 0;
                for (int i = 0; i < 3; i++) {
                    rc = quillet_camera_wait_frame(c, &b.frame, last, 10000);
                    if (rc != QUILLET_OK) {
                        fail(std::string(names[t]) + ": no frame", rc);
                        break;
                    }
                    last = b.frame.sequence;
                }
                if (r % 2 == 0) {
                    quillet_camera_stop(c);
                }
                check_eq(QUILLET_OK, quillet_close(c), std::string(names[t]) + ": close");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    return failures.load() == 0 ? 0 : 3;
}

// Waits (bounded) until the thread sleeps in the kernel: state S in /proc, three times in a row
// 10 ms apart. Elsewhere, a pause.
void wait_until_asleep(long tid)
{
#if defined(__linux__)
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
#else
    (void)tid;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
#endif
}

int mode_close_waiting()
{
    quillet_camera_t* c = nullptr;
    quillet_options_t o = options_of("sim:0");
    check_eq(QUILLET_OK, quillet_open(&o, &c), "open");
    if (c == nullptr) {
        return 3;
    }
    std::atomic<int> result{1};
    std::atomic<long> waiter_id{0};
    std::thread waiter([c, &result, &waiter_id] {
        buffers_t b;
#if defined(__linux__)
        waiter_id.store(static_cast<long>(syscall(SYS_gettid)));
#else
        waiter_id.store(1);
#endif
        // far ahead: only the close ends this wait
        result.store(quillet_camera_wait_frame(c, &b.frame, 1000000000ull, -1));
    });
    while (waiter_id.load() == 0) {
        std::this_thread::yield();
    }
    // The close must come while the waiter is inside its call (a call after the close would use
    // a freed handle): on Linux, wait until the thread sleeps with nothing to do but that wait.
    wait_until_asleep(waiter_id.load());
    check_eq(QUILLET_OK, quillet_close(c), "close while a thread waits");
    waiter.join();
    check_eq(QUILLET_E_ENDED, result.load(), "the waiter's answer");
    return failures.load() == 0 ? 0 : 3;
}

// A frame with object temperatures and region results.
struct measured_t : buffers_t {
    std::vector<float> celsius = std::vector<float>(256 * 192);
    std::vector<quillet_region_result_t> regions =
        std::vector<quillet_region_result_t>(QUILLET_MAX_REGIONS);
    measured_t()
    {
        frame.celsius = celsius.data();
        frame.regions = regions.data();
        frame.region_capacity = QUILLET_MAX_REGIONS;
    }
};

double apparent_c(uint16_t raw)
{
    return static_cast<double>(raw) / 16.0 - 273.15;
}

quillet_region_t box(const char* name, int x0, int y0, int x1, int y1)
{
    quillet_region_t r;
    quillet_region_defaults(&r);
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = QUILLET_REGION_BOX;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    return r;
}

// Frames from after, until one was cut with the settings set before the call (a setting counts
// from the next cut): skips the frame that may already have been cut.
uint64_t next_frames(quillet_camera_t* c, measured_t& m, uint64_t after, int count)
{
    for (int i = 0; i < count; i++) {
        int rc = quillet_camera_wait_frame(c, &m.frame, after, 10000);
        if (rc != QUILLET_OK) {
            fail("no measured frame", rc);
            return after;
        }
        after = m.frame.sequence;
    }
    return after;
}

int mode_measurement()
{
    // The default camera's settings may be set before it starts and hold across its restarts.
    quillet_measurement_t m;
    quillet_measurement_defaults(&m);
    check_eq(sizeof m, m.size, "the defaults' size");
    m.emissivity = 0.5;
    check_eq(QUILLET_OK, quillet_set_measurement(&m), "settings before the default camera starts");
    quillet_options_t o = options_of("sim-fast:0");
    o.frame_budget = 3;
    for (int round = 0; round < 2; round++) {
        check_eq(QUILLET_OK, quillet_start(&o), "start the default camera");
        measured_t f;
        int rc = quillet_wait_frame(&f.frame, 0, 10000);
        check_eq(QUILLET_OK, rc, "a frame of the default camera");
        int hotter = 0;
        for (size_t i = 0; i < f.celsius.size(); i++) {
            // at emissivity 0.5 every pixel well above the reflected 20 degrees reads hotter
            if (apparent_c(f.temp[i]) > 25.0 && f.celsius[i] <= apparent_c(f.temp[i]) + 0.5) {
                fail("emissivity 0.5 left a warm pixel where it was", static_cast<long long>(i));
                break;
            }
            hotter += apparent_c(f.temp[i]) > 25.0 ? 1 : 0;
        }
        if (hotter == 0) {
            fail("no warm pixel in the room", 0);
        }
        check_eq(QUILLET_OK, quillet_stop(), "stop the default camera");
    }

    quillet_camera_t* c = nullptr;
    o = options_of("sim-fast:1");
    check_eq(QUILLET_OK, quillet_open(&o, &c), "open");
    if (c == nullptr) {
        return 3;
    }
    // Defaults: the object temperature is the apparent one, exactly.
    measured_t f;
    uint64_t last = next_frames(c, f, 0, 1);
    for (size_t i = 0; i < f.celsius.size(); i++) {
        if (f.celsius[i] != static_cast<float>(apparent_c(f.temp[i]))) {
            fail("the defaults changed a temperature", static_cast<long long>(i));
            break;
        }
    }
    check_eq(0, f.frame.region_count, "no regions yet");

    // The hottest spot (the kettle) and a box around it.
    size_t hot = 0;
    for (size_t i = 0; i < f.temp.size(); i++) {
        hot = f.temp[i] > f.temp[hot] ? i : hot;
    }
    int hx = static_cast<int>(hot % 256), hy = static_cast<int>(hot / 256);
    int x0 = hx > 3 ? hx - 3 : 0, y0 = hy > 3 ? hy - 3 : 0;
    int x1 = hx < 252 ? hx + 3 : 255, y1 = hy < 188 ? hy + 3 : 191;
    double kettle = apparent_c(f.temp[hot]);
    if (kettle < 40.0) {
        fail("the room's hottest spot is not the kettle (degrees)", static_cast<long long>(kettle));
    }

    // A threshold well under the kettle: raised on the next frame, and held.
    quillet_region_t regions[2] = {box("kettle", x0, y0, x1, y1),
                                   box("kettle_half", x0, y0, x1, y1)};
    regions[0].above_c = kettle - 5.0;
    regions[1].emissivity = 0.5;
    check_eq(QUILLET_OK, quillet_camera_set_regions(c, regions, 2), "set two regions");
    last = next_frames(c, f, last, 2);
    check_eq(2, f.frame.region_count, "regions measured");
    check_eq(QUILLET_ALARM_ABOVE, f.regions[0].alarm, "the kettle's alarm");
    check_eq(0, std::strcmp(f.regions[0].name, "kettle"), "the first result's name");
    check_eq(QUILLET_ALARM_NONE, f.regions[1].alarm, "no thresholds, no alarm");
    // The box's own results are those of the frame's object temperatures in it.
    double box_max = -1e9;
    for (int y = y0; y <= y1; y++) {
        for (int x = x0; x <= x1; x++) {
            box_max =
                std::max(box_max, static_cast<double>(f.celsius[static_cast<size_t>(y) * 256 + x]));
        }
    }
    if (std::fabs(f.regions[0].max_c - box_max) > 1e-4) {
        fail("the box's maximum is not the frame's in it (mK)",
             static_cast<long long>((f.regions[0].max_c - box_max) * 1000));
    }
    // A region's own emissivity overrides the camera's: at 0.5 the kettle reads far hotter.
    if (!(f.regions[1].max_c > f.regions[0].max_c + 5.0)) {
        fail("a region's emissivity 0.5 did not raise its maximum (mK)",
             static_cast<long long>((f.regions[1].max_c - f.regions[0].max_c) * 1000));
    }

    // A threshold just under the noisy maximum: the hysteresis holds the alarm on every frame.
    regions[0].above_c = f.regions[0].max_c - 0.05;
    check_eq(QUILLET_OK, quillet_camera_set_regions(c, regions, 1), "a threshold in the noise");
    last = next_frames(c, f, last, 1);
    int raised = 0, cleared = 0;
    int32_t state = f.regions[0].alarm;
    for (int i = 0; i < 60; i++) {
        last = next_frames(c, f, last, 1);
        raised += state != QUILLET_ALARM_ABOVE && f.regions[0].alarm == QUILLET_ALARM_ABOVE;
        cleared += state == QUILLET_ALARM_ABOVE && f.regions[0].alarm != QUILLET_ALARM_ABOVE;
        state = f.regions[0].alarm;
    }
    check_eq(0, cleared, "an alarm that flapped in the noise");
    check_eq(QUILLET_ALARM_ABOVE, state, "the alarm held");
    // Moved well above the kettle: cleared once, and stays clear.
    regions[0].above_c = kettle + 20.0;
    check_eq(QUILLET_OK, quillet_camera_set_regions(c, regions, 1), "the threshold moved above");
    for (int i = 0; i < 20; i++) {
        last = next_frames(c, f, last, 1);
        raised += state != QUILLET_ALARM_ABOVE && f.regions[0].alarm == QUILLET_ALARM_ABOVE;
        cleared += state == QUILLET_ALARM_ABOVE && f.regions[0].alarm != QUILLET_ALARM_ABOVE;
        state = f.regions[0].alarm;
    }
    check_eq(0, raised, "raised again");
    check_eq(1, cleared, "cleared once");

    // Refusals change nothing: the one region stays.
    quillet_region_t bad[2] = {box("a", 10, 10, 20, 20), box("b", 10, 10, 20, 20)};
    bad[1].x1 = 256;
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_regions(c, bad, 2), "a box out of the frame");
    bad[1] = box("b", 30, 10, 20, 20);
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_regions(c, bad, 2), "an inverted box");
    bad[1] = box("", 10, 10, 20, 20);
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_regions(c, bad, 2), "an unnamed region");
    bad[1] = box("a", 10, 10, 20, 20);
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_regions(c, bad, 2), "a name twice");
    quillet_measurement_defaults(&m);
    m.emissivity = 0;
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_measurement(c, &m), "emissivity 0");
    quillet_measurement_defaults(&m);
    m.air_c = NAN;
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_measurement(c, &m), "air NaN");
    m.size = 8;
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_measurement(c, &m), "a wrong size");
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_measurement(nullptr, &m), "a null handle");
    last = next_frames(c, f, last, 1);
    check_eq(1, f.frame.region_count, "the regions after the refusals");
    // A record sized up to celsius gets no region results; one up to raw no object temperatures.
    buffers_t old;
    old.frame.size = offsetof(quillet_frame_t, celsius);
    check_eq(QUILLET_OK, quillet_camera_wait_frame(c, &old.frame, 0, 10000),
             "an older host's record");
    check_eq(QUILLET_OK, quillet_close(c), "close");
    return failures.load() == 0 ? 0 : 3;
}

// The hottest pixel of a frame and a box of half-width r about it, inside the frame.
struct spot_box_t {
    int x, y, x0, y0, x1, y1;
};

spot_box_t around_hottest(const measured_t& f, int r)
{
    size_t hot = 0;
    for (size_t i = 0; i < f.temp.size(); i++) {
        hot = f.temp[i] > f.temp[hot] ? i : hot;
    }
    spot_box_t b{static_cast<int>(hot % 256), static_cast<int>(hot / 256), 0, 0, 0, 0};
    b.x0 = std::max(0, b.x - r);
    b.y0 = std::max(0, b.y - r);
    b.x1 = std::min(255, b.x + r);
    b.y1 = std::min(191, b.y + r);
    return b;
}

int mode_rules()
{
    quillet_camera_t* c = nullptr;
    quillet_options_t o = options_of("sim-fast:0");
    check_eq(QUILLET_OK, quillet_open(&o, &c), "open");
    if (c == nullptr) {
        return 3;
    }
    measured_t f;
    uint64_t last = next_frames(c, f, 0, 1);
    const spot_box_t kettle = around_hottest(f, 3);
    const double kettle_c = apparent_c(f.temp[static_cast<size_t>(kettle.y) * 256 + kettle.x]);
    if (kettle_c < 40.0) {
        fail("the room's hottest spot is not the kettle (degrees)",
             static_cast<long long>(kettle_c));
    }

    // ---- Settings and regions as one: every frame's threshold is the one of its emissivity.
    quillet_measurement_t one, half;
    quillet_measurement_defaults(&one);
    quillet_measurement_defaults(&half);
    half.emissivity = 0.5;
    quillet_region_t at_one = box("kettle", kettle.x0, kettle.y0, kettle.x1, kettle.y1);
    at_one.above_c = 50.0;
    quillet_region_t at_half = at_one;
    at_half.above_c = 70.0;
    const size_t hot = static_cast<size_t>(kettle.y) * 256 + kettle.x;
    std::atomic<bool> reading{true};
    std::atomic<int> frames_seen{0}, mismatched{0};
    std::thread reader([&] {
        measured_t r;
        uint64_t after = last;
        while (reading.load()) {
            if (quillet_camera_wait_frame(c, &r.frame, after, 10000) != QUILLET_OK) {
                fail("no frame while the settings change", 0);
                return;
            }
            after = r.frame.sequence;
            if (r.frame.region_count != 1) {
                continue;
            }
            // at emissivity 1 the object temperature is the apparent one exactly
            const bool at_unity = r.celsius[hot] == static_cast<float>(apparent_c(r.temp[hot]));
            mismatched += r.regions[0].threshold_c != (at_unity ? 50.0 : 70.0) ? 1 : 0;
            frames_seen++;
        }
    });
    for (int round = 0; round < 30; round++) {
        const bool odd = round % 2 == 1;
        check_eq(QUILLET_OK,
                 quillet_camera_set_settings(c, odd ? &half : &one, odd ? &at_half : &at_one, 1),
                 "settings together");
        const int seen = frames_seen.load();
        for (int spin = 0; spin < 100000 && frames_seen.load() < seen + 2; spin++) {
            std::this_thread::yield();
        }
    }
    reading.store(false);
    reader.join();
    check_eq(0, mismatched.load(), "frames measured with one setting and the other's threshold");
    if (frames_seen.load() < 30) {
        fail("too few frames seen while the settings changed", frames_seen.load());
    }

    // ---- NULL keeps the measurement, -1 the regions, 0 clears them; a refusal changes nothing.
    check_eq(QUILLET_OK, quillet_camera_set_settings(c, &half, &at_half, 1), "both");
    check_eq(QUILLET_OK, quillet_camera_set_settings(c, nullptr, &at_one, 1), "regions alone");
    last = next_frames(c, f, last, 2);
    check_eq(1, f.frame.region_count, "the regions set");
    check_eq(50, static_cast<long long>(f.regions[0].threshold_c), "the new regions' threshold");
    if (f.celsius[hot] == static_cast<float>(apparent_c(f.temp[hot]))) {
        fail("NULL did not keep the emissivity 0.5", 0);
    }
    check_eq(QUILLET_OK, quillet_camera_set_settings(c, &one, nullptr, -1), "measurement alone");
    last = next_frames(c, f, last, 2);
    check_eq(1, f.frame.region_count, "-1 kept the regions");
    check_eq(1, f.celsius[hot] == static_cast<float>(apparent_c(f.temp[hot])),
             "emissivity 1 again");
    quillet_region_t bad = at_one;
    std::snprintf(bad.reference, sizeof bad.reference, "kettle");
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_settings(c, &half, &bad, 1),
             "its own reference");
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_settings(c, &half, nullptr, 1), "no array");
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_settings(c, &half, nullptr, -2), "count -2");
    quillet_measurement_t wrong = half;
    wrong.emissivity = 2.0;
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_settings(c, &wrong, &at_half, 1),
             "emissivity 2");
    check_eq(QUILLET_E_ARGUMENT, quillet_camera_set_settings(nullptr, &half, nullptr, -1),
             "a null handle");
    last = next_frames(c, f, last, 2);
    check_eq(1, f.celsius[hot] == static_cast<float>(apparent_c(f.temp[hot])),
             "the refusals kept emissivity 1");
    check_eq(50, static_cast<long long>(f.regions[0].threshold_c), "the refusals kept the regions");
    check_eq(QUILLET_OK, quillet_camera_set_settings(c, nullptr, nullptr, 0), "clear the regions");
    last = next_frames(c, f, last, 2);
    check_eq(0, f.frame.region_count, "0 cleared them");

    // ---- The kettle against the wall beside it, and against the air.
    const spot_box_t wall_at = {0, 0, 2, 2, 12, 12};
    quillet_region_t wall = box("wall", wall_at.x0, wall_at.y0, wall_at.x1, wall_at.y1);
    quillet_region_t plain = box("kettle", kettle.x0, kettle.y0, kettle.x1, kettle.y1);
    quillet_region_t over_wall = plain;
    std::snprintf(over_wall.name, sizeof over_wall.name, "over_wall");
    std::snprintf(over_wall.reference, sizeof over_wall.reference, "wall");
    quillet_region_t over_air = plain;
    std::snprintf(over_air.name, sizeof over_air.name, "over_air");
    std::snprintf(over_air.reference, sizeof over_air.reference, QUILLET_REFERENCE_AIR);
    quillet_region_t four[4] = {plain, wall, over_wall, over_air};
    check_eq(QUILLET_OK, quillet_camera_set_settings(c, nullptr, four, 4),
             "the differential rules");
    last = next_frames(c, f, last, 2);
    const double difference = f.regions[0].max_c - f.regions[1].mean_c;
    if (!(difference > 10.0)) {
        fail("the kettle is not well above the wall (mK)",
             static_cast<long long>(difference * 1000));
    }
    // thresholds 5 K inside the difference each way: above over the wall, clear over the air
    four[2].above_c = difference - 5.0;
    four[3].above_c = f.regions[0].max_c - 20.0 + 5.0;
    check_eq(QUILLET_OK, quillet_camera_set_settings(c, nullptr, four, 4), "thresholds on them");
    last = next_frames(c, f, last, 2);
    check_eq(QUILLET_ALARM_ABOVE, f.regions[2].alarm, "the kettle over the wall");
    check_eq(QUILLET_ALARM_NONE, f.regions[3].alarm, "the kettle over the air");
    double wall_sum = 0.0;
    for (int y = wall_at.y0; y <= wall_at.y1; y++) {
        for (int x = wall_at.x0; x <= wall_at.x1; x++) {
            wall_sum += f.celsius[static_cast<size_t>(y) * 256 + x];
        }
    }
    const double wall_mean = wall_sum / 121.0;
    if (std::fabs(f.regions[2].value_c - (f.regions[2].max_c - wall_mean)) > 1e-3 ||
        std::fabs(f.regions[3].value_c - (f.regions[3].max_c - 20.0)) > 1e-9) {
        fail(
            "a difference is not the frame's own (mK)",
            static_cast<long long>((f.regions[2].value_c - f.regions[2].max_c + wall_mean) * 1000));
    }
    check_eq(1, f.regions[2].threshold_c == four[2].above_c, "the threshold of the frame");

    // ---- A mask over the kettle (every pixel above 45 degrees, and one more about them): out
    // of the box around it and out of the frame's maximum.
    spot_box_t lid_at = {0, 0, 255, 191, 0, 0};
    for (size_t i = 0; i < f.temp.size(); i++) {
        if (apparent_c(f.temp[i]) > 45.0) {
            const int x = static_cast<int>(i % 256), y = static_cast<int>(i / 256);
            lid_at.x0 = std::min(lid_at.x0, x);
            lid_at.y0 = std::min(lid_at.y0, y);
            lid_at.x1 = std::max(lid_at.x1, x);
            lid_at.y1 = std::max(lid_at.y1, y);
        }
    }
    lid_at.x0 = std::max(0, lid_at.x0 - 1);
    lid_at.y0 = std::max(0, lid_at.y0 - 1);
    lid_at.x1 = std::min(255, lid_at.x1 + 1);
    lid_at.y1 = std::min(191, lid_at.y1 + 1);
    const spot_box_t room_at = {0,
                                0,
                                std::max(0, lid_at.x0 - 10),
                                std::max(0, lid_at.y0 - 10),
                                std::min(255, lid_at.x1 + 10),
                                std::min(191, lid_at.y1 + 10)};
    quillet_region_t lid = box("lid", lid_at.x0, lid_at.y0, lid_at.x1, lid_at.y1);
    lid.kind = QUILLET_REGION_MASK;
    quillet_region_t around = box("around", room_at.x0, room_at.y0, room_at.x1, room_at.y1);
    quillet_region_t masked[2] = {around, lid};
    check_eq(QUILLET_OK, quillet_camera_set_settings(c, nullptr, masked, 1), "the box alone");
    last = next_frames(c, f, last, 2);
    const double with_kettle = f.regions[0].max_c;
    check_eq(QUILLET_OK, quillet_camera_set_settings(c, nullptr, masked, 2), "the mask on");
    last = next_frames(c, f, last, 2);
    check_eq(2, f.frame.region_count, "the mask among the results");
    const double without = f.regions[0].max_c;
    if (!(without < with_kettle - 5.0)) {
        fail("the mask left the kettle in the box (mK)",
             static_cast<long long>((with_kettle - without) * 1000));
    }
    check_eq(1, std::isnan(f.regions[1].max_c) ? 1 : 0, "a mask has no statistics");
    check_eq(QUILLET_ALARM_NONE, f.regions[1].alarm, "a mask has no alarm");
    int under = 0;
    float frame_max = -1000.0f;
    for (size_t i = 0; i < f.celsius.size(); i++) {
        const int x = static_cast<int>(i % 256), y = static_cast<int>(i / 256);
        const bool in_lid = x >= lid_at.x0 && x <= lid_at.x1 && y >= lid_at.y0 && y <= lid_at.y1;
        under += in_lid && std::isnan(f.celsius[i]) ? 1 : 0;
        if (!in_lid && std::isnan(f.celsius[i])) {
            fail("a pixel outside the mask has no temperature", static_cast<long long>(i));
        }
        frame_max = std::isnan(f.celsius[i]) ? frame_max : std::max(frame_max, f.celsius[i]);
    }
    check_eq((lid_at.x1 - lid_at.x0 + 1) * (lid_at.y1 - lid_at.y0 + 1), under, "pixels masked");
    if (!(frame_max <= 45.0)) {
        fail("the frame's maximum still has the kettle (mK)",
             static_cast<long long>(frame_max * 1000));
    }

    // ---- Older hosts: region records of the older size, a frame record without region_changes.
    // A host built before the record grew calls quillet_region_defaults by name on a record of
    // the older size, whose size it has not set; one built now asks for the older size itself.
    for (int by_name = 1; by_name >= 0; by_name--) {
        std::vector<unsigned char> one_older(QUILLET_REGION_SIZE_V1 + 16, 0xCD);
        auto* record = reinterpret_cast<quillet_region_t*>(one_older.data());
        if (by_name) {
            (quillet_region_defaults)(record);
        } else {
            quillet_region_defaults_sized(record, QUILLET_REGION_SIZE_V1);
        }
        uint32_t size = 0;
        double hysteresis = 0.0;
        std::memcpy(&size, one_older.data(), sizeof size);
        std::memcpy(&hysteresis, one_older.data() + offsetof(quillet_region_t, hysteresis_k),
                    sizeof hysteresis);
        check_eq(static_cast<long long>(QUILLET_REGION_SIZE_V1), size, "an older record's size");
        check_eq(500, std::lround(hysteresis * 1000), "an older record's defaults");
        check_eq(0xCD, one_older[QUILLET_REGION_SIZE_V1], "nothing written past an older record");
    }
    quillet_region_t odd;
    std::memset(&odd, 0xCD, sizeof odd);
    quillet_region_defaults_sized(&odd, 12);
    check_eq(0xCD, reinterpret_cast<unsigned char*>(&odd)[0],
             "a record of an unknown size is left as it is");
    std::vector<unsigned char> older(2 * QUILLET_REGION_SIZE_V1);
    quillet_region_t first = box("first", 1, 1, 3, 3), second = box("second", 5, 5, 9, 9);
    first.size = second.size = QUILLET_REGION_SIZE_V1;
    std::memcpy(older.data(), &first, QUILLET_REGION_SIZE_V1);
    std::memcpy(older.data() + QUILLET_REGION_SIZE_V1, &second, QUILLET_REGION_SIZE_V1);
    check_eq(
        QUILLET_OK,
        quillet_camera_set_regions(c, reinterpret_cast<const quillet_region_t*>(older.data()), 2),
        "an array of older records");
    measured_t old_frame;
    std::vector<unsigned char> old_results(3 * QUILLET_REGION_RESULT_SIZE_V1, 0xEE);
    old_frame.frame.size = offsetof(quillet_frame_t, region_changes);
    old_frame.frame.regions = reinterpret_cast<quillet_region_result_t*>(old_results.data());
    old_frame.frame.region_capacity = 3;
    last = next_frames(c, old_frame, last, 2);
    check_eq(2, old_frame.frame.region_count, "regions of an older host");
    check_eq(0,
             std::strcmp(reinterpret_cast<const char*>(old_results.data() +
                                                       QUILLET_REGION_RESULT_SIZE_V1 + 4),
                         "second"),
             "the second result where an older host has it");
    check_eq(0xEE, old_results[2 * QUILLET_REGION_RESULT_SIZE_V1], "nothing past the results");
    last = next_frames(c, f, last, 1);
    check_eq(0, f.frame.region_changes, "no change on a region without rules");
    check_eq(0, std::strcmp(f.regions[1].name, "second"), "the newer host's second result");
    check_eq(QUILLET_OK, quillet_close(c), "close");
    return failures.load() == 0 ? 0 : 3;
}

} // namespace

// Settings given to quillet_open hold from the stream's first frame: a box over the whole room
// with a threshold under every pixel is raised at frame 1, whatever frame the host reads first.
// Settings that would be refused open nothing; quillet_start takes none; an options record of
// the older size still opens.
int mode_open_settings()
{
    quillet_measurement_t m;
    quillet_measurement_defaults(&m);
    m.emissivity = 0.5;
    quillet_region_t room = box("room", 0, 0, 255, 191);
    room.above_c = -50.0;
    quillet_options_t o = options_of("sim-fast:0");
    o.measurement = &m;
    o.regions = &room;
    o.region_count = 1;
    for (int round = 0; round < 5; round++) {
        quillet_camera_t* c = nullptr;
        check_eq(QUILLET_OK, quillet_open(&o, &c), "open with settings");
        if (c == nullptr) {
            return 3;
        }
        measured_t f;
        next_frames(c, f, 0, 1);
        check_eq(1, f.frame.region_count, "the region of the open, on the first frame read");
        check_eq(QUILLET_ALARM_ABOVE, f.regions[0].alarm, "its alarm");
        check_eq(1, static_cast<long long>(f.regions[0].changed_sequence),
                 "the frame its alarm was raised at");
        check_eq(QUILLET_OK, quillet_close(c), "close");
    }

    struct {
        const char* what;
        double emissivity;
        int count;
    } refused[] = {{"an emissivity of 2", 2.0, 1}, {"a negative count of regions", 0.5, -2}};
    for (const auto& r : refused) {
        m.emissivity = r.emissivity;
        o.region_count = r.count;
        quillet_camera_t* c = nullptr;
        check_eq(QUILLET_E_ARGUMENT, quillet_open(&o, &c), std::string("open with ") + r.what);
        check_eq(0, c != nullptr, std::string("no handle for ") + r.what);
    }
    check_eq(QUILLET_E_ARGUMENT, quillet_start(&o), "settings in the default camera's options");

    quillet_options_t older = options_of("sim-fast:0");
    older.size = QUILLET_OPTIONS_SIZE_V1;
    quillet_camera_t* c = nullptr;
    check_eq(QUILLET_OK, quillet_open(&older, &c), "an older options record, and the device free");
    if (c != nullptr) {
        measured_t f;
        next_frames(c, f, 0, 1);
        check_eq(0, f.frame.region_count, "no regions from an older record");
        quillet_close(c);
    }
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "four" && argc > 4) {
        return mode_four(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (mode == "cycles") {
        return mode_cycles(argc > 2 ? std::atoi(argv[2]) : 10);
    }
    if (mode == "measurement") {
        return mode_measurement();
    }
    if (mode == "rules") {
        return mode_rules();
    }
    if (mode == "open-settings") {
        return mode_open_settings();
    }
    if (mode == "close-waiting") {
        return mode_close_waiting();
    }
    std::fprintf(stderr, "cameras_host: unknown mode '%s'\n", mode.c_str());
    return 2;
}
