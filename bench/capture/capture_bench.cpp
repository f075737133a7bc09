// Whole captures on the simulated camera, each in a child process (capture runs once a
// process): frames per second through the whole pipeline unpaced, and the processor time a
// paced capture uses.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "capture/capture.h"
#include "quillet.h"

namespace {

// Starts a child that runs capture with this camera; stdout and stdin go to /dev/null.
pid_t start_capture_child(const char* camera)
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
        Init();
        while (capture_state() != CAPTURE_FINISHED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// 2500 frames unpaced: wall time and processor time of the whole run, start-up included.
void BM_WholeCaptureUnpaced(benchmark::State& state)
{
    const double frames = 2500;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        pid_t pid = start_capture_child("sim-fast");
        int status = 0;
        rusage usage = {};
        wait4(pid, &status, 0, &usage);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        state.counters["frames_per_s"] = frames / wall;
        state.counters["cpu_us_per_frame"] = child_cpu_seconds(usage) * 1e6 / frames;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("capture child failed");
        }
    }
}
BENCHMARK(BM_WholeCaptureUnpaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 10 seconds of a capture paced at 25 frames a second: the share of one core it uses.
void BM_PacedCaptureCpuShare(benchmark::State& state)
{
    for (auto _ : state) {
        pid_t pid = start_capture_child("sim");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        kill(pid, SIGKILL);
        int status = 0;
        rusage usage = {};
        wait4(pid, &status, 0, &usage);
        state.counters["cpu_percent_of_core"] = child_cpu_seconds(usage) / 10.0 * 100.0;
    }
}
BENCHMARK(BM_PacedCaptureCpuShare)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
