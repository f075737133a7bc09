// The region queries the temperature thread runs on measured frames, on a 256 x 192 frame; the
// object temperature tables (a rebuild when a setting changes) and what a corrected frame costs:
// the whole frame through the table, the regions with their alarms, and the rules of 32 regions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "sdk/irtemp.h"
#include "temperature/measurement.h"

namespace {

// Width first, then height: 256 x 192 = 49152 samples, the length scene() allocates. The two must
// change together, as the queries get only a bare pointer and this size.
const image_res_t res = {256, 192};

// A repeatable frame with scattered values, so every benchmark reads the same data and
// neighbouring pixels differ. Multiplying the index by a large odd constant and dropping the low
// 24 bits mixes it; the remainder keeps samples within 4600 to 4999. With a 64-bit size_t, pixels
// 0, 1, 2 and 3 give 4600, 4758, 4916 and 4674.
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
    // Three quarters of the width keeps the frame's 4:3 shape: 20 gives 20 x 15 = 300 pixels, and
    // 256 gives 256 x 192, the whole frame. A side above 256 would run past the frame.
    const temp_rect_t rect = {0, 0, side, side * 3 / 4};
    temp_info_t info = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_rect_temp(frame.data(), res, rect, &info));
        benchmark::DoNotOptimize(info);
    }
    // Items are pixels, not calls, so the rates of the small and the full rectangle can be
    // compared directly.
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
    // 109 is the number of columns the line spans with both ends counted, 128 - 20 + 1. It is
    // written out by hand, so it has to follow any change to the line's ends.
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

// ---- Object temperatures ---------------------------------------------------------------------

irtemp_settings_t corrected_settings()
{
    // The values are positional and depend on the field order of irtemp_settings_t. The five zeros
    // at the end are the planck constants, which table_rebuild_five_constants overwrites.
    return {0.95,           25.0, 20.0, 0.5, 10.0, 0.9, std::numeric_limits<double>::quiet_NaN(),
            {0, 0, 0, 0, 0}};
}

// One table of 65536 object temperatures on the band signal, its apparent signals cached (as a
// compiled measurement keeps them) or computed too (arg 1).
void table_rebuild(benchmark::State& state)
{
    const irtemp_settings_t s = corrected_settings();
    std::vector<double> signals(IRTEMP_TABLE_ENTRIES);
    // Filled before the timed loop, so arg 0 leaves this cost out. With arg 1 a null pointer is
    // passed instead, and the difference between the two results is the price of the signals.
    irtemp_apparent_signals(s.planck, signals.data());
    std::vector<float> table(IRTEMP_TABLE_ENTRIES);
    const bool compute_signals = state.range(0) != 0;
    for (auto _ : state) {
        irtemp_object_table(&s, std::numeric_limits<double>::quiet_NaN(),
                            compute_signals ? nullptr : signals.data(), table.data());
        benchmark::DoNotOptimize(table.data());
    }
    state.SetItemsProcessed(state.iterations() * IRTEMP_TABLE_ENTRIES);
}
BENCHMARK(table_rebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same with the user's five constants: a closed-form inverse
void table_rebuild_five_constants(benchmark::State& state)
{
    irtemp_settings_t s = corrected_settings();
    const double p[5] = {15000.0, 0.0125, 1430.0, 1.0, 500.0};
    // The constants go in before the apparent signals are computed, because those are derived from
    // s.planck; the other order would pair the table with signals of different constants.
    for (int i = 0; i < 5; ++i) {
        s.planck[i] = p[i];
    }
    std::vector<double> signals(IRTEMP_TABLE_ENTRIES);
    irtemp_apparent_signals(s.planck, signals.data());
    std::vector<float> table(IRTEMP_TABLE_ENTRIES);
    for (auto _ : state) {
        irtemp_object_table(&s, std::numeric_limits<double>::quiet_NaN(), signals.data(),
                            table.data());
        benchmark::DoNotOptimize(table.data());
    }
}
BENCHMARK(table_rebuild_five_constants)->Unit(benchmark::kMillisecond);

// A compile from nothing: the camera's table and arg more for regions' own emissivities
void compile_from_scratch(benchmark::State& state)
{
    quillet_measurement_t m;
    measurement_defaults(&m);
    m.emissivity = 0.95;
    m.distance_m = 10.0;
    std::vector<quillet_region_t> regions(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < regions.size(); ++i) {
        region_defaults(&regions[i]);
        std::snprintf(regions[i].name, sizeof regions[i].name, "r%u", static_cast<unsigned>(i));
        // 0.50, 0.51 and so on: different from each other and from the camera's 0.95, so no region
        // can share a table with another or with the camera.
        regions[i].emissivity = 0.5 + 0.01 * static_cast<double>(i);
    }
    char reason[MEASUREMENT_REASON_BYTES];
    for (auto _ : state) {
        // Declared inside the loop so that c brings no table over from the previous pass. Its
        // construction and destruction are therefore part of the measured time.
        compiled_measurement_t c{};
        measurement_compile(&c, &m, regions.data(), static_cast<int>(regions.size()), reason,
                            sizeof reason);
        benchmark::DoNotOptimize(c.camera.celsius.data());
    }
}
BENCHMARK(compile_from_scratch)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// Shared setup for the per-frame benchmarks, called outside their timed loops. On failure it
// prints the reason to stderr and still returns c, so the caller carries on; check stderr before
// using the figures.
compiled_measurement_t compiled(const std::vector<quillet_region_t>& regions)
{
    quillet_measurement_t m;
    measurement_defaults(&m);
    m.emissivity = 0.95;
    m.distance_m = 10.0;
    compiled_measurement_t c{};
    char reason[MEASUREMENT_REASON_BYTES];
    if (measurement_compile(&c, &m, regions.data(), static_cast<int>(regions.size()), reason,
                            sizeof reason) != 0) {
        std::fprintf(stderr, "%s\n", reason);
    }
    return c;
}

// A corrected frame: 49152 raw values through the camera's table
void frame_celsius(benchmark::State& state)
{
    const std::vector<uint16_t> frame = scene();
    // No regions, so only the camera's own table is needed.
    const compiled_measurement_t c = compiled({});
    std::vector<float> celsius(frame.size());
    for (auto _ : state) {
        measurement_frame_celsius(&c, frame.data(), celsius.data());
        benchmark::DoNotOptimize(celsius.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(frame_celsius)->Unit(benchmark::kMicrosecond);

// Defaults are filled in first because r starts uninitialised and only some fields are set here.
// Corners are inclusive: 50 to 69 is 20 pixels. A spot passes zeros for its second corner.
quillet_region_t bench_region(const char* name, int32_t kind, int32_t x0, int32_t y0, int32_t x1,
                              int32_t y1)
{
    quillet_region_t r;
    region_defaults(&r);
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = kind;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    r.above_c = 60.0;
    return r;
}

// The regions of a frame with their alarms: a few typical ones (arg 0), or the whole frame as a
// box (arg 1), or 32 boxes of 20 x 20 with their own emissivities (arg 2)
void region_measure(benchmark::State& state)
{
    const std::vector<uint16_t> frame = scene();
    std::vector<quillet_region_t> regions;
    if (state.range(0) == 0) {
        regions = {bench_region("box", QUILLET_REGION_BOX, 50, 50, 69, 69),
                   bench_region("line", QUILLET_REGION_LINE, 20, 50, 128, 30),
                   bench_region("spot", QUILLET_REGION_SPOT, 128, 96, 0, 0)};
    } else if (state.range(0) == 1) {
        regions = {bench_region("all", QUILLET_REGION_BOX, 0, 0, 255, 191)};
    } else {
        for (int i = 0; i < QUILLET_MAX_REGIONS; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "b%d", i);
            // Eight boxes to a row, 30 apart across and 40 down, so 20 x 20 boxes never overlap.
            // Box 9 starts at (30, 40); box 31, the last of 32, covers 210 to 229 by 120 to 139,
            // still inside the frame.
            const int32_t x = (i % 8) * 30;
            const int32_t y = (i / 8) * 40;
            regions.push_back(bench_region(name, QUILLET_REGION_BOX, x, y, x + 19, y + 19));
            regions.back().emissivity = 0.5 + 0.01 * i;
        }
    }
    const compiled_measurement_t c = compiled(regions);
    region_alarms_t alarms{};
    // The alarm state is set up for c once, before the first measurement, and then carried from
    // pass to pass as it would be over successive frames.
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    for (auto _ : state) {
        measurement_regions(&c, frame.data(), &alarms, results);
        benchmark::DoNotOptimize(results[0]);
    }
}
BENCHMARK(region_measure)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The rules of 32 regions, stepped once a frame at 25 frames a second: spots, so that the walk
// costs next to nothing and the time is the rules'. Arg 0: a threshold each (the older rules);
// arg 1: every rule (above, below, both warnings, a dwell, a rise over 60 s, the mean, a
// reference to another region or the air), so the difference is what the new rules cost.
void region_rules(benchmark::State& state)
{
    const std::vector<uint16_t> frame = scene();
    std::vector<quillet_region_t> regions;
    for (int i = 0; i < QUILLET_MAX_REGIONS; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%d", i);
        regions.push_back(
            bench_region(name, QUILLET_REGION_SPOT, (i * 37) % 256, (i * 23) % 192, 0, 0));
        quillet_region_t& r = regions.back();
        if (state.range(0) == 1) {
            r.below_c = -10.0;
            r.warn = QUILLET_WARN_ABOVE | QUILLET_WARN_BELOW;
            r.warn_above_c = 50.0;
            r.warn_below_c = 0.0;
            r.dwell_s = 2.0;
            r.rise_k_per_min = 5.0;
            r.rise_window_s = 60.0;
            r.value = QUILLET_VALUE_MEAN;
            if (i > 0) {
                std::snprintf(r.reference, sizeof r.reference, "%s", i % 2 == 0 ? "air" : "s0");
            }
        }
    }
    const compiled_measurement_t c = compiled(regions);
    region_alarms_t alarms{};
    region_alarms_follow(&alarms, &c);
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
    int64_t time_ns = 0;
    uint64_t sequence = 0;
    for (auto _ : state) {
        time_ns += 40000000;
        measurement_regions(&c, frame.data(), time_ns, ++sequence, &alarms, results);
        benchmark::DoNotOptimize(results[0]);
    }
}
BENCHMARK(region_rules)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

// Stays outside the unnamed namespace, since the main it defines must be the program's global one.
BENCHMARK_MAIN();
