// quillet serve --rtsp on a simulated camera (25 frames a second) watched by one viewer and then
// by two at once (ffmpeg decoding over TCP): the processor time of the serving process (all its
// threads: the library's capture, the page's, the encoder's and the RTSP server's) as a share of
// one core over SECONDS, for each, and their ratio. Viewers share one encoder, so a second one
// adds only its packets' sending: the ratio stays near 1 (at most 1.1).
//
//   rtsp_bench [--benchmark_...]    QUILLET_BENCH_SECONDS sets SECONDS (default 8)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/process_cpu.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Starts argv with its standard output into out_file (null: nowhere); its pid, or -1.
pid_t start(const std::vector<std::string>& argv, const char* out_file)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out_file != nullptr ? out_file : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -1;
}

void end(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// The RTSP address serve printed into file, waiting at most 30 s; "" none.
std::string rtsp_url(const std::string& file)
{
    const std::regex url("rtsp://[^ \n]+");
    auto deadline = clock_type::now() + std::chrono::seconds(30);
    while (clock_type::now() < deadline) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::smatch m;
        if (std::regex_search(text, m, url)) {
            return m.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// Serve's processor share of one core over seconds while viewers ffmpeg clients decode.
double serve_share(pid_t serve, const std::string& url, int viewers, double seconds)
{
    std::vector<pid_t> clients;
    for (int i = 0; i < viewers; ++i) {
        clients.push_back(start({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                 "-i", url, "-f", "null", "-"},
                                nullptr));
    }
    // let the viewers' sessions settle before the window opens
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double before = process_cpu_seconds(serve);
    auto opened = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double used = process_cpu_seconds(serve) - before;
    double wall = std::chrono::duration<double>(clock_type::now() - opened).count();
    for (pid_t c : clients) {
        end(c);
    }
    return used / wall;
}

void BM_RtspViewers(benchmark::State& state)
{
    const char* env = std::getenv("QUILLET_BENCH_SECONDS");
    const double seconds = env != nullptr && std::atof(env) > 0 ? std::atof(env) : 8.0;
    std::string out = "/tmp/quillet-rtsp-bench-" + std::to_string(getpid()) + ".txt";
    for (auto _ : state) {
        pid_t serve = start({QUILLET_CLI, "serve", "--camera", "sim", "--http", "127.0.0.1:0",
                             "--rtsp", "127.0.0.1:0"},
                            out.c_str());
        std::string url = rtsp_url(out);
        if (serve < 0 || url.empty()) {
            end(serve);
            state.SkipWithError("quillet serve gave no RTSP address");
            return;
        }
        double one = serve_share(serve, url, 1, seconds);
        double two = serve_share(serve, url, 2, seconds);
        end(serve);
        state.counters["one_viewer_core"] = one;
        state.counters["two_viewers_core"] = two;
        state.counters["two_over_one"] = one > 0 ? two / one : 0;
    }
    std::remove(out.c_str());
}
BENCHMARK(BM_RtspViewers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
