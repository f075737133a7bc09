#include "publish/publish.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "cli/measure_options.h"
#include "host/cameras.h"
#include "host/host_library.h"
#include "output/frame.h"
#include "output/json.h"
#include "output/publish_payload.h"
#include "publish/publish_mqtt.h"
#include "publish/publish_options.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long one wait for a frame lasts at most: the longest a stop waits to be noticed.
constexpr int32_t wait_slice_ms = 200;
// How long a clean end waits for the broker to take the offline status.
constexpr int final_wait_ms = 2000;

// Set by the handler of SIGINT and SIGTERM; read by the main loop between two looks.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_publish_stop_signal(int signal_number)
{
    stop_signal = signal_number;
}

std::string host_name(void)
{
#if defined(_WIN32)
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr && name[0] != '\0' ? name : "localhost";
#else
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
#endif
}

int64_t unix_ms_now(void)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The wall-clock time of a frame fetched at monotonic timestamp_ns.
int64_t frame_unix_ms(int64_t timestamp_ns)
{
    int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         clock_type::now().time_since_epoch())
                         .count();
    return unix_ms_now() - (now_ns - timestamp_ns) / 1000000;
}

// One camera of the command.
struct camera_t {
    std::string camera; // as opened
    std::string id;
    std::string prefix; // PREFIX/ID
    std::string node;   // the Home Assistant device id
    quillet_camera_t* handle = nullptr;
    std::vector<publish_mode_t> modes;
    int fps = 25;
    uint64_t step = 25; // frames between two measurements
    const host_library_t* calls = nullptr;
    const publish_options_t* options = nullptr;
    std::string version;
    // Set once before the camera's thread starts; read by it and by the network thread.
    std::atomic<mqtt_link_t*> link{nullptr};
    std::thread thread;

    // The settings and regions in force; written by the network thread on a set command, read
    // by the camera's thread and for the status.
    std::mutex settings_lock;
    quillet_measurement_t measurement{};
    std::vector<quillet_region_t> regions;

    // 0 while capture runs; the end reason once it has ended (written by the camera's thread).
    std::atomic<int> ended{0};
    std::atomic<bool> stopping{false};
};

std::string status_of(camera_t* c, uint64_t alarms_dropped)
{
    std::lock_guard<std::mutex> hold(c->settings_lock);
    return status_online_json(c->camera, c->id, c->modes, c->measurement, c->regions, c->version,
                              alarms_dropped);
}

void publish_discovery(camera_t* c, mqtt_link_t* link,
                       const std::vector<quillet_region_t>& old_regions)
{
    if (!c->options->home_assistant) {
        return;
    }
    std::vector<quillet_region_t> regions;
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        regions = c->regions;
    }
    std::vector<discovery_message_t> now =
        home_assistant_discovery(c->prefix, c->node, c->id, c->version, regions);
    for (const auto& gone :
         home_assistant_discovery(c->prefix, c->node, c->id, c->version, old_regions)) {
        bool kept = false;
        for (const auto& m : now) {
            kept = kept || m.topic == gone.topic;
        }
        if (!kept) {
            mqtt_link_keep(link, gone.topic, std::string());
        }
    }
    for (const auto& m : now) {
        mqtt_link_keep(link, m.topic, m.payload);
    }
}

// A set command: applied whole from the next frame, or refused with its reason and nothing
// changed. Runs on the network thread; returns the answer.
std::string on_set_command(camera_t* c, mqtt_link_t* link, const std::string& payload)
{
    json_value_t command;
    std::string error;
    if (json_parse(payload, &command, &error) != 0) {
        return set_result_json("", false, "not JSON: " + error);
    }
    std::string id;
    if (const json_value_t* given = command.find("id")) {
        if (given->kind == JSON_STRING) {
            id = json_string(given->text);
        } else if (given->kind == JSON_NUMBER) {
            id = json_number(given->number, 6);
        } else {
            return set_result_json("", false, "id must be a string or a number");
        }
    }
    quillet_measurement_t m;
    std::vector<quillet_region_t> regions, old_regions;
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        m = c->measurement;
        regions = c->regions;
    }
    old_regions = regions;
    if (apply_settings_json(command, &m, &regions, &error) != 0) {
        return set_result_json(id, false, error);
    }
    int rc = c->calls->camera_set_regions(c->handle, regions.data(), static_cast<int>(regions.size()));
    if (rc != QUILLET_OK) {
        return set_result_json(id, false,
                               std::string("the camera refused the regions: ") +
                                   c->calls->error_text(rc));
    }
    rc = c->calls->camera_set_measurement(c->handle, &m);
    if (rc != QUILLET_OK) {
        c->calls->camera_set_regions(c->handle, old_regions.data(), static_cast<int>(old_regions.size()));
        return set_result_json(id, false,
                               std::string("the camera refused the settings: ") +
                                   c->calls->error_text(rc));
    }
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        c->measurement = m;
        c->regions = regions;
    }
    for (const auto& gone : old_regions) {
        bool kept = false;
        for (const auto& r : regions) {
            kept = kept || std::string(r.name) == gone.name;
        }
        if (!kept) {
            mqtt_link_forget_alarm(link, c->prefix + "/alarm/" + gone.name);
        }
    }
    mqtt_link_publish(link, c->prefix + "/status", status_of(c, mqtt_link_alarms_dropped(link)),
                      1, true);
    publish_discovery(c, link, old_regions);
    return set_result_json(id, true, "");
}

// The camera's thread: takes every frame, publishes every alarm change, a measurement every
// step frames and a frame every --frames-every seconds.
void camera_main(camera_t* c)
{
    mqtt_link_t* link = c->link.load();
    std::vector<uint8_t> picture(picture_bytes);
    std::vector<uint16_t> temperature(temperature_values);
    std::vector<float> celsius(temperature_values);
    std::vector<quillet_region_result_t> results(QUILLET_MAX_REGIONS);
    quillet_frame_t frame{};
    frame.size = sizeof frame;
    frame.bgr_image = picture.data();
    frame.temperature = temperature.data();
    frame.celsius = celsius.data();
    frame.regions = results.data();
    frame.region_capacity = QUILLET_MAX_REGIONS;
    std::map<std::string, int> alarms; // region -> state after the last frame
    uint64_t last = 0;
    bool frames_wanted = c->options->frames_every > 0;
    auto frames_every = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(c->options->frames_every));
    clock_type::time_point next_frame_at = clock_type::now();
    std::string measurement_topic = c->prefix + "/measurement";
    std::string frame_topic = c->prefix + "/frame";
    while (!c->stopping.load()) {
        for (auto& r : results) {
            r.size = sizeof r;
        }
        int rc = c->calls->camera_wait_frame(c->handle, &frame, last, wait_slice_ms);
        if (rc == QUILLET_E_TIMEOUT) {
            continue;
        }
        if (rc != QUILLET_OK) {
            quillet_status_t status{};
            status.size = sizeof status;
            c->calls->camera_status(c->handle, &status);
            c->ended.store(status.end_reason != 0 ? status.end_reason : QUILLET_END_FAILURES);
            return;
        }
        uint64_t sequence = frame.sequence;
        std::string time = publish_time_text(frame_unix_ms(frame.timestamp_ns));
        int count = std::min(frame.region_count, frame.region_capacity);
        std::vector<quillet_region_t> regions;
        {
            std::lock_guard<std::mutex> hold(c->settings_lock);
            regions = c->regions;
        }
        std::map<std::string, int> seen;
        for (int i = 0; i < count; ++i) {
            const quillet_region_result_t& r = results[static_cast<size_t>(i)];
            seen[r.name] = r.alarm;
            auto before = alarms.find(r.name);
            if (before != alarms.end() && before->second == r.alarm) {
                continue;
            }
            quillet_region_t definition{};
            definition = measure_region_defaults();
            for (const auto& d : regions) {
                if (std::string(d.name) == r.name) {
                    definition = d;
                }
            }
            int previous = before != alarms.end() ? before->second : QUILLET_ALARM_NONE;
            mqtt_link_alarm(link, c->prefix + "/alarm/" + r.name,
                            alarm_message_json(r, definition, previous, time, sequence));
            // a service's log tells every change; a region's first state is no change
            if (before != alarms.end() || r.alarm != QUILLET_ALARM_NONE) {
                double value = r.alarm == QUILLET_ALARM_BELOW ||
                                       (r.alarm == QUILLET_ALARM_NONE &&
                                        previous == QUILLET_ALARM_BELOW)
                                   ? r.min_c
                                   : r.max_c;
                std::fprintf(stderr, "quillet publish: %s: alarm %s %s (%.2f C) at frame %llu\n",
                             c->id.c_str(), r.name, alarm_state_text(r.alarm), value,
                             static_cast<unsigned long long>(sequence));
            }
        }
        alarms = seen;
        // The rate's own thinning: a measurement each time the sequence passes a multiple of
        // the step, so that the published sequences step by it exactly.
        if (sequence / c->step > last / c->step) {
            publish_stats_t stats = publish_frame_stats(celsius.data());
            mqtt_link_measurement(link, measurement_topic, [&](uint64_t missed) {
                return measurement_message_json(sequence, time, stats, results.data(), count,
                                                missed);
            });
        }
        if (frames_wanted && clock_type::now() >= next_frame_at) {
            next_frame_at = clock_type::now() + frames_every;
            std::vector<uint8_t> png;
            if (frame_png_with_text(temperature.data(), sequence, time, &png) == 0) {
                std::string bytes(png.begin(), png.end());
                mqtt_link_publish(link, frame_topic, bytes, 0, false,
                                  {{"sequence", std::to_string(sequence)}, {"time", time}});
            }
        }
        last = sequence;
    }
}

// The modes and frame rate of the camera that was opened, from the library's listing.
void read_modes(camera_t* c, const std::vector<quillet_device_t>& devices)
{
    const quillet_device_t* device = nullptr;
    for (const auto& d : devices) {
        if (c->camera == d.path || (device == nullptr && d.capture_opens != 0)) {
            device = &d;
        }
    }
    if (device == nullptr && !devices.empty()) {
        device = &devices[0];
    }
    if (device == nullptr) {
        return;
    }
    int fastest = 0;
    for (int m = 0; m < device->mode_count; ++m) {
        c->modes.push_back(publish_mode_t{device->modes[m].width, device->modes[m].height,
                                          device->modes[m].fps});
        fastest = std::max(fastest, device->modes[m].fps);
    }
    // capture streams the third mode (both halves at its rate) when the camera has it
    int streamed = device->mode_count > 2 ? device->modes[2].fps : fastest;
    if (streamed > 0) {
        c->fps = streamed;
    }
}

// Lists the devices of camera's backend; empty when listing fails.
std::vector<quillet_device_t> list_devices(const host_library_t& calls, const std::string& camera)
{
    std::vector<quillet_device_t> devices(64);
    devices[0].size = sizeof(quillet_device_t);
    int n = calls.list_devices(devices.data(), static_cast<int>(devices.size()), camera.c_str());
    devices.resize(n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), devices.size()));
    return devices;
}

// auto and auto:N named as the device they stand for, so that the id is the device's.
std::string resolve_auto(const std::string& camera, const std::vector<quillet_device_t>& devices)
{
    if (camera != "auto" && camera.rfind("auto:", 0) != 0) {
        return camera;
    }
    int wanted = camera == "auto" ? -1 : std::atoi(camera.c_str() + 5);
    int n = 0;
    for (const auto& d : devices) {
        if (d.vendor_id != capture_vid || d.product_id != capture_pid) {
            continue;
        }
        if ((wanted < 0 && d.open_in_process == 0) || n == wanted) {
            return d.path;
        }
        ++n;
    }
    return camera;
}

} // namespace

int run_publish(const cli_options_t& cli)
{
    publish_options_t options;
    std::string error;
    if (publish_options_from(cli, &options, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n(quillet publish --help tells the options)\n",
                     error.c_str());
        return 2;
    }
    mqtt_settings_t mqtt;
    mqtt.host = options.host;
    mqtt.port = options.port;
    mqtt.tls = options.tls;
    mqtt.tls_ca = options.tls_ca;
    mqtt.username = options.username;
    mqtt.version = options.mqtt_version;
    if (!options.password_file.empty() &&
        publish_read_password(options.password_file, &mqtt.password, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 2;
    }
    host_library_t library;
    if (host_library_load(options.library, &library, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n", error.c_str());
        return 1;
    }
    for (const auto& needed :
         {std::make_pair(library.open != nullptr, "quillet_open"),
          std::make_pair(library.camera_wait_frame != nullptr, "quillet_camera_wait_frame"),
          std::make_pair(library.camera_status != nullptr, "quillet_camera_status"),
          std::make_pair(library.close != nullptr, "quillet_close"),
          std::make_pair(library.camera_set_measurement != nullptr,
                         "quillet_camera_set_measurement"),
          std::make_pair(library.camera_set_regions != nullptr, "quillet_camera_set_regions"),
          std::make_pair(library.list_devices != nullptr, "quillet_list_devices")}) {
        if (!needed.first) {
            std::fprintf(stderr, "quillet: %s\n", host_library_missing(library, needed.second).c_str());
            return 1;
        }
    }
    const host_library_t& calls = library;
    std::string host = host_name();
    std::string prefix = options.topic.empty() ? "quillet/" + publish_clean_id(host)
                                               : options.topic;

    std::signal(SIGINT, on_publish_stop_signal);
    std::signal(SIGTERM, on_publish_stop_signal);
#if !defined(_WIN32)
    // a broker that goes away mid-write must be a failed write, not the end of the process
    std::signal(SIGPIPE, SIG_IGN);
#endif
    mqtt_library_init();

    std::vector<std::unique_ptr<camera_t>> cameras;
    int status_code = 0;
    // Opens every camera before anything is published: a camera that is not there is an error
    // of the command, found before any broker hears of it.
    for (size_t i = 0; i < options.cameras.size() && status_code == 0; ++i) {
        auto c = std::make_unique<camera_t>();
        c->calls = &calls;
        c->options = &options;
        c->version = QUILLET_VERSION_TEXT;
        std::vector<quillet_device_t> devices = list_devices(calls, options.cameras[i].camera);
        c->camera = resolve_auto(options.cameras[i].camera, devices);
        std::vector<std::string> paths;
        for (const auto& d : devices) {
            paths.push_back(d.path);
        }
        c->id = options.cameras[i].id;
        if (c->id.empty()) {
            c->id = publish_default_id(c->camera, "/sys", paths);
        }
        if (c->id.empty()) {
            c->id = "camera-" + std::to_string(i);
        }
        for (const auto& other : cameras) {
            if (other->id == c->id) {
                std::fprintf(stderr, "quillet: two cameras with the id %s: give one --camera "
                                     "%s=ID\n",
                             c->id.c_str(), c->camera.c_str());
                status_code = 2;
            }
        }
        if (status_code != 0) {
            break;
        }
        c->prefix = prefix + "/" + c->id;
        c->node = publish_clean_id("quillet_" + host + "_" + c->id);
        read_modes(c.get(), devices);
        if (options.rate > c->fps) {
            std::fprintf(stderr,
                         "quillet: --rate %g is above the camera's %d frames a second (%s)\n",
                         options.rate, c->fps, c->camera.c_str());
            status_code = 2;
            break;
        }
        c->step = static_cast<uint64_t>(std::max(1.0, std::round(c->fps / options.rate)));
        quillet_options_t open_options{};
        open_options.size = sizeof open_options;
        open_options.camera = c->camera.c_str();
        int rc = calls.open(&open_options, &c->handle);
        if (rc != QUILLET_OK) {
            std::fprintf(stderr, "quillet: the camera %s did not start: %s\n", c->camera.c_str(),
                         calls.error_text(rc));
            status_code = 1;
            break;
        }
        c->measurement = options.measurement;
        c->regions = options.regions;
        rc = calls.camera_set_measurement(c->handle, &c->measurement);
        if (rc == QUILLET_OK && !c->regions.empty()) {
            rc = calls.camera_set_regions(c->handle, c->regions.data(),
                                   static_cast<int>(c->regions.size()));
        }
        cameras.push_back(std::move(c));
        if (rc != QUILLET_OK) {
            std::fprintf(stderr, "quillet: the camera refused the measurement settings or "
                                 "regions: %s\n",
                         calls.error_text(rc));
            status_code = 2;
        }
    }

    // Ends one camera once its thread has left (or been told to): its offline status, then
    // its camera closed. Once for each.
    bool camera_failed = false;
    auto finish = [&](camera_t* c) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
        int ended = c->ended.load();
        if (ended != 0 && ended != QUILLET_END_SOURCE_ENDED && c->handle != nullptr) {
            std::fprintf(stderr, "quillet: the camera %s ended: %s\n", c->camera.c_str(),
                         ended == QUILLET_END_FAILURES   ? "three fetches in a row failed"
                         : ended == QUILLET_END_BUDGET   ? "its frame budget was spent"
                         : ended == QUILLET_END_STOPPED  ? "it was stopped"
                                                         : "it did not start");
            camera_failed = true;
        }
        if (mqtt_link_t* link = c->link.exchange(nullptr)) {
            mqtt_link_close(link, c->prefix + "/status", status_offline_json(), final_wait_ms);
        }
        if (c->handle != nullptr) {
            calls.close(c->handle);
            c->handle = nullptr;
        }
    };
    if (status_code == 0) {
        for (auto& owned : cameras) {
            camera_t* c = owned.get();
            mqtt_settings_t s = mqtt;
            if (options.client_id.empty()) {
                s.client_id = publish_clean_id("quillet-" + host + "-" + c->id);
            } else {
                s.client_id = options.cameras.size() == 1 ? options.client_id
                                                          : options.client_id + "-" + c->id;
            }
            mqtt_hooks_t hooks;
            hooks.status = [c](uint64_t alarms_dropped) { return status_of(c, alarms_dropped); };
            hooks.message = [c](mqtt_link_t* link, const std::string&,
                                const std::string& payload) {
                return on_set_command(c, link, payload);
            };
            c->link = mqtt_link_start(s, c->id, c->prefix + "/status", status_offline_json(),
                                      c->prefix + "/set", c->prefix + "/set/result", hooks);
            publish_discovery(c, c->link, {});
            c->thread = std::thread(camera_main, c);
        }
        auto started = clock_type::now();
        while (stop_signal == 0) {
            if (options.seconds > 0 &&
                std::chrono::duration<double>(clock_type::now() - started).count() >=
                    options.seconds) {
                break;
            }
            bool all_ended = true;
            for (auto& c : cameras) {
                std::string reason;
                mqtt_link_t* link = c->link.load();
                if (link != nullptr && mqtt_link_failed(link, &reason)) {
                    std::fprintf(stderr, "quillet: %s: %s\n", c->id.c_str(), reason.c_str());
                    status_code = 2;
                }
                // a camera that has ended goes offline now, while the others go on
                if (c->ended.load() != 0) {
                    finish(c.get());
                } else {
                    all_ended = false;
                }
            }
            if (status_code != 0 || all_ended) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The end: every camera's thread leaves, its last status goes out, its camera closes.
    for (auto& c : cameras) {
        c->stopping.store(true);
    }
    for (auto& c : cameras) {
        finish(c.get());
    }
    mqtt_library_cleanup();
    if (stop_signal != 0) {
        std::fprintf(stderr, "quillet: publish stopped by %s\n",
                     stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    }
    std::fflush(stderr);
    return status_code != 0 ? status_code : camera_failed ? 1 : 0;
}
