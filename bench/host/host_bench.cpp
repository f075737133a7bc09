// The host interface's wake-up: how long after a frame's fetch from the camera a host thread
// waiting in quillet_wait_frame returns with it (the cut, the wake-up, the copy and the picture
// conversion into the host's buffers), on the simulated camera at 25 frames a second. Reported
// as the median and the 99th percentile of one run of FRAMES frames, in microseconds.
//
//   host_bench [--benchmark_...]       QUILLET_BENCH_FRAMES sets FRAMES (default 250, 10 s)
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillet.h"

namespace {

int64_t now_ns()
{
    // steady_clock is the clock of timestamp_ns (CLOCK_MONOTONIC on Linux).
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The bare hand-off's median of this run (BM_BareHandOff25fps runs first), 0 before it ran.
double bare_median_us = 0;

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

void run_latency(benchmark::State& state, const char* camera, bool with_raw)
{
    const char* env = std::getenv("QUILLET_BENCH_FRAMES");
    const int frames = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 250;
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temperature(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<uint16_t> raw(QUILLET_RAW_BYTES / 2);
    quillet_frame_t frame;
    std::memset(&frame, 0, sizeof frame);
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temperature.data();
    frame.raw = with_raw ? raw.data() : nullptr;
    std::vector<double> latencies_us;
    uint64_t missed = 0;
    for (auto _ : state) {
        quillet_options_t options;
        std::memset(&options, 0, sizeof options);
        options.size = sizeof options;
        options.camera = camera;
        options.frame_budget = static_cast<uint32_t>(frames);
        if (quillet_start(&options) != QUILLET_OK) {
            state.SkipWithError("quillet_start failed");
            return;
        }
        uint64_t last = 0;
        while (quillet_wait_frame(&frame, last, 5000) == QUILLET_OK) {
            int64_t returned = now_ns();
            latencies_us.push_back(static_cast<double>(returned - frame.timestamp_ns) / 1000.0);
            missed += frame.sequence - last - 1;
            last = frame.sequence;
        }
        quillet_stop();
    }
    if (latencies_us.empty()) {
        state.SkipWithError("no frame");
        return;
    }
    state.counters["median_us"] = percentile(latencies_us, 0.5);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
    state.counters["max_us"] = percentile(latencies_us, 1.0);
    state.counters["frames"] = static_cast<double>(latencies_us.size());
    state.counters["missed"] = static_cast<double>(missed);
    if (bare_median_us > 0) {
        // the library's own cost over the bare hand-off measured just before
        state.counters["median_over_bare_us"] = percentile(latencies_us, 0.5) - bare_median_us;
    }
}

// The yardstick, in the same run: a bare condition-variable hand-off at the same pace. A thread
// sleeps 40 ms, stamps the time and notifies; the waiter returns and stamps it again. What the
// library adds to this is its own cost.

void BM_BareHandOff25fps(benchmark::State& state)
{
    const char* env = std::getenv("QUILLET_BENCH_FRAMES");
    const int frames = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 250;
    std::vector<double> latencies_us;
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable changed;
        uint64_t published = 0;
        int64_t stamp = 0;
        std::thread producer([&] {
            for (int i = 1; i <= frames; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                {
                    std::lock_guard<std::mutex> hold(lock);
                    published = static_cast<uint64_t>(i);
                    stamp = now_ns();
                }
                changed.notify_all();
            }
        });
        uint64_t last = 0;
        while (last < static_cast<uint64_t>(frames)) {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return published > last; });
            last = published;
            int64_t at = stamp;
            hold.unlock();
            latencies_us.push_back(static_cast<double>(now_ns() - at) / 1000.0);
        }
        producer.join();
    }
    bare_median_us = percentile(latencies_us, 0.5);
    state.counters["median_us"] = bare_median_us;
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
}
BENCHMARK(BM_BareHandOff25fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The picture and the temperatures, as ExpData hands them out.
void BM_WaitFrameLatency25fps(benchmark::State& state)
{
    run_latency(state, "sim", false);
}

// The same with the raw frame copied too.
void BM_WaitFrameLatency25fpsWithRaw(benchmark::State& state)
{
    run_latency(state, "sim", true);
}

BENCHMARK(BM_WaitFrameLatency25fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaitFrameLatency25fpsWithRaw)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

// Processor time of the whole process a frame, with one camera and with four at once, each at 25
// frames a second on the simulated camera with a host thread taking every frame; the ratio of the
// two is what four cameras cost against one (4 at most: nothing is shared on the frame path).
// QUILLET_SIM_DEVICES must list four cameras; the bench sets it when it is unset.
double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs count cameras for frames frames each; returns processor seconds a frame (every camera's).
double cameras_cpu_per_frame(int count, int frames)
{
    std::vector<quillet_camera_t*> cameras(static_cast<size_t>(count), nullptr);
    const char* names[4] = {"sim:0", "sim:1", "sim:2", "sim:3"};
    for (int i = 0; i < count; i++) {
        quillet_options_t options;
        std::memset(&options, 0, sizeof options);
        options.size = sizeof options;
        options.camera = names[i];
        options.frame_budget = static_cast<uint32_t>(frames);
        if (quillet_open(&options, &cameras[static_cast<size_t>(i)]) != QUILLET_OK) {
            return -1;
        }
    }
    double before = process_cpu_seconds();
    std::vector<std::thread> hosts;
    std::atomic<uint64_t> taken{0};
    for (quillet_camera_t* camera : cameras) {
        hosts.emplace_back([camera, &taken] {
            std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
            std::vector<uint16_t> temperature(QUILLET_TEMPERATURE_BYTES / 2);
            quillet_frame_t frame;
            std::memset(&frame, 0, sizeof frame);
            frame.size = sizeof frame;
            frame.bgr_image = picture.data();
            frame.temperature = temperature.data();
            uint64_t last = 0;
            while (quillet_camera_wait_frame(camera, &frame, last, 5000) == QUILLET_OK) {
                last = frame.sequence;
                taken.fetch_add(1);
            }
        });
    }
    for (auto& t : hosts) {
        t.join();
    }
    double used = process_cpu_seconds() - before;
    for (quillet_camera_t* camera : cameras) {
        quillet_close(camera);
    }
    return used / static_cast<double>(std::max<uint64_t>(taken.load(), 1));
}

void BM_FourCamerasAgainstOne(benchmark::State& state)
{
#if !defined(_WIN32)
    setenv("QUILLET_SIM_DEVICES", "0bda:3901,0bda:3901,0bda:3901,0bda:3901", 0);
#endif
    const char* env = std::getenv("QUILLET_BENCH_FRAMES");
    const int frames = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 250;
    for (auto _ : state) {
        double one = cameras_cpu_per_frame(1, frames);
        double four = cameras_cpu_per_frame(4, frames);
        if (one <= 0 || four <= 0) {
            state.SkipWithError("a camera did not open");
            return;
        }
        state.counters["one_camera_us_per_frame"] = one * 1e6;
        state.counters["four_cameras_us_per_frame"] = four * 1e6;
        // processor time of four cameras' frames against four times one camera's
        state.counters["four_over_one"] = 4.0 * four / one;
    }
}
BENCHMARK(BM_FourCamerasAgainstOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
