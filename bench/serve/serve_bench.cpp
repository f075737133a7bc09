// quillet serve under load: one simulated camera (25 frames a second) watched by 1 and then by 16
// live WebSocket viewers (civetweb's own client, in this process), through the built program.
// Each frame is made once for every viewer, so the program's processor time (all its threads:
// the library's capture, the camera's thread, the viewers' senders) with 16 viewers stays within
// a small multiple of its time with one. Reported in one run: the processor time of each as a
// share of one core over SECONDS, their ratio, the frames each viewer got a second, and the
// median from a frame's cut to its bytes handed to a viewer's socket, as the server measured it.
//
//   serve_bench [--benchmark_...]    QUILLET_BENCH_SECONDS sets SECONDS (default 8)
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/process_cpu.h"
#include <civetweb.h>

#include "broker_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The port serve printed on its first line, waiting at most 20 s for it.
int served_port(const std::string& out_file)
{
    std::regex line("http://127\\.0\\.0\\.1:([0-9]+)/");
    for (int i = 0; i < 400; ++i) {
        std::smatch m;
        std::string text = read_file(out_file);
        if (std::regex_search(text, m, line)) {
            return std::atoi(m[1].str().c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

struct viewer_t {
    mg_connection* conn = nullptr;
    std::atomic<uint64_t> frames{0};
};

int on_data(mg_connection*, int flags, char*, size_t, void* data)
{
    if ((flags & 0x0F) == MG_WEBSOCKET_OPCODE_BINARY) {
        static_cast<viewer_t*>(data)->frames.fetch_add(1);
    }
    return 1;
}

// The server's own cut-to-socket median for the camera, from GET /api/cameras.
double latency_ms(int port)
{
    char error[256] = {};
    mg_connection* conn = mg_download("127.0.0.1", port, 0, error, sizeof error,
                                      "GET /api/cameras HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    if (conn == nullptr) {
        return -1;
    }
    std::string body;
    char buffer[4096];
    int n = 0;
    while ((n = mg_read(conn, buffer, sizeof buffer)) > 0) {
        body.append(buffer, static_cast<size_t>(n));
    }
    mg_close_connection(conn);
    std::smatch m;
    if (std::regex_search(body, m, std::regex("\"sent_ms_median\":([0-9.]+)"))) {
        return std::atof(m[1].str().c_str());
    }
    return -1;
}

// CPU share of the serve process and frames a viewer a second, with count viewers watching.
void watch(int port, pid_t pid, int count, double seconds, double* cpu, double* fps)
{
    std::vector<viewer_t> viewers(static_cast<size_t>(count));
    for (auto& v : viewers) {
        char error[256] = {};
        v.conn =
            mg_connect_websocket_client("127.0.0.1", port, 0, error, sizeof error,
                                        "/api/cameras/room/live", nullptr, on_data, nullptr, &v);
    }
    // a second to settle, then the measured span
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint64_t frames_before = 0;
    for (auto& v : viewers) {
        frames_before += v.frames.load();
    }
    double cpu_before = process_cpu_seconds(pid);
    auto started = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double wall = std::chrono::duration<double>(clock_type::now() - started).count();
    *cpu = (process_cpu_seconds(pid) - cpu_before) / wall;
    uint64_t frames_after = 0;
    for (auto& v : viewers) {
        frames_after += v.frames.load();
    }
    *fps = static_cast<double>(frames_after - frames_before) / wall / count;
    for (auto& v : viewers) {
        if (v.conn != nullptr) {
            mg_close_connection(v.conn);
        }
    }
}

void BM_ServeViewers(benchmark::State& state)
{
    const char* env = std::getenv("QUILLET_BENCH_SECONDS");
    const double seconds = env != nullptr && std::atof(env) > 0 ? std::atof(env) : 8.0;
    mg_init_library(0);
    std::string dir = publish_test_dir("serve-bench");
    for (auto _ : state) {
        child_t serve;
        // a place for each of the 16 beside the one still being given back by the phase before
        if (!serve.start({QUILLET_CLI, "serve", "--camera", "sim=room", "--http", "127.0.0.1:0",
                          "--viewers", "17"},
                         dir)) {
            state.SkipWithError("serve did not start");
            break;
        }
        int port = served_port(serve.out_file);
        if (port == 0) {
            state.SkipWithError(("serve gave no port: " + serve.err()).c_str());
            break;
        }
        double cpu_1 = 0, fps_1 = 0, cpu_16 = 0, fps_16 = 0;
        watch(port, serve.pid, 1, seconds, &cpu_1, &fps_1);
        watch(port, serve.pid, 16, seconds, &cpu_16, &fps_16);
        state.counters["cpu_1_viewer"] = cpu_1;
        state.counters["cpu_16_viewers"] = cpu_16;
        state.counters["cpu_ratio_16_to_1"] = cpu_1 > 0 ? cpu_16 / cpu_1 : 0;
        state.counters["fps_a_viewer_of_1"] = fps_1;
        state.counters["fps_a_viewer_of_16"] = fps_16;
        state.counters["cut_to_socket_ms_median"] = latency_ms(port);
        serve.signal(SIGTERM);
        serve.wait(20000);
    }
    mg_exit_library();
}
BENCHMARK(BM_ServeViewers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
