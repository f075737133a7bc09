// A long run of capture inside one host process, watching for what a long run shows and a
// short test does not: memory that grows, descriptors that leak, a stall.
//
//   soak_host FRAMES RUNS
//
// runs RUNS captures of FRAMES frames each (FRAMES a multiple of 100, at most 100000) on the
// unpaced simulated camera, one after the other in this process, while four host threads call
// ExpData without pause and the console is fed garbage on standard input. Prints (standard
// error) the frames a second, the largest resident memory of the first run (start-up) and of
// the later ones, and the descriptors open before the first capture, after it, and at the end.
// Exit status 0 when the memory stayed flat (within 2 MiB of the first run's, not checked in
// sanitizer builds, whose allocators hold freed memory back on purpose), no descriptor was
// left behind by the later runs and every run ended; 3 otherwise.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "capture/capture.h"
#include "quillet.h"
#include "sdk/iruvc.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif
#ifndef SOAK_SANITIZED
#define SOAK_SANITIZED 0
#endif

namespace {

long resident_kib()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::atol(line + 6);
        }
    }
    std::fclose(f);
    return kib;
}

int open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = readdir(dir)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return n - 1; // the directory's own
}

} // namespace

int main(int argc, char** argv)
{
    const long frames = argc > 1 ? std::atol(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    if (frames < 100 || frames > 100000 || frames % 100 != 0 || runs < 1) {
        std::fprintf(stderr, "usage: soak_host FRAMES RUNS (FRAMES 100 to 100000, a multiple of 100)\n");
        return 2;
    }
    // The capture's budget is 100 x the stream mode's rate: the third mode sets it.
    std::string modes = "256x192@25,256x192@50,256x384@" + std::to_string(frames / 100);
    setenv("QUILLET_CAMERA", "sim-fast", 1);
    setenv("QUILLET_SIM_MODES", modes.c_str(), 1);
    unsetenv("QUILLET_SIM_TRACE");
    unsetenv("QUILLET_SIM_FAULTS");
    const int fds_before = open_descriptors();

    // The console's input: garbage (digits among it run device commands) until the end.
    int in[2];
    if (pipe(in) != 0) {
        return 3;
    }
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        std::mt19937 gen(14);
        char junk[64];
        while (!done.load()) {
            for (char& c : junk) {
                c = static_cast<char>(gen());
            }
            ssize_t n = write(in[1], junk, sizeof junk);
            (void)n;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::atomic<long> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++) {
        callers.emplace_back([&] {
            std::vector<uint8_t> picture(147456), temp(98304);
            while (!done.load()) {
                void* p = picture.data();
                void* q = temp.data();
                ExpData(&p, &q);
                calls++;
            }
        });
    }
    // Resident memory, sampled every 100 ms: the largest of the first run, and of the rest.
    std::atomic<int> run_now{0};
    std::atomic<long> first_max{0}, later_max{0};
    std::thread sampler([&] {
        while (!done.load()) {
            long kib = resident_kib();
            std::atomic<long>& slot = run_now.load() == 0 ? first_max : later_max;
            if (kib > slot.load()) {
                slot.store(kib);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int failures = 0;
    int fds_after_first = -1;
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; run++) {
        run_now.store(run);
        capture_main(nullptr);
        // The next capture starts from an idle camera library, as a host's restart would.
        uvc_camera_release();
        if (run == 0) {
            fds_after_first = open_descriptors();
        }
        std::fprintf(stderr, "soak: run %d of %d done, resident %ld KiB, %d descriptors\n",
                     run + 1, runs, resident_kib(), open_descriptors());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done.store(true);
    feeder.join();
    for (std::thread& t : callers) {
        t.join();
    }
    sampler.join();
    const int fds_after = open_descriptors();
    close(in[1]);

    std::fprintf(stderr, "soak: %ld frames in %.1f s: %.0f frames/s; %ld ExpData calls\n",
                 frames * runs, seconds, static_cast<double>(frames * runs) / seconds,
                 calls.load());
    std::fprintf(stderr, "soak: largest resident memory: %ld KiB in the first run, %ld KiB after\n",
                 first_max.load(), later_max.load());
    std::fprintf(stderr, "soak: descriptors: %d before, %d after the first run, %d at the end\n",
                 fds_before, fds_after_first, fds_after);
    if (runs > 1 && !SOAK_SANITIZED && later_max.load() > first_max.load() + 2048) {
        std::fprintf(stderr, "soak: resident memory grew past start-up\n");
        failures++;
    }
    if (fds_after != fds_after_first) {
        std::fprintf(stderr, "soak: descriptors were left behind\n");
        failures++;
    }
    return failures == 0 ? 0 : 3;
}
