// Recordings: what writing one frame costs in each codec (at 25 frames a second, as a share of
// one core), what decoding one costs on one thread through the reader, and how fast the replay
// camera hands out frames unpaced (replay-fast) beside the simulated camera unpaced, through
// libiruvc's public functions as the capture calls them. replay-fast is measured on a recording
// too long to keep in memory (its workers decode ahead) and on a short one played in a loop
// (kept decoded after its first pass).
//
// After the benchmarks a table gives replay-fast's rate as a ratio to the single-thread decode
// rate of the same codec, measured in the same run.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "recording.h"
#include "sdk/iruvc.h"
#include "sim_scene.h"

namespace {

const size_t frame_samples = static_cast<size_t>(RECORDING_WIDTH) * RECORDING_HEIGHT;

// Longer than the replay camera keeps in memory (256 frames).
const int long_frames = 400;
const int short_frames = 100;

const recording_codec_t codecs[] = {RECORDING_CODEC_FFV1, RECORDING_CODEC_FFVHUFF,
                                    RECORDING_CODEC_PNG};

std::string bench_file(const std::string& name)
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

recording_info_t room_info(recording_codec_t codec)
{
    recording_info_t info{};
    info.vid = 0x0bda;
    info.pid = 0x3901;
    info.fps = 25;
    std::snprintf(info.modes, sizeof info.modes, "256x192@25,256x192@50,256x384@25,256x384@50");
    info.mode_index = 2;
    info.codec = codec;
    return info;
}

// The recording of `count` room frames in the codec, written once per run; "" when it fails.
std::string recording_of(recording_codec_t codec, int count)
{
    static std::map<std::pair<int, int>, std::string> made;
    const auto key = std::make_pair(static_cast<int>(codec), count);
    auto it = made.find(key);
    if (it != made.end()) {
        return it->second;
    }
    const std::string path =
        bench_file(std::string("quillet-bench-replay-") + recording_codec_name(codec) + "-" +
                   std::to_string(count) + ".mkv");
    const auto frames = room_frames(count);
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE];
    recording_info_t info = room_info(codec);
    bool ok = recording_create(path.c_str(), &info, &w, why, sizeof why) == 0;
    for (size_t i = 0; ok && i < frames.size(); i++) {
        ok = recording_write(w, frames[i].data(), static_cast<int64_t>(i) * 40000, why,
                             sizeof why) == 0;
    }
    ok = recording_finish(w, why, sizeof why) == 0 && ok;
    made[key] = ok ? path : "";
    return made[key];
}

// One frame encoded and written to a file, processor time: the share of a core a recording at
// 25 frames a second takes is 25 times this.
void BM_record_frame(benchmark::State& state, recording_codec_t codec)
{
    const auto frames = room_frames(50);
    const std::string path = bench_file("quillet-bench-record.mkv");
    recording_writer_t* w = nullptr;
    char why[RECORDING_WHY_SIZE];
    recording_info_t info = room_info(codec);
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

// One frame read and decoded through the reader on this thread: the rate replay-fast is
// measured against.
void BM_decode_frame(benchmark::State& state, recording_codec_t codec)
{
    const std::string path = recording_of(codec, short_frames);
    recording_reader_t* r = nullptr;
    recording_info_t info{};
    char why[RECORDING_WHY_SIZE] = "no recording";
    if (path.empty() || recording_open(path.c_str(), &info, &r, why, sizeof why) < 0) {
        state.SkipWithError(why);
        return;
    }
    std::vector<uint16_t> frame(frame_samples);
    for (auto _ : state) {
        int rc = recording_read(r, frame.data(), nullptr, why, sizeof why);
        if (rc == 0) {
            // The rewind (a fresh open of the container) is left out of the time.
            state.PauseTiming();
            rc = recording_rewind(r, why, sizeof why) == 0
                     ? recording_read(r, frame.data(), nullptr, why, sizeof why)
                     : -1;
            state.ResumeTiming();
        }
        if (rc < 0) {
            state.SkipWithError(why);
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    recording_close(r);
    state.SetItemsProcessed(state.iterations());
}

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

// replay-fast on a recording of `count` frames, looping.
void BM_fetch_replay_fast(benchmark::State& state, recording_codec_t codec, int count)
{
    const std::string path = recording_of(codec, count);
    if (path.empty()) {
        state.SkipWithError("no recording");
        return;
    }
    fetch_frames(state, "replay-fast:" + path);
}

// Each run's time a frame (wall clock for fetches, processor time for the rest), for the table.
std::map<std::string, double> us_per_frame;

class table_reporter_t : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find("/process_time"));
            name = name.substr(0, name.find("/real_time"));
            const double t =
                name.find("fetch") == 0 ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            // A time in a unit is seconds times the unit's multiplier.
            us_per_frame[name] = t * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                                 benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_table()
{
    std::printf(
        "\nrecording at 25 frames a second, processor time of writing a frame as a share of "
        "one core, and as a ratio to FFV1's (same run):\n");
    const auto record_us = [](const char* codec) {
        auto it = us_per_frame.find(std::string("record/") + codec);
        return it == us_per_frame.end() ? -1.0 : it->second;
    };
    for (const recording_codec_t codec : codecs) {
        const double us = record_us(recording_codec_name(codec));
        const double ffv1 = record_us("ffv1");
        if (us > 0 && ffv1 > 0) {
            std::printf("%-8s %5.2f %% of a core  %.2f\n", recording_codec_name(codec),
                        us * 25 / 1e4, us / ffv1);
        }
    }
    std::printf("\nreplay-fast as a ratio to one thread decoding through the reader (same codec, "
                "same run; frames a second in ()):\n");
    std::printf("%-8s %-22s %-26s %-26s\n", "codec", "one-thread decode", "replay-fast, long",
                "replay-fast, short looped");
    for (const recording_codec_t codec : codecs) {
        const std::string name = recording_codec_name(codec);
        const auto rate = [&](const std::string& key) {
            auto it = us_per_frame.find(key);
            return it == us_per_frame.end() || it->second <= 0 ? -1.0 : 1e6 / it->second;
        };
        const double single = rate("decode/" + name);
        const double fast_long = rate("fetch_replay_fast/" + name + "/long");
        const double fast_short = rate("fetch_replay_fast/" + name + "/short");
        char a[40] = "-";
        char b[40] = "-";
        char c[40] = "-";
        if (single > 0) {
            std::snprintf(a, sizeof a, "1.00 (%.0f/s)", single);
            if (fast_long > 0) {
                std::snprintf(b, sizeof b, "%.2f (%.0f/s)", fast_long / single, fast_long);
            }
            if (fast_short > 0) {
                std::snprintf(c, sizeof c, "%.2f (%.0f/s)", fast_short / single, fast_short);
            }
        }
        std::printf("%-8s %-22s %-26s %-26s\n", name.c_str(), a, b, c);
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (const recording_codec_t codec : codecs) {
        const std::string name = recording_codec_name(codec);
        benchmark::RegisterBenchmark(("record/" + name).c_str(), BM_record_frame, codec)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime();
        benchmark::RegisterBenchmark(("decode/" + name).c_str(), BM_decode_frame, codec)
            ->Unit(benchmark::kMicrosecond)
            ->MeasureProcessCPUTime();
        benchmark::RegisterBenchmark(("fetch_replay_fast/" + name + "/long").c_str(),
                                     BM_fetch_replay_fast, codec, long_frames)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("fetch_replay_fast/" + name + "/short").c_str(),
                                     BM_fetch_replay_fast, codec, short_frames)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    table_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_table();
    for (const recording_codec_t codec : codecs) {
        for (const int count : {short_frames, long_frames}) {
            const std::string path = recording_of(codec, count);
            if (!path.empty()) {
                std::remove(path.c_str());
            }
        }
    }
    return 0;
}
