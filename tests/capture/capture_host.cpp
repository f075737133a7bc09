// A host for capture tests: runs one capture in this process the way a host application does
// (Init, then ExpData calls from its own threads) and ends when capture has finished.
//
//   capture_host run                 Init, wait for the end of capture
//   capture_host init-twice          Init twice: the second must start nothing
//   capture_host stress THREADS      THREADS host threads call ExpData without pause from
//                                    before Init until after the end, checking every result
//                                    (the pattern scene: a torn frame shows in either half)
//
// Exit status 0 when capture finished and every check held; 3 on a failed check (named on
// standard error); 4 when capture did not finish within QUILLET_TEST_DEADLINE_S (default 600:
// a whole capture under the thread sanitizer on two loaded cores takes over a minute).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "quillet.h"

namespace {

const size_t picture_bytes = 147456;
const size_t temp_bytes = 98304;
const uint8_t picture_fill = 0xA5;
const uint16_t temp_fill = 0xFFFF;

std::atomic<bool> stop_callers{false};
// 0 before Init, 1 while capture may hand out frames, 2 once it has finished. A caller reads it
// before and after its call: a call that began and ended in phase 0, or began in phase 2, must
// write nothing. (What was read before the call alone says nothing: the caller may be preempted
// between the read and the call while capture starts.)
std::atomic<int> phase{0};
std::atomic<long> frames_seen{0};
std::atomic<long> empty_calls{0};
std::atomic<int> failures{0};

void fail(const char* what, long detail)
{
    if (failures.fetch_add(1) < 5) {
        std::fprintf(stderr, "capture_host: %s (%ld)\n", what, detail);
    }
}

bool wait_for_finish()
{
    const char* env = std::getenv("QUILLET_TEST_DEADLINE_S");
    int seconds = env != nullptr ? std::atoi(env) : 600;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (capture_state() != CAPTURE_FINISHED) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One ExpData call with guard bytes after both buffers; checks that a frame is whole and
// that nothing is written where there is no frame or past the frame. outside says, once the
// call has returned, whether it was made where there can be no frame.
template <typename outside_t>
void check_one_call(std::vector<uint8_t>& picture, std::vector<uint16_t>& temp, outside_t outside)
{
    std::memset(picture.data(), picture_fill, picture.size());
    for (auto& v : temp) {
        v = temp_fill;
    }
    void* picture_ptr = picture.data();
    void* temp_ptr = temp.data();
    void* const picture_before = picture_ptr;
    void* const temp_before = temp_ptr;
    ExpData(&picture_ptr, &temp_ptr);
    bool expect_nothing = outside();
    if (picture_ptr != picture_before || temp_ptr != temp_before) {
        fail("ExpData changed the caller's pointers", 0);
    }
    for (size_t i = picture_bytes; i < picture.size(); i++) {
        if (picture[i] != picture_fill) {
            fail("picture written past 147456 bytes", static_cast<long>(i));
            break;
        }
    }
    for (size_t i = temp_bytes / 2; i < temp.size(); i++) {
        if (temp[i] != temp_fill) {
            fail("temperature written past 98304 bytes", static_cast<long>(i));
            break;
        }
    }
    bool temp_written = temp[0] != temp_fill;
    bool picture_written = false;
    for (size_t i = 0; i < picture_bytes && !picture_written; i++) {
        picture_written = picture[i] != picture_fill;
    }
    if (temp_written != picture_written) {
        fail("one half written without the other", temp_written ? 1 : 0);
        return;
    }
    if (!temp_written) {
        empty_calls++;
        return;
    }
    // A call begun in phase 0 may overlap the start of capture (its caller held up between its
    // look at the phase and the call); phase 1 after the call says that it did.
    if (expect_nothing && phase.load() != 1) {
        fail("a frame was written outside the capture", 0);
        return;
    }
    // The pattern scene: frame n has a uniform temperature 4000 + (n mod 1000) and, in its
    // picture, each camera row dark in its left half and bright in its right half on even
    // frames, the other way round on odd ones. The exported picture (row r, column c) shows
    // camera pixel (191 - c, r): camera columns are picture rows.
    uint16_t t = temp[0];
    for (size_t i = 0; i < temp_bytes / 2; i++) {
        if (temp[i] != t) {
            fail("torn temperature frame", static_cast<long>(i));
            return;
        }
    }
    if (t < 4000 || t >= 5000) {
        fail("temperature outside the pattern", t);
        return;
    }
    bool even = ((t - 4000) % 2) == 0;
    // Camera column 0 (picture row 0) is dark on even frames; compare each picture row's
    // brightness with that of row 0 and 255.
    const uint8_t* row0 = &picture[0];
    const uint8_t* row255 = &picture[255 * 192 * 3];
    int sum0 = row0[0] + row0[1] + row0[2];
    int sum255 = row255[0] + row255[1] + row255[2];
    if ((sum0 < sum255) != even) {
        fail("picture from another frame than the temperature", t);
        return;
    }
    for (int r = 0; r < 256; r++) {
        const uint8_t* expect = r < 128 ? row0 : row255;
        const uint8_t* row = &picture[static_cast<size_t>(r) * 192 * 3];
        if (std::memcmp(row, expect, 3) != 0) {
            fail("torn picture", r);
            return;
        }
        for (int c = 1; c < 192; c++) {
            if (std::memcmp(row + c * 3, row, 3) != 0) {
                fail("torn picture row", r * 1000 + c);
                return;
            }
        }
    }
    frames_seen++;
}

void caller_loop()
{
    std::vector<uint8_t> picture(picture_bytes + 64);
    std::vector<uint16_t> temp(temp_bytes / 2 + 32);
    while (!stop_callers.load()) {
        int before = phase.load();
        check_one_call(picture, temp, [before] {
            int after = phase.load();
            return (before == 0 && after == 0) || before == 2;
        });
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "run";
    std::vector<uint8_t> picture(picture_bytes + 64);
    std::vector<uint16_t> temp(temp_bytes / 2 + 32);

    if (mode == "run" || mode == "init-twice") {
        check_one_call(picture, temp, [] { return true; });
        Init();
        if (mode == "init-twice") {
            Init();
        }
        if (!wait_for_finish()) {
            std::fprintf(stderr, "capture_host: capture did not finish\n");
            return 4;
        }
        check_one_call(picture, temp, [] { return true; });
        return failures.load() == 0 ? 0 : 3;
    }
    if (mode == "stress") {
        int threads = argc > 2 ? std::atoi(argv[2]) : 4;
        std::vector<std::thread> callers;
        for (int i = 0; i < threads; i++) {
            callers.emplace_back(caller_loop);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        phase.store(1);
        Init();
        bool finished = wait_for_finish();
        if (finished) {
            // Only a capture seen to have finished promises that nothing more is written.
            phase.store(2);
        }
        // Keep calling for a while after the end: the buffers are gone, nothing may be written.
        long empty_before = empty_calls.load();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until && empty_calls.load() < empty_before + 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop_callers.store(true);
        for (auto& t : callers) {
            t.join();
        }
        if (finished) {
            check_one_call(picture, temp, [] { return true; });
        }
        std::fprintf(stderr, "capture_host: %ld whole frames, %ld calls without a frame\n",
                     frames_seen.load(), empty_calls.load());
        if (!finished) {
            return 4;
        }
        if (frames_seen.load() == 0) {
            fail("no frame exported during the capture", 0);
        }
        return failures.load() == 0 ? 0 : 3;
    }
    std::fprintf(stderr, "capture_host: unknown mode %s\n", mode.c_str());
    return 2;
}
