// Whole captures on the simulated camera, each in a child process (capture runs once a
// process): frames per second through the whole pipeline unpaced, and the processor time a
// paced capture uses.
#include <chrono>
#include <cstdio>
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

#include "capture/capture.h"
#include "quillet.h"

namespace {

// Starts a child that runs capture with this camera; stdout and stdin go to /dev/null. The
// child checks every poll_ms whether capture has finished, and writes to report_fd (when not
// -1) how many seconds passed from Init to the end of capture, as a double.
pid_t start_capture_child(const char* camera, int poll_ms, int report_fd)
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
        Init();
        while (capture_state() != CAPTURE_FINISHED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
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

// 2500 frames unpaced: the time from Init to the end of capture (the child's start-up, which
// loads the libraries, is left out), and the processor time of the whole child per frame.
void BM_WholeCaptureUnpaced(benchmark::State& state)
{
    const double frames = 2500;
    for (auto _ : state) {
        int report[2];
        if (pipe(report) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        pid_t pid = start_capture_child("sim-fast", 1, report[1]);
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
    }
}
BENCHMARK(BM_WholeCaptureUnpaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Processor seconds a child's threads have used so far (those still running), from their
// scheduler statistics in nanoseconds.
double proc_cpu_seconds(pid_t pid)
{
    char path[512];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* tasks = opendir(path);
    if (tasks == nullptr) {
        return -1;
    }
    double total = 0;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') {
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
// start-up, loading OpenCV and the libraries, is left out): the share of one core it uses.
// The child's own waiting loop wakes every 200 ms and is part of the figure.
void BM_PacedCaptureCpuShare(benchmark::State& state)
{
    for (auto _ : state) {
        pid_t pid = start_capture_child("sim", 200, -1);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double before = proc_cpu_seconds(pid);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double after = proc_cpu_seconds(pid);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (before < 0 || after < 0) {
            state.SkipWithError("cannot read the child's processor time");
        }
        state.counters["cpu_percent_of_core"] = (after - before) / 10.0 * 100.0;
        state.counters["cpu_us_per_frame"] = (after - before) * 1e6 / 250.0;
    }
}
BENCHMARK(BM_PacedCaptureCpuShare)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
