// quillet publish under load: 1 and 4 simulated cameras (25 frames a second each) publishing 25
// measurements a second each to a Mosquitto broker of the bench's own, with a region each. For
// each, the messages a second the broker delivers to a subscriber and the processor time of the
// publishing process per camera (all its threads: the library's capture and the publisher's),
// as a share of one core, over SECONDS once every camera is publishing. The same at 1
// measurement a second shows what the capture alone costs: the difference is publishing's.
//
//   publish_bench [--benchmark_...]    QUILLET_BENCH_SECONDS sets SECONDS (default 8)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/process_cpu.h"

#include "broker_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

void run_publish(benchmark::State& state, int cameras, int rate)
{
    const char* env = std::getenv("QUILLET_BENCH_SECONDS");
    const double seconds = env != nullptr && std::atof(env) > 0 ? std::atof(env) : 8.0;
    std::string dir = publish_test_dir("bench");
    broker_t broker;
    if (!broker.start_fresh(dir)) {
        state.SkipWithError("no broker (is Debian's mosquitto installed?)");
        return;
    }
    for (auto _ : state) {
        subscriber_t sub;
        if (!sub.start(broker.port, "bench/#")) {
            state.SkipWithError("the subscriber did not connect");
            return;
        }
        std::vector<std::string> argv = {QUILLET_CLI,       "publish",       "--broker",
                                         "mqtt://localhost:" + std::to_string(broker.port),
                                         "--topic",         "bench",         "--rate",
                                         std::to_string(rate), "--region",
                                         "kettle:box:195,115,215,137:above=50"};
        std::string devices;
        for (int i = 0; i < cameras; ++i) {
            argv.push_back("--camera");
            argv.push_back("sim:" + std::to_string(i));
            devices += (i > 0 ? "," : "") + std::string("0bda:3901");
        }
        child_t publisher;
        if (!publisher.start(argv, dir, {{"QUILLET_SIM_DEVICES", devices}})) {
            state.SkipWithError("quillet publish did not start");
            return;
        }
        // steady state: every camera has published a few measurements
        bool ready = sub.wait_for(
            [&](const std::vector<message_t>& list) {
                for (int i = 0; i < cameras; ++i) {
                    std::string topic = "bench/sim-" + std::to_string(i) + "/measurement";
                    if (messages_on(list, topic).size() < 2) {
                        return false;
                    }
                }
                return true;
            },
            60000);
        if (!ready) {
            state.SkipWithError(("no measurements: " + publisher.err()).c_str());
            return;
        }
        size_t messages0 = sub.taken().size();
        double cpu0 = process_cpu_seconds(publisher.pid);
        auto t0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        size_t messages1 = sub.taken().size();
        double cpu1 = process_cpu_seconds(publisher.pid);
        double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        publisher.signal(SIGTERM);
        publisher.wait(30000);
        state.SetIterationTime(wall);
        state.counters["messages_per_s"] = static_cast<double>(messages1 - messages0) / wall;
        state.counters["cpu_share_per_camera"] = (cpu1 - cpu0) / wall / cameras;
        state.counters["cpu_share_total"] = (cpu1 - cpu0) / wall;
    }
}

void BM_Publish1Camera25PerSecond(benchmark::State& state)
{
    run_publish(state, 1, 25);
}
void BM_Publish4Cameras25PerSecond(benchmark::State& state)
{
    run_publish(state, 4, 25);
}
void BM_Publish1Camera1PerSecond(benchmark::State& state)
{
    run_publish(state, 1, 1);
}
void BM_Publish4Cameras1PerSecond(benchmark::State& state)
{
    run_publish(state, 4, 1);
}

} // namespace

BENCHMARK(BM_Publish1Camera25PerSecond)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Publish4Cameras25PerSecond)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Publish1Camera1PerSecond)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Publish4Cameras1PerSecond)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
