// Recordings: what writing one frame costs (at 25 frames a second, as a share of one core), and
// how fast the replay camera hands out frames unpaced beside the simulated camera unpaced, both
// through libiruvc's public functions as the capture calls them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "recording.h"
#include "sdk/iruvc.h"
#include "sim_scene.h"

namespace {

const size_t frame_samples = static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT;

std::string bench_file(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr ? base : "/tmp") + "/" + name;
}

// Frames of the simulated room, the scene a recording holds in the tests.
std::vector<std::vector<uint16_t>> room_frames(int count)
{
    sim_scene_t scene{};
    sim_scene_prepare(&scene, SIM_SCENE_ROOM, RECORDING_WIDTH, RECORDING_HEIGHT);
    std::vector<std::vector<uint16_t>> frames(count, std::vector<uint16_t>(frame_samples));
    for (int i = 0; i < count; i++) {
        sim_scene_render(&scene, static_cast<uint64_t>(i), frames[i].data());
    }
    sim_scene_free(&scene);
    return frames;
}

recording_info_t room_info()
{
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.modes, sizeof info.modes, "256x192@25,256x192@50,256x384@25,256x384@50");
    info.mode_index = 2;
    return info;
}

// One frame encoded and written to a file, processor time: the share of a core a recording at
// 25 frames a second takes is 25 times this.
void BM_record_frame(benchmark::State& state)
{
    const auto frames = room_frames(50);
    const std::string path = bench_file("quillet-bench-record.mkv");
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE];
    recording_info_t info = room_info();
    if (recording_create(path.c_str(), &info, &w, why, sizeof why) < 0) {
        state.SkipWithError(why);
        return;
    }
    int64_t t = 0;
    size_t i = 0;
    for (auto _ : state) {
        if (recording_write(w, frames[i].data(), t, why, sizeof why) < 0) {
            state.SkipWithError(why);
            break;
        }
        i = (i + 1) % frames.size();
        t += 40000;
    }
    const int64_t bytes = recording_bytes(w);
    recording_finish(w, why, sizeof why);
    std::remove(path.c_str());
    state.counters["bytes_per_frame"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_frame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Opens the camera of QUILLET_CAMERA as capture does (the third mode) and fetches frames.
void fetch_frames(benchmark::State& state, const std::string& camera)
{
    setenv("QUILLET_CAMERA", camera.c_str(), 1);
    setenv("QUILLET_REPLAY_LOOP", "1", 1);
    dev_cfg_t devs[IRUVC_MAX_DEVICES]{};
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES]{};
    if (uvc_camera_init() < 0 || uvc_camera_list(devs) < 1 ||
        uvc_camera_info_get(devs[0], modes) < 3 || uvc_camera_open(devs[0]) < 0) {
        state.SkipWithError("the camera did not open");
        uvc_camera_release();
        return;
    }
    camera_param_t param{};
    param.dev_cfg = devs[0];
    param.stream_tag = modes[2].stream_tag;
    param.width = modes[2].width;
    param.height = modes[2].height;
    param.fps = modes[2].fps[0];
    param.frame_size = param.width * param.height * 2;
    param.timeout_ms = 1000;
    std::vector<uint16_t> frame(param.frame_size / 2);
    if (uvc_camera_stream_start(param, nullptr) < 0) {
        state.SkipWithError("the stream did not start");
        uvc_camera_release();
        return;
    }
    for (auto _ : state) {
        if (uvc_frame_get(frame.data()) < 0) {
            state.SkipWithError("a fetch failed");
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    uvc_camera_stream_close();
    uvc_camera_close();
    uvc_camera_release();
    state.SetItemsProcessed(state.iterations());
}

void BM_fetch_sim_fast(benchmark::State& state)
{
    fetch_frames(state, "sim-fast");
}
BENCHMARK(BM_fetch_sim_fast)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_fetch_replay_fast(benchmark::State& state)
{
    const std::string path = bench_file("quillet-bench-replay.mkv");
    {
        const auto frames = room_frames(100);
        recording_writer_t* w = nullptr;
        char why[RECORDING_WHY_SIZE];
        recording_info_t info = room_info();
        if (recording_create(path.c_str(), &info, &w, why, sizeof why) < 0) {
            state.SkipWithError(why);
            return;
        }
        for (size_t i = 0; i < frames.size(); i++) {
            recording_write(w, frames[i].data(), static_cast<int64_t>(i) * 40000, why, sizeof why);
        }
        recording_finish(w, why, sizeof why);
    }
    fetch_frames(state, "replay-fast:" + path);
    std::remove(path.c_str());
}
BENCHMARK(BM_fetch_replay_fast)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
