// Whole captures on the simulated camera, each in a child process (capture runs once a
// process): frames per second through the whole pipeline unpaced, beside the same pipeline
// built from the OpenCV calls a user would write (the same camera, frame budget and four-
// semaphore handshake), with the ratio of the two; and the processor time a paced capture's
// threads use.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "capture/capture.h"
#include "pipeline/palettes.h"
#include "platform/semaphore.h"
#include "quillet.h"
#include "sdk/iruvc.h"

namespace {

// The yardstick: capture's pipeline built from OpenCV calls. The acquisition thread fetches
// 100 x fps frames of the third stream mode and cuts them into their halves under a lock; a
// display thread stretches the picture (minMaxLoc, convertTo), colours it through the same
// palette (cvtColor, LUT), mirrors and flips it (flip) and draws the frame rate twice
// (putText); a temperature thread measures the same rectangle every 25 frames (minMaxLoc,
// mean). The four semaphores pace them as capture's do. Returns 0 when every frame came.
int run_opencv_pipeline(void)
{
    dev_cfg_t devs[IRUVC_MAX_DEVICES] = {};
    camera_stream_info_t modes[IRUVC_MAX_STREAM_MODES] = {};
    if (uvc_camera_init() < 0 || uvc_camera_list(devs) < 1 ||
        uvc_camera_info_get(devs[0], modes) < 3 || uvc_camera_open(devs[0]) < 0) {
        return -1;
    }
    camera_param_t param = {};
    param.dev_cfg = devs[0];
    param.stream_tag = modes[2].stream_tag;
    param.width = modes[2].width;
    param.height = modes[2].height;
    param.fps = modes[2].fps[0];
    param.frame_size = param.width * param.height * 2;
    param.timeout_ms = 1000;
    if (uvc_camera_stream_start(param, nullptr) < 0) {
        return -1;
    }
    const int width = static_cast<int>(param.width);
    const int half = static_cast<int>(param.height / 2);
    std::vector<uint16_t> raw(param.frame_size / 2);
    std::vector<uint16_t> picture(static_cast<size_t>(width) * half);
    std::vector<uint16_t> temperature(static_cast<size_t>(width) * half);
    std::mutex cut;
    std::atomic<bool> streaming{true};
    platform_sem_t image_ready = platform_sem_create(0, 1);
    platform_sem_t temp_ready = platform_sem_create(0, 1);
    platform_sem_t image_done = platform_sem_create(1, 1);
    platform_sem_t temp_done = platform_sem_create(1, 1);
    cv::Mat lut(1, 256, CV_8UC3);
    for (int i = 0; i < 256; i++) {
        lut.at<cv::Vec3b>(0, i) = cv::Vec3b(pseudocolor_rgb_palette[3 * i + 2],
                                            pseudocolor_rgb_palette[3 * i + 1],
                                            pseudocolor_rgb_palette[3 * i]);
    }
    std::thread display([&] {
        cv::Mat grey, grey3, coloured, shown;
        while (true) {
            platform_sem_wait(image_ready);
            if (!streaming.load()) {
                break;
            }
            {
                std::lock_guard<std::mutex> hold(cut);
                cv::Mat y14(half, width, CV_16UC1, picture.data());
                double low = 0, high = 0;
                cv::minMaxLoc(y14, &low, &high);
                double scale = high > low ? 255.0 / (high - low) : 0.0;
                y14.convertTo(grey, CV_8U, scale, -low * scale);
            }
            cv::cvtColor(grey, grey3, cv::COLOR_GRAY2BGR);
            cv::LUT(grey3, lut, coloured);
            cv::flip(coloured, shown, -1);
            cv::putText(shown, "25.0 fps", cv::Point(11, 11), cv::FONT_HERSHEY_PLAIN, 1.0,
                        cv::Scalar(0, 0, 0, 0), 1, cv::LINE_8);
            cv::putText(shown, "25.0 fps", cv::Point(10, 10), cv::FONT_HERSHEY_PLAIN, 1.0,
                        cv::Scalar(255, 255, 255, 255), 1, cv::LINE_8);
            platform_sem_release(image_done);
        }
    });
    std::thread temp([&] {
        int counter = 0;
        while (true) {
            platform_sem_wait(temp_ready);
            if (!streaming.load()) {
                break;
            }
            if (counter++ % 25 == 0) {
                std::lock_guard<std::mutex> hold(cut);
                cv::Mat rect = cv::Mat(half, width, CV_16UC1, temperature.data())(cv::Rect(50, 50, 20, 20));
                double low = 0, high = 0;
                cv::minMaxLoc(rect, &low, &high);
                benchmark::DoNotOptimize(cv::mean(rect)[0] + low + high);
            }
            platform_sem_release(temp_done);
        }
    });
    int failures = 0;
    const int budget = 100 * param.fps;
    for (int frame = 0; frame < budget; frame++) {
        platform_sem_wait(image_done);
        platform_sem_wait(temp_done);
        failures += uvc_frame_get(raw.data()) < 0 ? 1 : 0;
        {
            std::lock_guard<std::mutex> hold(cut);
            std::memcpy(picture.data(), raw.data(), picture.size() * 2);
            std::memcpy(temperature.data(), raw.data() + picture.size(), temperature.size() * 2);
        }
        platform_sem_release(image_ready);
        platform_sem_release(temp_ready);
    }
    streaming.store(false);
    platform_sem_release(image_ready);
    platform_sem_release(temp_ready);
    display.join();
    temp.join();
    uvc_camera_stream_close();
    uvc_camera_close();
    uvc_camera_release();
    return failures == 0 ? 0 : -1;
}

// Starts a child that runs capture with this camera (or, with opencv set, the OpenCV
// pipeline); stdout and stdin go to /dev/null. The child checks every poll_ms whether capture
// has finished, and writes to report_fd (when not -1) how many seconds passed from Init to
// the end of capture, as a double.
pid_t start_capture_child(const char* camera, int poll_ms, int report_fd, bool opencv = false)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        setenv("QUILLET_CAMERA", camera, 1);
        unsetenv("QUILLET_SIM_TRACE");
        unsetenv("QUILLET_SIM_FAULTS");
        unsetenv("QUILLET_SIM_MODES");
        unsetenv("QUILLET_SIM_DEVICES");
        if (chdir("/tmp") != 0) {
            _exit(3);
        }
        auto start = std::chrono::steady_clock::now();
        if (opencv) {
            if (run_opencv_pipeline() != 0) {
                _exit(5);
            }
        } else {
            Init();
            while (capture_state() != CAPTURE_FINISHED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
            }
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (report_fd >= 0 && write(report_fd, &seconds, sizeof seconds) != sizeof seconds) {
            _exit(4);
        }
        _exit(0);
    }
    return pid;
}

double child_cpu_seconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The frames a second of the last unpaced run of each pipeline, for the ratio.
double last_quillet_fps = 0;
double last_opencv_fps = 0;

// 2500 frames unpaced: the time from Init to the end of capture (the child's start-up, which
// loads the libraries, is left out), and the processor time of the whole child per frame.
void unpaced(benchmark::State& state, bool opencv)
{
    const double frames = 2500;
    std::vector<double> rates;
    for (auto _ : state) {
        int report[2];
        if (pipe(report) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        pid_t pid = start_capture_child("sim-fast", 1, report[1], opencv);
        close(report[1]);
        double seconds = 0;
        bool reported = read(report[0], &seconds, sizeof seconds) == sizeof seconds;
        close(report[0]);
        int status = 0;
        rusage usage = {};
        wait4(pid, &status, 0, &usage);
        if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("capture child failed");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["frames_per_s"] = frames / seconds;
        state.counters["cpu_us_per_frame"] = child_cpu_seconds(usage) * 1e6 / frames;
        rates.push_back(frames / seconds);
    }
    // the median of the runs
    std::sort(rates.begin(), rates.end());
    (opencv ? last_opencv_fps : last_quillet_fps) = rates.empty() ? 0 : rates[rates.size() / 2];
}

void BM_WholeCaptureUnpaced(benchmark::State& state)
{
    unpaced(state, false);
}
BENCHMARK(BM_WholeCaptureUnpaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenCVPipelineUnpaced(benchmark::State& state)
{
    unpaced(state, true);
    if (last_quillet_fps > 0 && last_opencv_fps > 0) {
        state.counters["quillet_over_opencv"] = last_quillet_fps / last_opencv_fps;
    }
}
BENCHMARK(BM_OpenCVPipelineUnpaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Processor seconds a child's threads have used so far (those still running), from their
// scheduler statistics in nanoseconds; the child's main thread (the host's, which polls for the
// end of capture) is left out when library_only is set.
double proc_cpu_seconds(pid_t pid, bool library_only)
{
    char path[512];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* tasks = opendir(path);
    if (tasks == nullptr) {
        return -1;
    }
    double total = 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.' || (library_only && std::atoi(task->d_name) == pid)) {
            continue;
        }
        std::snprintf(path, sizeof path, "/proc/%d/task/%s/schedstat", static_cast<int>(pid), task->d_name);
        FILE* f = std::fopen(path, "r");
        unsigned long long run_ns = 0;
        if (f != nullptr && std::fscanf(f, "%llu", &run_ns) == 1) {
            total += static_cast<double>(run_ns) / 1e9;
        }
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    closedir(tasks);
    return total;
}

// A capture paced at 25 frames a second, measured over 10 seconds once it has started (the
// start-up, loading OpenCV and the libraries, is left out): the share of one core it uses,
// the whole child (whose own waiting loop wakes every 200 ms) and the library's threads alone.
void BM_PacedCaptureCpuShare(benchmark::State& state)
{
    for (auto _ : state) {
        pid_t pid = start_capture_child("sim", 200, -1);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double before = proc_cpu_seconds(pid, false);
        double library_before = proc_cpu_seconds(pid, true);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double after = proc_cpu_seconds(pid, false);
        double library_after = proc_cpu_seconds(pid, true);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (before < 0 || after < 0) {
            state.SkipWithError("cannot read the child's processor time");
        }
        state.counters["cpu_percent_of_core"] = (after - before) / 10.0 * 100.0;
        state.counters["library_cpu_percent"] = (library_after - library_before) / 10.0 * 100.0;
        state.counters["cpu_us_per_frame"] = (after - before) * 1e6 / 250.0;
    }
}
BENCHMARK(BM_PacedCaptureCpuShare)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (last_quillet_fps > 0 && last_opencv_fps > 0) {
        std::printf("unpaced on sim-fast: quillet %.0f frames/s, OpenCV pipeline %.0f frames/s, "
                    "ratio %.2f (target at least 3)\n",
                    last_quillet_fps, last_opencv_fps, last_quillet_fps / last_opencv_fps);
    }
    return 0;
}
