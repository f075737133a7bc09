// What quilletsrc format=temperatures costs beside a host that takes the same frames itself:
// each takes FRAMES frames of the unpaced simulated camera as fast as it can (a frame cut while
// it was busy is missed, so the faster taker takes more of them per second), and reports the
// wall time per frame taken. The hosts run first; the element's benchmarks report their ratio to
// them (the element asks the library for what its meta needs as well: the picture, the object
// temperatures and the regions' results, so the second host takes those too).
//
//   gst_bench [--benchmark_...]        QUILLET_BENCH_FRAMES sets FRAMES (default 2000)
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include "quillet.h"

#ifndef QUILLET_GST_PLUGIN_DIR
#error "QUILLET_GST_PLUGIN_DIR is set by the build"
#endif

namespace {

// The wall time per frame of the hosts of this run (they run first), 0 before they ran.
double host_us_per_frame = 0;
double host_meta_us_per_frame = 0;

int frames_wanted()
{
    const char* env = std::getenv("QUILLET_BENCH_FRAMES");
    return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 2000;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A host of the library: opens sim-fast and takes frames through quillet_camera_wait_frame.
void run_host(benchmark::State& state, bool as_the_element, double* us_per_frame)
{
    const int frames = frames_wanted();
    std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
    std::vector<uint16_t> temperature(QUILLET_TEMPERATURE_BYTES / 2);
    std::vector<float> celsius(256 * 192);
    std::vector<quillet_region_result_t> results(QUILLET_MAX_REGIONS);
    double total_s = 0;
    int64_t taken = 0;
    for (auto _ : state) {
        quillet_options_t options{};
        options.size = sizeof options;
        options.camera = "sim-fast";
        quillet_camera_t* camera = nullptr;
        if (quillet_open(&options, &camera) != QUILLET_OK) {
            state.SkipWithError("the simulated camera did not open");
            return;
        }
        quillet_frame_t frame{};
        frame.size = sizeof frame;
        frame.bgr_image = picture.data();
        frame.temperature = temperature.data();
        if (as_the_element) {
            frame.celsius = celsius.data();
            frame.regions = results.data();
            frame.region_capacity = QUILLET_MAX_REGIONS;
        }
        uint64_t last = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            if (quillet_camera_wait_frame(camera, &frame, last, 5000) != QUILLET_OK) {
                state.SkipWithError("no frame");
                quillet_close(camera);
                return;
            }
            last = frame.sequence;
            benchmark::DoNotOptimize(temperature[128]);
        }
        total_s += seconds_since(start);
        taken += frames;
        quillet_close(camera);
    }
    *us_per_frame = total_s * 1e6 / static_cast<double>(taken);
    state.counters["us_per_frame"] = *us_per_frame;
    state.counters["frames_per_s"] = static_cast<double>(taken) / total_s;
}

void BM_HostTemperatures(benchmark::State& state)
{
    run_host(state, false, &host_us_per_frame);
}

void BM_HostAsTheElement(benchmark::State& state)
{
    run_host(state, true, &host_meta_us_per_frame);
}

// quilletsrc camera=sim-fast format=temperatures num-buffers=FRAMES ! fakesink, from PLAYING
// to the end of the stream.
void BM_QuilletsrcTemperatures(benchmark::State& state)
{
    const int frames = frames_wanted();
    const std::string description =
        "quilletsrc camera=sim-fast format=temperatures num-buffers=" + std::to_string(frames) +
        " ! fakesink sync=false";
    double total_s = 0;
    int64_t taken = 0;
    for (auto _ : state) {
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
        if (pipeline == nullptr || error != nullptr) {
            state.SkipWithError(error != nullptr ? error->message : "no pipeline");
            g_clear_error(&error);
            return;
        }
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
        const auto start = std::chrono::steady_clock::now();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        total_s += seconds_since(start);
        const bool ended = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
        if (m != nullptr) {
            gst_message_unref(m);
        }
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        if (!ended) {
            state.SkipWithError("the pipeline failed");
            return;
        }
        taken += frames;
    }
    const double us = total_s * 1e6 / static_cast<double>(taken);
    state.counters["us_per_frame"] = us;
    state.counters["frames_per_s"] = static_cast<double>(taken) / total_s;
    if (host_us_per_frame > 0) {
        state.counters["x_host"] = us / host_us_per_frame;
    }
    if (host_meta_us_per_frame > 0) {
        state.counters["x_host_as_element"] = us / host_meta_us_per_frame;
    }
}

BENCHMARK(BM_HostTemperatures)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostAsTheElement)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuilletsrcTemperatures)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    // the plugin as built, whatever GST_PLUGIN_PATH says
    gst_registry_scan_path(gst_registry_get(), QUILLET_GST_PLUGIN_DIR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gst_deinit();
    return 0;
}
