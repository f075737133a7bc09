// The image libraries on the product's 256 x 192 frames, each function beside the OpenCV call
// a user would write for the same result and beside memcpy of the bytes it writes. After the
// runs a table gives the ratios and the targets: at least 2x faster than OpenCV; mirror, flip,
// rotate_180 and rgb_to_bgr within 3x of memcpy, the 90-degree turns within 5x, the palette
// mappings (stretch included) within 8x.
//
// Every function runs on the processor's best Highway target; "ours@<level>" runs repeat the
// library functions on their scalar kernels ("scalar") and on each lower Highway target the
// processor has (Highway's name for it, in lower case). Run with --benchmark_repetitions=5 (or
// more) on a shared machine: the table then shows the fastest repetition of each.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <stdint.h>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <hwy/targets.h>

#include "image_simd.h"
#include "irparse_kernels.h"
#include "irprocess_kernels.h"
#include "sdk/irparse.h"
#include "sdk/irprocess.h"

namespace {

const int width = 256;
const int height = 192;
const int pixels = width * height;

// Level 0 runs the scalar kernels, level k the k-th Highway target this processor has, worst
// first; the last level is the best, which every "ours" row runs.
std::vector<int64_t> level_targets(void)
{
    static const std::vector<int64_t> targets = [] {
        std::vector<int64_t> worst_first = {0};
        std::vector<int64_t> best_first = hwy::SupportedAndGeneratedTargets();
        for (auto it = best_first.rbegin(); it != best_first.rend(); ++it) {
            if (*it != HWY_SCALAR && *it != HWY_EMU128) {
                worst_first.push_back(*it);
            }
        }
        return worst_first;
    }();
    return targets;
}

int best_level(void)
{
    return static_cast<int>(level_targets().size()) - 1;
}

std::string level_name(int level)
{
    if (level <= 0) {
        return "scalar";
    }
    std::string name = hwy::TargetName(level_targets()[static_cast<size_t>(level)]);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// Both libraries at level, or (level < 0) at their default, the best target.
void use_level(int level)
{
    int64_t target = level > 0 ? level_targets()[static_cast<size_t>(level)] : 0;
    hwy::SetSupportedTargetsForTest(target);
    irparse_simd_force(level == 0 ? SIMD_SCALAR : SIMD_VECTOR);
    irprocess_simd_force(level == 0 ? SIMD_SCALAR : SIMD_VECTOR);
}

// A noisy scene over the 14-bit range, and pictures with every byte different from its neighbours.
//
// The pictures lie at fixed places of one arena, not wherever the heap puts them: a kernel that
// reads one picture and writes another runs at a speed that depends on where the two lie
// relative to each other (a load is checked against the stores in flight by the low bits of its
// address), and the heap's places change with every other allocation of the program, so that two
// builds of this benchmark would otherwise compare layouts as much as kernels.
template <typename T> struct placed_t {
    T* at = nullptr;
    size_t n = 0;
    T* data()
    {
        return at;
    }
    T* begin()
    {
        return at;
    }
    T* end()
    {
        return at + n;
    }
};

struct frames_t {
    placed_t<uint16_t> y14;
    placed_t<uint8_t> rgb;
    placed_t<uint8_t> yuyv;
    placed_t<uint8_t> palette;
    placed_t<uint8_t> out;
};

// count Ts after the last place handed out, 64-byte aligned with a gap of 64 bytes, as a heap
// places its blocks one after the other.
template <typename T> placed_t<T> place(size_t count)
{
    static std::vector<uint8_t> arena(4 << 20);
    static size_t used = 0;
    uintptr_t base = (reinterpret_cast<uintptr_t>(arena.data()) + 4095) & ~uintptr_t(4095);
    placed_t<T> p;
    p.at = reinterpret_cast<T*>(base + used);
    p.n = count;
    used = (used + count * sizeof(T) + 63) / 64 * 64 + 64;
    return p;
}

frames_t& frames(void)
{
    static frames_t f = [] {
        frames_t n;
        std::mt19937 gen(7);
        std::uniform_int_distribution<int> sample(2000, 12000);
        std::uniform_int_distribution<int> byte(0, 255);
        n.y14 = place<uint16_t>(pixels);
        for (uint16_t& s : n.y14) {
            s = static_cast<uint16_t>(sample(gen));
        }
        n.rgb = place<uint8_t>(pixels * 3);
        n.yuyv = place<uint8_t>(pixels * 2);
        n.palette = place<uint8_t>(256 * 3);
        for (uint8_t& b : n.rgb) {
            b = static_cast<uint8_t>(byte(gen));
        }
        for (uint8_t& b : n.yuyv) {
            b = static_cast<uint8_t>(byte(gen));
        }
        for (uint8_t& b : n.palette) {
            b = static_cast<uint8_t>(byte(gen));
        }
        n.out = place<uint8_t>(pixels * 3 + 64);
        return n;
    }();
    return f;
}

// ---- ours

enum op_t {
    OP_MAP_RGB,
    OP_MAP_YUV422,
    OP_Y14_TO_RGB,
    OP_RGB_TO_BGR,
    OP_YUV422_TO_RGB,
    OP_MIRROR3,
    OP_FLIP3,
    OP_ROTATE_180_3,
    OP_LEFT_90_3,
    OP_RIGHT_90_3,
    OP_MIRROR2,
    OP_FLIP2,
    OP_ROTATE_180_2,
    OP_LEFT_90_2,
    OP_RIGHT_90_2,
    OP_COUNT
};

struct op_info_t {
    const char* name;
    size_t out_bytes;  // what the call writes: the memcpy it is measured against
    double memcpy_max; // target ratio to memcpy, 0 for none
};

const op_info_t ops[OP_COUNT] = {
    {"y14_pseudocolor_mapping_rgb", pixels * 3, 8},
    {"y14_pseudocolor_mapping_yuv422", pixels * 2, 8},
    {"y14_to_rgb", pixels * 3, 8},
    {"rgb_to_bgr", pixels * 3, 3},
    {"yuv422_to_rgb", pixels * 3, 0},
    {"mirror/bgr", pixels * 3, 3},
    {"flip/bgr", pixels * 3, 3},
    {"rotate_180/bgr", pixels * 3, 3},
    {"rotate_left_90/bgr", pixels * 3, 5},
    {"rotate_right_90/bgr", pixels * 3, 5},
    {"mirror/yuv422", pixels * 2, 3},
    {"flip/yuv422", pixels * 2, 3},
    {"rotate_180/yuv422", pixels * 2, 3},
    {"rotate_left_90/yuv422", pixels * 2, 5},
    {"rotate_right_90/yuv422", pixels * 2, 5},
};

void run_ours(int op)
{
    frames_t& f = frames();
    image_res_t res = {width, height};
    uint8_t* out = f.out.data();
    switch (op) {
    case OP_MAP_RGB:
        y14_pseudocolor_mapping_rgb(f.y14.data(), pixels, f.palette.data(), out);
        break;
    case OP_MAP_YUV422:
        y14_pseudocolor_mapping_yuv422(f.y14.data(), pixels, f.palette.data(), out);
        break;
    case OP_Y14_TO_RGB:
        y14_to_rgb(f.y14.data(), pixels, out);
        break;
    case OP_RGB_TO_BGR:
        rgb_to_bgr(f.rgb.data(), pixels, out);
        break;
    case OP_YUV422_TO_RGB:
        yuv422_to_rgb(f.yuyv.data(), pixels, out);
        break;
    case OP_MIRROR3:
        mirror(f.rgb.data(), res, PIXEL_FORMAT_BGR, out);
        break;
    case OP_FLIP3:
        flip(f.rgb.data(), res, PIXEL_FORMAT_BGR, out);
        break;
    case OP_ROTATE_180_3:
        rotate_180(f.rgb.data(), res, PIXEL_FORMAT_BGR, out);
        break;
    case OP_LEFT_90_3:
        rotate_left_90(f.rgb.data(), res, PIXEL_FORMAT_BGR, out);
        break;
    case OP_RIGHT_90_3:
        rotate_right_90(f.rgb.data(), res, PIXEL_FORMAT_BGR, out);
        break;
    case OP_MIRROR2:
        mirror(f.yuyv.data(), res, PIXEL_FORMAT_YUV422, out);
        break;
    case OP_FLIP2:
        flip(f.yuyv.data(), res, PIXEL_FORMAT_YUV422, out);
        break;
    case OP_ROTATE_180_2:
        rotate_180(f.yuyv.data(), res, PIXEL_FORMAT_YUV422, out);
        break;
    case OP_LEFT_90_2:
        rotate_left_90(f.yuyv.data(), res, PIXEL_FORMAT_YUV422, out);
        break;
    case OP_RIGHT_90_2:
        rotate_right_90(f.yuyv.data(), res, PIXEL_FORMAT_YUV422, out);
        break;
    default:
        break;
    }
}

void BM_ours(benchmark::State& state, int op, int level)
{
    use_level(level);
    for (auto _ : state) {
        run_ours(op);
        benchmark::DoNotOptimize(frames().out.data());
        benchmark::ClobberMemory();
    }
    use_level(-1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ops[op].out_bytes));
}

// ---- OpenCV, written as a user would, with its buffers made before the loop

struct cv_state_t {
    cv::Mat y14, grey, grey3, rgb, yuyv, lut, out;
};

cv_state_t& cv_state(void)
{
    static cv_state_t c = [] {
        frames_t& f = frames();
        cv_state_t n;
        n.y14 = cv::Mat(height, width, CV_16UC1, f.y14.data());
        n.rgb = cv::Mat(height, width, CV_8UC3, f.rgb.data());
        n.yuyv = cv::Mat(height, width, CV_8UC2, f.yuyv.data());
        n.lut = cv::Mat(1, 256, CV_8UC3, f.palette.data());
        n.grey.create(height, width, CV_8UC1);
        n.grey3.create(height, width, CV_8UC3);
        n.out.create(width, width, CV_8UC3); // room for every result
        return n;
    }();
    return c;
}

// The stretch as a user writes it: the frame's range, then a scaled conversion to 8 bits.
void cv_stretch(cv_state_t& c)
{
    double low = 0, high = 0;
    cv::minMaxLoc(c.y14, &low, &high);
    double scale = high > low ? 255.0 / (high - low) : 0.0;
    c.y14.convertTo(c.grey, CV_8U, scale, -low * scale);
}

void run_opencv(int op)
{
    cv_state_t& c = cv_state();
    switch (op) {
    case OP_MAP_RGB:
    case OP_MAP_YUV422:
        // no YUYV palette in OpenCV: the closest is the same 3-channel lookup
        cv_stretch(c);
        cv::cvtColor(c.grey, c.grey3, cv::COLOR_GRAY2RGB);
        cv::LUT(c.grey3, c.lut, c.out);
        break;
    case OP_Y14_TO_RGB:
        cv_stretch(c);
        cv::cvtColor(c.grey, c.out, cv::COLOR_GRAY2RGB);
        break;
    case OP_RGB_TO_BGR:
        cv::cvtColor(c.rgb, c.out, cv::COLOR_RGB2BGR);
        break;
    case OP_YUV422_TO_RGB:
        cv::cvtColor(c.yuyv, c.out, cv::COLOR_YUV2RGB_YUYV);
        break;
    case OP_MIRROR3:
        cv::flip(c.rgb, c.out, 1);
        break;
    case OP_FLIP3:
        cv::flip(c.rgb, c.out, 0);
        break;
    case OP_ROTATE_180_3:
        cv::flip(c.rgb, c.out, -1);
        break;
    case OP_LEFT_90_3:
        cv::rotate(c.rgb, c.out, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    case OP_RIGHT_90_3:
        cv::rotate(c.rgb, c.out, cv::ROTATE_90_CLOCKWISE);
        break;
    case OP_MIRROR2:
        cv::flip(c.yuyv, c.out, 1);
        break;
    case OP_FLIP2:
        cv::flip(c.yuyv, c.out, 0);
        break;
    case OP_ROTATE_180_2:
        cv::flip(c.yuyv, c.out, -1);
        break;
    case OP_LEFT_90_2:
        cv::rotate(c.yuyv, c.out, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    case OP_RIGHT_90_2:
        cv::rotate(c.yuyv, c.out, cv::ROTATE_90_CLOCKWISE);
        break;
    default:
        break;
    }
}

void BM_opencv(benchmark::State& state, int op)
{
    for (auto _ : state) {
        run_opencv(op);
        benchmark::DoNotOptimize(cv_state().out.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ops[op].out_bytes));
}

void BM_memcpy(benchmark::State& state, size_t bytes)
{
    frames_t& f = frames();
    for (auto _ : state) {
        std::memcpy(f.out.data(), f.rgb.data(), bytes);
        benchmark::DoNotOptimize(f.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The fastest of the repetitions: on a shared machine other work only ever adds time.
double fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

std::string ours_name(int op, int level)
{
    return level < 0 ? std::string("ours/") + ops[op].name
                     : std::string("ours@") + level_name(level) + "/" + ops[op].name;
}

void register_all(void)
{
    int best = best_level();
    for (int op = 0; op < OP_COUNT; op++) {
        benchmark::RegisterBenchmark(ours_name(op, -1).c_str(), BM_ours, op, -1)
            ->ComputeStatistics("min", fastest);
        benchmark::RegisterBenchmark((std::string("opencv/") + ops[op].name).c_str(), BM_opencv, op)
            ->ComputeStatistics("min", fastest);
    }
    for (size_t bytes : {static_cast<size_t>(pixels * 2), static_cast<size_t>(pixels * 3)}) {
        benchmark::RegisterBenchmark(("memcpy/" + std::to_string(bytes)).c_str(), BM_memcpy, bytes)
            ->ComputeStatistics("min", fastest);
    }
    for (int level = 0; level < best; level++) {
        for (int op = 0; op < OP_COUNT; op++) {
            benchmark::RegisterBenchmark(ours_name(op, level).c_str(), BM_ours, op, level)
                ->ComputeStatistics("min", fastest);
        }
    }
}

// Keeps each run's time per call in microseconds by its name, for the closing table: the
// fastest of the repetitions when the run is repeated (--benchmark_repetitions), the figure a
// busy machine disturbs least; every column is taken the same way.
class table_reporter_t : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> us;
    std::map<std::string, bool> from_min;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            std::string name = run.run_name.str();
            double t =
                run.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                us[name] = t;
                from_min[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !from_min[name]) {
                us[name] = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double time_of(const table_reporter_t& r, const std::string& name)
{
    auto it = r.us.find(name);
    return it == r.us.end() ? 0.0 : it->second;
}

void print_table(const table_reporter_t& r)
{
    int best = best_level();
    std::printf("\nimage functions on 256 x 192, level %s; times in us per call\n",
                level_name(best).c_str());
    std::printf("%-32s %9s %9s %9s %10s %12s  %s\n", "function", "ours", "opencv", "memcpy",
                "opencv/us", "us/memcpy", "targets");
    for (int op = 0; op < OP_COUNT; op++) {
        double ours = time_of(r, ours_name(op, -1));
        double cv = time_of(r, std::string("opencv/") + ops[op].name);
        double copy = time_of(r, "memcpy/" + std::to_string(ops[op].out_bytes));
        if (ours <= 0.0) {
            continue; // filtered out of this run
        }
        double speedup = cv > 0.0 ? cv / ours : 0.0;
        double to_copy = copy > 0.0 ? ours / copy : 0.0;
        bool cv_ok = cv <= 0.0 || speedup >= 2.0;
        bool copy_ok = ops[op].memcpy_max <= 0.0 || copy <= 0.0 || to_copy <= ops[op].memcpy_max;
        char copy_target[16] = "-";
        if (ops[op].memcpy_max > 0.0) {
            std::snprintf(copy_target, sizeof copy_target, "<= %.0fx", ops[op].memcpy_max);
        }
        std::printf("%-32s %9.2f %9.2f %9.2f %9.1fx %11.1fx  >= 2x, %s: %s\n", ops[op].name, ours,
                    cv, copy, speedup, to_copy, copy_target, cv_ok && copy_ok ? "met" : "MISSED");
    }
    for (int level = 0; level < best; level++) {
        std::printf("\nat level %s:\n", level_name(level).c_str());
        for (int op = 0; op < OP_COUNT; op++) {
            double t = time_of(r, ours_name(op, level));
            double cv = time_of(r, std::string("opencv/") + ops[op].name);
            if (t > 0.0) {
                std::printf("%-32s %9.2f us  (opencv/us %.1fx)\n", ops[op].name, t,
                            cv > 0.0 ? cv / t : 0.0);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    table_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_table(reporter);
    benchmark::Shutdown();
    return 0;
}
