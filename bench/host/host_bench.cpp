// The host interface's wake-up: how long after a frame's fetch from the camera a host thread
// waiting in quillet_wait_frame returns with it (the cut, the wake-up, the copy and the picture
// conversion into the host's buffers), on the simulated camera at 25 frames a second. Reported
// as the median and the 99th percentile of one run of FRAMES frames, in microseconds.
//
//   host_bench [--benchmark_...]       QUILLET_BENCH_FRAMES sets FRAMES (default 250, 10 s)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
}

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

BENCHMARK_MAIN();
