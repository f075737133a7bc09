// The region queries the temperature thread runs on measured frames, on a 256 x 192 frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "sdk/irtemp.h"

namespace {

const image_res_t res = {256, 192};

std::vector<uint16_t> scene()
{
    std::vector<uint16_t> frame(256 * 192);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint16_t>(4600 + (i * 2654435761u >> 24) % 400);
    }
    return frame;
}

void rect_query(benchmark::State& state)
{
    const std::vector<uint16_t> frame = scene();
    const int32_t side = static_cast<int32_t>(state.range(0));
    const temp_rect_t rect = {0, 0, side, side * 3 / 4};
    temp_info_t info = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_rect_temp(frame.data(), res, rect, &info));
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations() * rect.width * rect.height);
}
BENCHMARK(rect_query)->Arg(20)->Arg(256);

void line_query(benchmark::State& state)
{
    const std::vector<uint16_t> frame = scene();
    const temp_line_t line = {20, 50, 128, 30};
    temp_info_t info = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_line_temp(frame.data(), res, line, &info));
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations() * 109);
}
BENCHMARK(line_query);

void point_query(benchmark::State& state)
{
    const std::vector<uint16_t> frame = scene();
    uint16_t temp = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_point_temp(frame.data(), res, {128, 96}, &temp));
    }
}
BENCHMARK(point_query);

} // namespace

BENCHMARK_MAIN();
