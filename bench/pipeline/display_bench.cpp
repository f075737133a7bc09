// The display pass on the product's 256 x 192 Y14 picture (palette, BGR, mirror then flip):
// its steps one after the other, the one sweep the pass runs instead, and a whole pass through
// the frame handshake.
#include <atomic>
#include <random>
#include <stdint.h>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "stream/stream.h"
#include "pipeline/convert_frame.h"
#include "pipeline/display_thread.h"
#include "pipeline/palettes.h"
#include "pipeline/stream_thread.h"
#include "platform/semaphore.h"
#include "sdk/irprocess.h"
#include "support/test_capture.h"

namespace {

// Times the display work on one synthetic 16-bit picture in four registered benchmarks that share
// the same helpers. Noise samples are built once per benchmark run, outside the timed loop, and
// either described in a stream record for the capture object or handed straight to the sweep. Two
// benchmarks draw a text label over the result, one leaves it out, and the last drives a real
// display thread through a pair of semaphores. The stream record points into the sample vector, so
// that vector must outlive its use.
std::vector<uint16_t> product_frame(void)
{
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> sample(0, 16383);
    // The fixed seed gives every benchmark the same picture; samples span 0 to 16383, the full
    // 14-bit range, in 16-bit words.
    std::vector<uint16_t> frame(256 * 192);
    for (uint16_t& s : frame) {
        s = static_cast<uint16_t>(sample(gen));
    }
    return frame;
}

stream_frame_info_t product_stream(std::vector<uint16_t>& frame)
{
    stream_frame_info_t info = {};
    info.image_frame = reinterpret_cast<uint8_t*>(frame.data());
    // Two bytes a sample: 256 * 192 * 2 = 98304 bytes.
    info.image_byte_size = static_cast<uint32_t>(frame.size() * 2);
    info.image_desc.width = 256;
    info.image_desc.height = 192;
    info.image_desc.mirror_flip_status = 3;
    info.image_desc.output_format = 4;
    return info;
}

// Conversion, orientation and the two text draws, without the handshake.
void BM_display_steps(benchmark::State& state)
{
    std::vector<uint16_t> frame = product_frame();
    stream_frame_info_t& info = use_stream(product_stream(frame));
    std::vector<uint8_t> tmp(256 * 192 * 3), out(256 * 192 * 3);
    // The capture object borrows these local buffers, 256 * 192 * 3 = 147456 bytes each for three
    // bytes a pixel.
    test_capture()->display_tmp = tmp.data();
    test_capture()->display_out = out.data();
    frame_desc_t* desc = &info.image_desc;
    for (auto _ : state) {
        convert_frame_format(test_capture(), info.image_frame, 256 * 192, desc);
        apply_mirror_flip(test_capture(), desc, test_capture()->display_out, 3);
        apply_rotation(test_capture(), desc, test_capture()->display_out, 0);
        // The Mat takes rows before columns and wraps the buffer without copying, so the text
        // lands directly in display_out.
        cv::Mat image(192, 256, CV_8UC3, test_capture()->display_out);
        // Black goes first, one pixel right and down, so the white text drawn next stays on top of
        // its shadow.
        cv::putText(image, "25.0 fps", cv::Point(11, 11), cv::FONT_HERSHEY_PLAIN, 1.0,
                    cv::Scalar(0, 0, 0, 0), 1, cv::LINE_8);
        cv::putText(image, "25.0 fps", cv::Point(10, 10), cv::FONT_HERSHEY_PLAIN, 1.0,
                    cv::Scalar(255, 255, 255, 255), 1, cv::LINE_8);
        benchmark::DoNotOptimize(test_capture()->display_out[0]);
    }
    // The vectors die on return, so the shared capture object must not keep pointers to them.
    test_capture()->display_tmp = nullptr;
    test_capture()->display_out = nullptr;
}
BENCHMARK(BM_display_steps)->Unit(benchmark::kMicrosecond);

// The same pass as the display runs it now: conversion and orientation in one sweep.
void BM_display_sweep(benchmark::State& state)
{
    std::vector<uint16_t> frame = product_frame();
    std::vector<uint8_t> tmp(256 * 192 * 3), out(256 * 192 * 3);
    display_sweep_t how = {PIXEL_FORMAT_Y14, PIXEL_FORMAT_BGR, 1, pseudocolor_rgb_palette,
                           pseudocolor_yuv_palette, 3, 0};
    for (auto _ : state) {
        display_convert_orient(frame.data(), {256, 192}, &how, tmp.data(), out.data());
        cv::Mat image(192, 256, CV_8UC3, out.data());
        cv::putText(image, "25.0 fps", cv::Point(11, 11), cv::FONT_HERSHEY_PLAIN, 1.0,
                    cv::Scalar(0, 0, 0, 0), 1, cv::LINE_8);
        cv::putText(image, "25.0 fps", cv::Point(10, 10), cv::FONT_HERSHEY_PLAIN, 1.0,
                    cv::Scalar(255, 255, 255, 255), 1, cv::LINE_8);
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_display_sweep)->Unit(benchmark::kMicrosecond);

// The sweep alone, without the text.
void BM_display_sweep_alone(benchmark::State& state)
{
    std::vector<uint16_t> frame = product_frame();
    std::vector<uint8_t> tmp(256 * 192 * 3), out(256 * 192 * 3);
    // Same settings as BM_display_sweep, so the difference between the two times is the cost of
    // the text.
    display_sweep_t how = {PIXEL_FORMAT_Y14, PIXEL_FORMAT_BGR, 1, pseudocolor_rgb_palette,
                           pseudocolor_yuv_palette, 3, 0};
    for (auto _ : state) {
        display_convert_orient(frame.data(), {256, 192}, &how, tmp.data(), out.data());
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_display_sweep_alone)->Unit(benchmark::kMicrosecond);

// One handshake round trip with the display thread: release image_ready_sem, wait for
// image_done_sem. Includes the two thread wake-ups.
void BM_display_thread_pass(benchmark::State& state)
{
    std::vector<uint16_t> frame = product_frame();
    stream_frame_info_t& info = use_stream(product_stream(frame));
    create_frame_semaphores(test_capture());
    // No other thread runs yet, so this takes the count the semaphore was created with. Left
    // there, it would let the first wait in the loop return before the display had finished a
    // pass.
    platform_sem_wait(test_capture()->image_done_sem.load());
    consumers_expect(test_capture(), 1);
    test_capture()->is_streaming.store(true);
    std::thread display([&info] { display_thread(test_capture()); });
    for (auto _ : state) {
        platform_sem_release(test_capture()->image_ready_sem.load());
        platform_sem_wait(test_capture()->image_done_sem.load());
    }
    // The flag is cleared before the release, so the thread woken by it can see that streaming has
    // ended; the semaphores are closed only after the join, when the thread can no longer use
    // them.
    test_capture()->is_streaming.store(false);
    platform_sem_release(test_capture()->image_ready_sem.load());
    display.join();
    close_frame_semaphores(test_capture());
}
// The work happens on the display thread, so wall time is measured; the benchmark thread's own
// processor time would leave it out.
BENCHMARK(BM_display_thread_pass)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
