// A host of the host interface, run as a child by host_api_test: it links libquillet and uses
// nothing but include/quillet.h. Each mode is one scenario; every check that fails is named on
// standard error. The library's own standard output is left alone: this program writes nothing
// there, so the test reads the library's lines (or their absence) from it.
//
//   host_api_host restart ROUNDS     start, take frames, stop (or run out a budget), ROUNDS times
//   host_api_host stop-while-busy    waiters and ExpData callers on many threads; stops from two
//   host_api_host every-frame N      a waiter that keeps up gets frames 1..N, then the end
//   host_api_host fetch-failures BUDGET FRAMES REASON FAILED
//                                    a capture with failing fetches (QUILLET_SIM_FAULTS set by the
//                                    test) ends with FRAMES frames, REASON and FAILED failures
//   host_api_host arguments          wrong records, time-outs, BUSY, codes before any start
//   host_api_host failed-start CODE  QUILLET_SIM_FAULTS is set by the test: the start fails with
//                                    the camera library's CODE; then a start without it works
//   host_api_host quiet FLAGS        a capture of 5 frames with FLAGS, then echoes standard input
//                                    (what the library left unread) to standard error
//   host_api_host console-restart N  N captures with the console and the lines, each stopped
//   host_api_host classic-then-host  Init's capture, stopped by quillet_stop; then a host capture
//   host_api_host devices            quillet_list_devices on the simulated camera
//   host_api_host unexportable-wait  Init on a stream no host can be handed (QUILLET_SIM_MODES set
//                                    by the test): waits time out, asleep, never spinning
//
// Exit status 0 when every check held, 3 when one failed, 2 for a bad mode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quillet.h"

namespace {

std::atomic<int> failures{0};

void fail(const char* what, long long detail)
{
    if (failures.fetch_add(1) < 10) {
        std::fprintf(stderr, "host_api_host: %s (%lld)\n", what, detail);
    }
}

#define CHECK_EQ(expected, got, what)                                                              \
    do {                                                                                           \
        long long e_ = static_cast<long long>(expected);                                           \
        long long g_ = static_cast<long long>(got);                                                \
        if (e_ != g_) {                                                                            \
            std::fprintf(stderr, "host_api_host: %s: expected %lld, got %lld (line %d)\n", what,   \
                         e_, g_, __LINE__);                                                        \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

// A frame record with buffers of its own and guard bytes past each.
struct frame_buffers_t {
    std::vector<uint8_t> picture = std::vector<uint8_t>(QUILLET_BGR_BYTES + 64);
    std::vector<uint16_t> temp = std::vector<uint16_t>(QUILLET_TEMPERATURE_BYTES / 2 + 32);
    std::vector<uint16_t> raw = std::vector<uint16_t>(QUILLET_RAW_BYTES / 2 + 32);
    quillet_frame_t frame{};

    explicit frame_buffers_t(bool with_raw = true)
    {
        frame.size = sizeof frame;
        frame.bgr_image = picture.data();
        frame.temperature = temp.data();
        frame.raw = with_raw ? raw.data() : nullptr;
        fill();
    }
    void fill()
    {
        std::fill(picture.begin(), picture.end(), 0xA5);
        std::fill(temp.begin(), temp.end(), 0xFFFF);
        std::fill(raw.begin(), raw.end(), 0xFFFF);
        frame.sequence = 0xDEAD;
        frame.timestamp_ns = -7;
    }
    bool untouched() const
    {
        return std::all_of(picture.begin(), picture.end(), [](uint8_t b) { return b == 0xA5; }) &&
               std::all_of(temp.begin(), temp.end(), [](uint16_t v) { return v == 0xFFFF; }) &&
               std::all_of(raw.begin(), raw.end(), [](uint16_t v) { return v == 0xFFFF; }) &&
               frame.sequence == 0xDEAD && frame.timestamp_ns == -7;
    }
};

// The pattern scene: frame n has a uniform temperature 4000 + (n mod 1000); in its picture each
// camera row is dark in its left half and bright in its right half on even frames, the other way
// round on odd ones. Checks that picture, temperatures and raw halves are all of one cut, and
// that nothing was written past any buffer.
void check_whole(const frame_buffers_t& b)
{
    for (size_t i = QUILLET_BGR_BYTES; i < b.picture.size(); i++) {
        if (b.picture[i] != 0xA5) {
            fail("picture written past its size", static_cast<long long>(i));
            return;
        }
    }
    for (size_t i = QUILLET_TEMPERATURE_BYTES / 2; i < b.temp.size(); i++) {
        if (b.temp[i] != 0xFFFF) {
            fail("temperatures written past their size", static_cast<long long>(i));
            return;
        }
    }
    uint16_t t = b.temp[0];
    if (t < 4000 || t >= 5000) {
        fail("temperature outside the pattern", t);
        return;
    }
    for (size_t i = 0; i < QUILLET_TEMPERATURE_BYTES / 2; i++) {
        if (b.temp[i] != t) {
            fail("torn temperature frame", static_cast<long long>(i));
            return;
        }
    }
    bool even = (t - 4000) % 2 == 0;
    // Picture row r shows camera column r: rows 0..127 dark on even frames.
    const uint8_t* row0 = &b.picture[0];
    const uint8_t* row255 = &b.picture[255 * 192 * 3];
    if ((row0[0] + row0[1] + row0[2] < row255[0] + row255[1] + row255[2]) != even) {
        fail("picture from another frame than the temperatures", t);
        return;
    }
    if (b.frame.raw != nullptr) {
        const uint16_t* picture_half = b.raw.data();
        const uint16_t* temp_half = b.raw.data() + QUILLET_TEMPERATURE_BYTES / 2;
        if (std::memcmp(temp_half, b.temp.data(), QUILLET_TEMPERATURE_BYTES) != 0) {
            fail("raw temperature half differs from the temperatures", t);
        }
        if ((picture_half[0] < picture_half[255]) != even) {
            fail("raw picture half from another frame", t);
        }
        for (size_t i = QUILLET_RAW_BYTES / 2; i < b.raw.size(); i++) {
            if (b.raw[i] != 0xFFFF) {
                fail("raw written past its size", static_cast<long long>(i));
                return;
            }
        }
    }
}

quillet_options_t options_of(const char* camera, uint32_t budget, uint32_t flags)
{
    quillet_options_t o{};
    o.size = sizeof o;
    o.camera = camera;
    o.frame_budget = budget;
    o.flags = flags;
    return o;
}

quillet_status_t status_now()
{
    quillet_status_t s{};
    s.size = sizeof s;
    CHECK_EQ(QUILLET_OK, quillet_status(&s), "quillet_status");
    return s;
}

// Whether ExpData writes nothing now (capture has ended or never ran).
bool exp_data_writes_nothing()
{
    frame_buffers_t b;
    void* picture = b.picture.data();
    void* temp = b.temp.data();
    ExpData(&picture, &temp);
    return b.untouched();
}

// Takes frames until count were seen; checks that the numbers only rise, the times never fall,
// and every frame is whole. Returns the last number.
uint64_t take_frames(frame_buffers_t& b, int count, uint64_t after)
{
    int64_t last_time = 0;
    for (int i = 0; i < count; i++) {
        int rc = quillet_wait_frame(&b.frame, after, 10000);
        if (rc != QUILLET_OK) {
            fail("no frame while streaming", rc);
            return after;
        }
        if (b.frame.sequence <= after) {
            fail("a frame number that does not rise", static_cast<long long>(b.frame.sequence));
        }
        if (b.frame.timestamp_ns < last_time || b.frame.timestamp_ns <= 0) {
            fail("a fetch time that falls", b.frame.timestamp_ns);
        }
        last_time = b.frame.timestamp_ns;
        after = b.frame.sequence;
        check_whole(b);
        b.fill();
    }
    return after;
}

// Takes what is left after the end (the last frame cut, when the caller has not had it), then
// expects QUILLET_E_ENDED with nothing written. Returns the last number.
uint64_t drain_to_end(frame_buffers_t& b, uint64_t last, const char* what)
{
    int rc;
    int left = 0;
    while ((rc = quillet_wait_frame(&b.frame, last, 1000)) == QUILLET_OK) {
        if (b.frame.sequence <= last) {
            fail("a frame handed out twice", static_cast<long long>(b.frame.sequence));
            break;
        }
        check_whole(b);
        last = b.frame.sequence;
        b.fill();
        if (++left > 1) {
            fail("more than the last frame after the end", left);
            break;
        }
    }
    CHECK_EQ(QUILLET_E_ENDED, rc, what);
    if (!b.untouched()) {
        fail("a wait after the end wrote into the buffers", 0);
    }
    return last;
}

int mode_restart(int rounds)
{
    frame_buffers_t b;
    for (int round = 0; round < rounds && failures.load() == 0; round++) {
        // Every third round runs out a budget of its own; the others are stopped.
        bool budget_round = round % 3 == 2;
        quillet_options_t o = options_of("sim-fast", budget_round ? 7 : 0, 0);
        int rc = quillet_start(&o);
        CHECK_EQ(QUILLET_OK, rc, "start");
        if (rc != QUILLET_OK) {
            break;
        }
        quillet_status_t s = status_now();
        uint64_t last = 0;
        if (!budget_round) {
            CHECK_EQ(0, s.end_reason, "end_reason while running");
            last = take_frames(b, 3, 0);
        } else {
            // Unpaced, a budget of 7 may be spent before the start has returned: what the
            // waiter catches, then the last frame, then QUILLET_E_ENDED, 7 frames in all.
            while ((rc = quillet_wait_frame(&b.frame, last, 10000)) == QUILLET_OK) {
                if (b.frame.sequence <= last) {
                    fail("a frame handed out twice", static_cast<long long>(b.frame.sequence));
                }
                check_whole(b);
                last = b.frame.sequence;
                b.fill();
            }
            CHECK_EQ(QUILLET_E_ENDED, rc, "wait after the budget");
            CHECK_EQ(7, last, "last frame of a budget of 7");
            s = status_now();
            CHECK_EQ(QUILLET_END_BUDGET, s.end_reason, "end_reason after the budget");
            CHECK_EQ(7, s.frames, "frames after the budget");
        }
        CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
        s = status_now();
        CHECK_EQ(0, s.running, "running after stop");
        CHECK_EQ(budget_round ? QUILLET_END_BUDGET : QUILLET_END_STOPPED, s.end_reason,
                 "end_reason after stop");
        drain_to_end(b, last, "wait after stop");
        if (!exp_data_writes_nothing()) {
            fail("ExpData wrote a frame after stop", round);
        }
        CHECK_EQ(QUILLET_OK, quillet_stop(), "a second stop");
    }
    std::fprintf(stderr, "host_api_host: %d rounds\n", rounds);
    return failures.load() == 0 ? 0 : 3;
}

int mode_stop_while_busy()
{
    quillet_options_t o = options_of("sim", 0, 0);
    if (quillet_start(&o) != QUILLET_OK) {
        fail("start", 0);
        return 3;
    }
    const int waiters = 4;
    std::atomic<int> waiters_with_frames{0};
    std::atomic<int> ended_waits{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; i++) {
        threads.emplace_back([&, i] {
            frame_buffers_t b(i % 2 == 0);
            uint64_t last = 0;
            int seen = 0;
            while (true) {
                int rc = quillet_wait_frame(&b.frame, last, -1);
                if (rc != QUILLET_OK) {
                    CHECK_EQ(QUILLET_E_ENDED, rc, "a waiter's last result");
                    if (!b.untouched()) {
                        fail("a wait that ended wrote into the buffers", i);
                    }
                    ended_waits++;
                    return;
                }
                if (b.frame.sequence <= last) {
                    fail("a frame handed out twice", static_cast<long long>(b.frame.sequence));
                }
                last = b.frame.sequence;
                check_whole(b);
                b.fill();
                if (++seen == 3) {
                    waiters_with_frames++;
                }
            }
        });
    }
    std::atomic<bool> stop_callers{false};
    for (int i = 0; i < 2; i++) {
        threads.emplace_back([&] {
            while (!stop_callers.load()) {
                bool after_stop = stopped.load();
                frame_buffers_t b;
                void* picture = b.picture.data();
                void* temp = b.temp.data();
                ExpData(&picture, &temp);
                if (!b.untouched()) {
                    b.frame.raw = nullptr;
                    check_whole(b);
                }
                if (after_stop && !b.untouched()) {
                    fail("ExpData wrote a frame after stop returned", 0);
                }
            }
        });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waiters_with_frames.load() < waiters && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CHECK_EQ(waiters, waiters_with_frames.load(), "waiters that saw three frames");
    // Two stops at once: both return only once capture has gone.
    std::thread second_stop([] { CHECK_EQ(QUILLET_OK, quillet_stop(), "the other stop"); });
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    stopped.store(true);
    second_stop.join();
    quillet_status_t s = status_now();
    CHECK_EQ(0, s.running, "running after stop");
    CHECK_EQ(QUILLET_END_STOPPED, s.end_reason, "end_reason after stop");
    for (int i = 0; i < waiters; i++) {
        threads[static_cast<size_t>(i)].join();
    }
    CHECK_EQ(waiters, ended_waits.load(), "waiters ended by the stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_callers.store(true);
    for (size_t i = waiters; i < threads.size(); i++) {
        threads[i].join();
    }
    return failures.load() == 0 ? 0 : 3;
}

int64_t now_ns()
{
    // The clock of timestamp_ns (steady_clock is CLOCK_MONOTONIC on Linux, QueryPerformanceCounter
    // on Windows, as the library's).
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long this thread has waited on a run queue, ready but not running (Linux's schedstat);
// -1 where that is not known.
int64_t runqueue_wait_ns()
{
#if defined(__linux__)
    FILE* f = std::fopen("/proc/thread-self/schedstat", "re");
    if (f == nullptr) {
        return -1;
    }
    unsigned long long on_cpu = 0, waited = 0;
    int got = std::fscanf(f, "%llu %llu", &on_cpu, &waited);
    std::fclose(f);
    return got == 2 ? static_cast<int64_t>(waited) : -1;
#else
    return -1;
#endif
}

// A waiter that keeps up at 25 frames a second gets every frame. A gap counts against the
// library only when the waiter kept up: it was back in its wait within half a frame interval of
// the last frame's fetch, and the machine did not keep it from running, once woken, for half an
// interval or more (on a loaded machine a woken waiter can wait on a run queue past the next cut,
// and then rightly gets the newest frame).
int mode_every_frame(uint32_t count)
{
    quillet_options_t o = options_of("sim", count, 0);
    if (quillet_start(&o) != QUILLET_OK) {
        fail("start", 0);
        return 3;
    }
    const int64_t half_interval_ns = 20000000;
    frame_buffers_t b(false);
    uint64_t last = 0;
    int64_t last_fetch_ns = 0;
    int missed = 0;
    int excused = 0;
    int rc;
    while (true) {
        int64_t called_ns = now_ns();
        int64_t queued_before = runqueue_wait_ns();
        rc = quillet_wait_frame(&b.frame, last, 10000);
        int64_t queued_after = runqueue_wait_ns();
        if (rc != QUILLET_OK) {
            break;
        }
        if (b.frame.sequence != last + 1) {
            bool held_up = queued_before >= 0 && queued_after - queued_before >= half_interval_ns;
            bool on_time = (last == 0 || called_ns - last_fetch_ns < half_interval_ns) && !held_up;
            (on_time ? missed : excused) += static_cast<int>(b.frame.sequence - last - 1);
        }
        last = b.frame.sequence;
        last_fetch_ns = b.frame.timestamp_ns;
        check_whole(b);
        b.fill();
    }
    CHECK_EQ(QUILLET_E_ENDED, rc, "the wait after the last frame");
    CHECK_EQ(count, last, "the last frame's number");
    CHECK_EQ(0, missed, "frames missed by a waiter that kept up");
    std::fprintf(stderr, "host_api_host: %d frames missed while the waiter was held up\n", excused);
    quillet_status_t s = status_now();
    CHECK_EQ(QUILLET_END_BUDGET, s.end_reason, "end_reason");
    CHECK_EQ(count, s.frames, "frames");
    CHECK_EQ(0, s.failed_fetches, "failed fetches");
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    return failures.load() == 0 ? 0 : 3;
}

// QUILLET_SIM_FAULTS is set by the test. Failed fetches get no number of their own (the frame
// they hand on again is no new frame); three in a row end the stream.
int mode_fetch_failures(uint32_t budget, uint64_t frames, int reason, uint64_t failed)
{
    quillet_options_t o = options_of("sim-fast", budget, 0);
    CHECK_EQ(QUILLET_OK, quillet_start(&o), "start");
    frame_buffers_t b;
    uint64_t last = 0;
    int rc;
    while ((rc = quillet_wait_frame(&b.frame, last, 10000)) == QUILLET_OK) {
        if (b.frame.sequence <= last) {
            fail("a frame handed out twice", static_cast<long long>(b.frame.sequence));
        }
        check_whole(b);
        last = b.frame.sequence;
        b.fill();
    }
    CHECK_EQ(QUILLET_E_ENDED, rc, "the wait after the end");
    CHECK_EQ(frames, last, "the last frame's number");
    quillet_status_t s = status_now();
    CHECK_EQ(reason, s.end_reason, "end_reason");
    CHECK_EQ(frames, s.frames, "frames");
    CHECK_EQ(failed, s.failed_fetches, "failed fetches");
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    return failures.load() == 0 ? 0 : 3;
}

int mode_arguments()
{
    frame_buffers_t b;
    CHECK_EQ(QUILLET_E_NOT_STARTED, quillet_wait_frame(&b.frame, 0, 100), "wait before any start");
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop before any start");
    quillet_status_t s = status_now();
    CHECK_EQ(0, s.running + s.end_reason + s.start_error, "status before any start");
    CHECK_EQ(0, s.frames, "frames before any start");

    quillet_options_t o = options_of("sim", 0, 0);
    o.size = sizeof o - 1;
    CHECK_EQ(QUILLET_E_ARGUMENT, quillet_start(&o), "options of a wrong size");
    o = options_of("sim", 0, 8);
    CHECK_EQ(QUILLET_E_ARGUMENT, quillet_start(&o), "an unknown flag");
    s.size = 3;
    CHECK_EQ(QUILLET_E_ARGUMENT, quillet_status(&s), "status of a wrong size");
    CHECK_EQ(QUILLET_E_ARGUMENT, quillet_status(nullptr), "null status");

    o = options_of("sim", 0, 0);
    CHECK_EQ(QUILLET_OK, quillet_start(&o), "start");
    CHECK_EQ(QUILLET_E_BUSY, quillet_start(&o), "a second start while streaming");
    Init(); // starts nothing while a capture runs
    CHECK_EQ(1, quillet_list_devices(nullptr, 0, "sim"), "listing while streaming");
    uint64_t last = take_frames(b, 1, 0);

    struct {
        const char* what;
        uint32_t size;
        bool null_picture;
        bool null_temp;
        int32_t timeout;
    } bad[] = {
        {"a frame record of a wrong size", sizeof(quillet_frame_t) + 8, false, false, 0},
        {"a frame record of size 0", 0, false, false, 0},
        {"a null picture buffer", sizeof(quillet_frame_t), true, false, 0},
        {"a null temperature buffer", sizeof(quillet_frame_t), false, true, 0},
        {"a time-out below -1", sizeof(quillet_frame_t), false, false, -2},
    };
    for (const auto& c : bad) {
        frame_buffers_t w;
        w.frame.size = c.size;
        if (c.null_picture) {
            w.frame.bgr_image = nullptr;
        }
        if (c.null_temp) {
            w.frame.temperature = nullptr;
        }
        CHECK_EQ(QUILLET_E_ARGUMENT, quillet_wait_frame(&w.frame, 0, c.timeout), c.what);
        if (!w.untouched()) {
            fail(c.what, 1);
        }
    }
    CHECK_EQ(QUILLET_E_ARGUMENT, quillet_wait_frame(nullptr, 0, 0), "a null frame record");

    // A record without the raw field: raw is never touched, whatever the memory after it holds.
    frame_buffers_t short_record;
    short_record.frame.size = static_cast<uint32_t>(offsetof(quillet_frame_t, raw));
    CHECK_EQ(QUILLET_OK, quillet_wait_frame(&short_record.frame, 0, 5000), "a record without raw");
    if (!std::all_of(short_record.raw.begin(), short_record.raw.end(),
                     [](uint16_t v) { return v == 0xFFFF; })) {
        fail("raw written for a record without it", 0);
    }

    // Time-outs: none of these may return a frame the caller has already had.
    frame_buffers_t w;
    w.frame.raw = nullptr;
    int rc = quillet_wait_frame(&w.frame, last + 1000, 0);
    CHECK_EQ(QUILLET_E_TIMEOUT, rc, "a wait of 0 for a frame far ahead");
    auto before = std::chrono::steady_clock::now();
    rc = quillet_wait_frame(&w.frame, last + 1000, 300);
    auto waited = std::chrono::steady_clock::now() - before;
    CHECK_EQ(QUILLET_E_TIMEOUT, rc, "a wait of 300 ms for a frame far ahead");
    if (waited < std::chrono::milliseconds(300)) {
        fail("a time-out that ran out early (ms)",
             std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    }
    if (!w.untouched()) {
        fail("a timed-out wait wrote into the buffers", 0);
    }
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    std::fprintf(stderr, "host_api_host: %s / %s\n", quillet_error_text(QUILLET_E_TIMEOUT),
                 quillet_error_text(12345));
    return failures.load() == 0 ? 0 : 3;
}

int mode_failed_start(int code)
{
    quillet_options_t o = options_of("sim", 0, 0);
    auto before = std::chrono::steady_clock::now();
    int rc = quillet_start(&o);
    CHECK_EQ(QUILLET_E_CAMERA, rc, "a start that fails");
    quillet_status_t s = status_now();
    CHECK_EQ(0, s.running, "running after a failed start");
    CHECK_EQ(QUILLET_END_START_FAILED, s.end_reason, "end_reason after a failed start");
    CHECK_EQ(code, s.start_error, "start_error");
    frame_buffers_t b;
    CHECK_EQ(QUILLET_E_ENDED, quillet_wait_frame(&b.frame, 0, 1000), "wait after a failed start");
    std::fprintf(stderr, "host_api_host: failed start in %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - before)
                                            .count()));
    // Without the fault the next start works: a failed start leaves nothing behind.
#if defined(_WIN32)
    _putenv_s("QUILLET_SIM_FAULTS", "");
    _putenv_s("QUILLET_SIM_DEVICES", "0bda:3901");
    _putenv_s("QUILLET_SIM_MODES", "256x192@25,256x192@50,256x384@25");
#else
    unsetenv("QUILLET_SIM_FAULTS");
    unsetenv("QUILLET_SIM_DEVICES");
    setenv("QUILLET_SIM_MODES", "256x192@25,256x192@50,256x384@25", 1);
#endif
    CHECK_EQ(QUILLET_OK, quillet_start(&o), "a start after a failed one");
    s = status_now();
    CHECK_EQ(0, s.start_error, "start_error of a good start");
    take_frames(b, 2, 0);
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    return failures.load() == 0 ? 0 : 3;
}

// The processor time of the calling thread so far, in milliseconds (-1 where it cannot be read).
long long thread_cpu_ms()
{
#if defined(CLOCK_THREAD_CPUTIME_ID) && !defined(_WIN32)
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
#else
    return -1;
#endif
}

// Init's capture of a stream no host can be handed (QUILLET_SIM_MODES set by the test): the
// frames are cut, but a wait for one finds none to copy. It must sleep until its time-out, not
// spin on the cuts it cannot use.
int mode_unexportable_wait()
{
    Init();
    frame_buffers_t b;
    for (int round = 0; round < 3; round++) {
        long long cpu_before = thread_cpu_ms();
        auto before = std::chrono::steady_clock::now();
        int rc = quillet_wait_frame(&b.frame, 0, 300);
        auto waited = std::chrono::steady_clock::now() - before;
        long long cpu = cpu_before < 0 ? 0 : thread_cpu_ms() - cpu_before;
        CHECK_EQ(QUILLET_E_TIMEOUT, rc, "a wait on a stream no host can have");
        if (waited > std::chrono::seconds(20)) {
            fail("a wait of 300 ms that did not end (ms)",
                 std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        }
        // A spinning wait burns its whole 300 ms; a sleeping one next to nothing.
        if (cpu > 150) {
            fail("processor time of one 300 ms wait (ms)", cpu);
        }
        if (!b.untouched()) {
            fail("a timed-out wait wrote into the buffers", 0);
        }
    }
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    return failures.load() == 0 ? 0 : 3;
}

int mode_quiet(uint32_t flags)
{
    quillet_options_t o = options_of("sim-fast", 5, flags);
    CHECK_EQ(QUILLET_OK, quillet_start(&o), "start");
    frame_buffers_t b;
    uint64_t last = 0;
    while (quillet_wait_frame(&b.frame, last, 10000) == QUILLET_OK) {
        last = b.frame.sequence;
    }
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    CHECK_EQ(5, last, "frames of the budget");
    // What the library left of standard input.
    std::string rest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "stdin left:[%s]\n", rest.c_str());
    return failures.load() == 0 ? 0 : 3;
}

// Captures with the console and the lines, started and stopped again: the console starts afresh
// each time and a stop ends it.
int mode_console_restart(int rounds)
{
    frame_buffers_t b;
    for (int round = 0; round < rounds; round++) {
        quillet_options_t o = options_of("sim", 0, QUILLET_CONSOLE | QUILLET_PRINT);
        CHECK_EQ(QUILLET_OK, quillet_start(&o), "start");
        take_frames(b, 2, 0);
        CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    }
    return failures.load() == 0 ? 0 : 3;
}

int mode_classic_then_host()
{
    Init();
    frame_buffers_t b;
    uint64_t last = take_frames(b, 2, 0);
    quillet_options_t o = options_of("sim-fast", 0, 0);
    CHECK_EQ(QUILLET_E_BUSY, quillet_start(&o), "a start while Init's capture runs");
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop of Init's capture");
    drain_to_end(b, last, "wait after the stop");
    CHECK_EQ(QUILLET_OK, quillet_start(&o), "a host capture after Init's");
    take_frames(b, 2, 0);
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    return failures.load() == 0 ? 0 : 3;
}

int mode_devices()
{
    quillet_device_t devices[3];
    std::memset(devices, 0, sizeof devices);
    devices[0].size = sizeof devices[0];
    int count = quillet_list_devices(devices, 3, "sim");
    CHECK_EQ(3, count, "devices listed");
    if (count == 3) {
        const unsigned expected[3][2] = {{0x1234, 0x0001}, {0x0bda, 0x3901}, {0x0bda, 0x3901}};
        for (int i = 0; i < 3; i++) {
            CHECK_EQ(expected[i][0], devices[i].vendor_id, "vendor id");
            CHECK_EQ(expected[i][1], devices[i].product_id, "product id");
            CHECK_EQ(3, devices[i].mode_count, "modes");
            CHECK_EQ(i == 1 ? 1 : 0, devices[i].capture_opens, "the device capture opens");
            CHECK_EQ(1, std::strlen(devices[i].name) > 0 ? 1 : 0, "a name");
        }
        CHECK_EQ(256, devices[1].modes[2].width, "third mode's width");
        CHECK_EQ(384, devices[1].modes[2].height, "third mode's height");
        CHECK_EQ(25, devices[1].modes[2].fps, "third mode's rate");
    }
    quillet_device_t one[1];
    std::memset(one, 0, sizeof one);
    one[0].size = sizeof one[0];
    CHECK_EQ(3, quillet_list_devices(one, 1, "sim"), "a list longer than the room for it");
    CHECK_EQ(0x1234, one[0].vendor_id, "the one filled");
    CHECK_EQ(3, quillet_list_devices(nullptr, 0, "sim"), "counting only");
    one[0].size = 12;
    CHECK_EQ(QUILLET_E_ARGUMENT, quillet_list_devices(one, 1, "sim"), "a record of a wrong size");
    CHECK_EQ(QUILLET_E_ARGUMENT, quillet_list_devices(nullptr, 1, "sim"), "null records");
    CHECK_EQ(QUILLET_E_ARGUMENT, quillet_list_devices(one, -1, "sim"), "a negative capacity");
    CHECK_EQ(QUILLET_E_CAMERA, quillet_list_devices(nullptr, 0, "no-such-camera"), "a bad camera");
    // The library is given back after each list: capture still starts.
    quillet_options_t o = options_of("sim-fast", 2, 0);
    CHECK_EQ(QUILLET_OK, quillet_start(&o), "a start after listing");
    CHECK_EQ(QUILLET_OK, quillet_stop(), "stop");
    return failures.load() == 0 ? 0 : 3;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    int arg = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "restart") {
        return mode_restart(arg > 0 ? arg : 24);
    }
    if (mode == "stop-while-busy") {
        return mode_stop_while_busy();
    }
    if (mode == "every-frame") {
        return mode_every_frame(static_cast<uint32_t>(arg > 0 ? arg : 50));
    }
    if (mode == "fetch-failures" && argc > 5) {
        return mode_fetch_failures(static_cast<uint32_t>(std::atoi(argv[2])),
                                   static_cast<uint64_t>(std::atoll(argv[3])), std::atoi(argv[4]),
                                   static_cast<uint64_t>(std::atoll(argv[5])));
    }
    if (mode == "arguments") {
        return mode_arguments();
    }
    if (mode == "failed-start") {
        return mode_failed_start(arg);
    }
    if (mode == "unexportable-wait") {
        return mode_unexportable_wait();
    }
    if (mode == "quiet") {
        return mode_quiet(static_cast<uint32_t>(arg));
    }
    if (mode == "console-restart") {
        return mode_console_restart(arg > 0 ? arg : 3);
    }
    if (mode == "classic-then-host") {
        return mode_classic_then_host();
    }
    if (mode == "devices") {
        return mode_devices();
    }
    std::fprintf(stderr, "host_api_host: unknown mode '%s'\n", mode.c_str());
    return 2;
}
