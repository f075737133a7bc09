// One ExpData call on a published 256 x 192 frame, beside the floor of copying the bytes it
// moves and beside the same steps written with OpenCV calls.
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "export/export.h"
#include "pipeline/palettes.h"
#include "pipeline/stream_thread.h"
#include "quillet.h"
#include "support/test_capture.h"

namespace {

struct frame_t {
    std::vector<uint16_t> image = std::vector<uint16_t>(256 * 192);
    std::vector<uint16_t> temp = std::vector<uint16_t>(256 * 192);
    frame_t()
    {
        for (size_t i = 0; i < image.size(); i++) {
            image[i] = static_cast<uint16_t>(3000 + (i * 2654435761u >> 20) % 9000);
            temp[i] = static_cast<uint16_t>(4700 + i % 300);
        }
    }
};

frame_t& frame()
{
    static frame_t f;
    return f;
}

void BM_ExpData(benchmark::State& state)
{
    export_buffers_allocate(test_capture());
    test_capture()->latest_image_frame.store(reinterpret_cast<uint8_t*>(frame().image.data()));
    test_capture()->latest_temp_frame.store(frame().temp.data());
    test_capture()->latest_frame_exportable.store(true);
    std::vector<uint8_t> picture(147456);
    std::vector<uint16_t> temp(49152);
    void* p = picture.data();
    void* t = temp.data();
    for (auto _ : state) {
        ExpData(&p, &t);
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
    test_capture()->latest_image_frame.store(nullptr);
    test_capture()->latest_temp_frame.store(nullptr);
}
BENCHMARK(BM_ExpData);

// The same frame asked for again and again, against a hot memcpy of the 245,760 bytes an ExpData
// call hands out, timed in turns in the same run: the ratio is what a repeated call costs over
// the copy itself (the frame is converted once, on the first call).
void BM_ExpData_SameFrameAgainstHotMemcpy(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    export_buffers_allocate(test_capture());
    test_capture()->latest_image_frame.store(reinterpret_cast<uint8_t*>(frame().image.data()));
    test_capture()->latest_temp_frame.store(frame().temp.data());
    test_capture()->latest_frame_exportable.store(true);
    test_capture()->cut_generation.fetch_add(1);
    std::vector<uint8_t> picture(147456), source(245760, 3), target(245760);
    std::vector<uint16_t> temp(49152);
    void* p = picture.data();
    void* t = temp.data();
    clock::duration copying{}, exporting{};
    const int turns = 32;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (int i = 0; i < turns; i++) {
            std::memcpy(target.data(), source.data(), source.size());
            benchmark::ClobberMemory();
        }
        auto t1 = clock::now();
        for (int i = 0; i < turns; i++) {
            ExpData(&p, &t);
            benchmark::ClobberMemory();
        }
        auto t2 = clock::now();
        copying += t1 - t0;
        exporting += t2 - t1;
    }
    double calls = static_cast<double>(state.iterations()) * turns;
    double copy_us = std::chrono::duration<double, std::micro>(copying).count() / calls;
    double export_us = std::chrono::duration<double, std::micro>(exporting).count() / calls;
    state.counters["memcpy_us"] = copy_us;
    state.counters["expdata_us"] = export_us;
    state.counters["ratio"] = copy_us > 0 ? export_us / copy_us : 0;
    test_capture()->latest_image_frame.store(nullptr);
    test_capture()->latest_temp_frame.store(nullptr);
}
BENCHMARK(BM_ExpData_SameFrameAgainstHotMemcpy);

// A new frame for every call: the conversion is paid each time (what every call cost before
// frames were converted once).
void BM_ExpData_NewFrameEachCall(benchmark::State& state)
{
    export_buffers_allocate(test_capture());
    test_capture()->latest_image_frame.store(reinterpret_cast<uint8_t*>(frame().image.data()));
    test_capture()->latest_temp_frame.store(frame().temp.data());
    test_capture()->latest_frame_exportable.store(true);
    std::vector<uint8_t> picture(147456);
    std::vector<uint16_t> temp(49152);
    void* p = picture.data();
    void* t = temp.data();
    for (auto _ : state) {
        test_capture()->cut_generation.fetch_add(1);
        ExpData(&p, &t);
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
    test_capture()->latest_image_frame.store(nullptr);
    test_capture()->latest_temp_frame.store(nullptr);
}
BENCHMARK(BM_ExpData_NewFrameEachCall);

// Floors: memcpy of the bytes an export writes. Done step by step it writes the temperature
// frame once and the picture five times (mapped, swapped to BGR, turned, copied back, copied
// out); in one pass, as ExpData does, the temperature frame, the turned samples and the picture.
void memcpy_floor(benchmark::State& state, int picture_copies, size_t sample_bytes)
{
    std::vector<uint8_t> picture(147456, 1);
    std::vector<std::vector<uint8_t>> steps(static_cast<size_t>(picture_copies), std::vector<uint8_t>(147456));
    std::vector<uint8_t> samples(98304);
    std::vector<uint16_t> temp(49152);
    for (auto _ : state) {
        std::memcpy(temp.data(), frame().temp.data(), 98304);
        std::memcpy(samples.data(), frame().image.data(), sample_bytes);
        for (auto& step : steps) {
            std::memcpy(step.data(), picture.data(), 147456);
        }
        benchmark::DoNotOptimize(steps.back().data());
        benchmark::ClobberMemory();
    }
}

void BM_ExpData_MemcpyFloorStepwise(benchmark::State& state)
{
    memcpy_floor(state, 5, 0);
}
BENCHMARK(BM_ExpData_MemcpyFloorStepwise);

void BM_ExpData_MemcpyFloorOnePass(benchmark::State& state)
{
    memcpy_floor(state, 1, 98304);
}
BENCHMARK(BM_ExpData_MemcpyFloorOnePass);

// What a user would write with OpenCV for the same result: stretch to 8 bits, palette through
// LUT, swap to BGR, turn right, copy out.
void BM_ExpData_OpenCV(benchmark::State& state)
{
    cv::Mat lut(1, 256, CV_8UC3);
    std::memcpy(lut.data, pseudocolor_rgb_palette, 768);
    std::vector<uint8_t> picture(147456);
    std::vector<uint16_t> temp(49152);
    cv::Mat src(192, 256, CV_16UC1, frame().image.data());
    cv::Mat grey, grey3, rgb, bgr, turned;
    for (auto _ : state) {
        std::memcpy(temp.data(), frame().temp.data(), 98304);
        double lo = 0, hi = 0;
        cv::minMaxLoc(src, &lo, &hi);
        double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
        src.convertTo(grey, CV_8U, scale, -lo * scale);
        cv::cvtColor(grey, grey3, cv::COLOR_GRAY2BGR);
        cv::LUT(grey3, lut, rgb);
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        cv::rotate(bgr, turned, cv::ROTATE_90_CLOCKWISE);
        std::memcpy(picture.data(), turned.data, 147456);
        benchmark::DoNotOptimize(picture.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ExpData_OpenCV);

}  // namespace

BENCHMARK_MAIN();
