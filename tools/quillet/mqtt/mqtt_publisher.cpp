#include "mqtt/mqtt_publisher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "cli/measure_options.h"
#include "mqtt/mqtt_link.h"
#include "output/frame.h"
#include "output/json.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long a clean end waits for the broker to take the offline status.
constexpr int final_wait_ms = 2000;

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
    int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch())
            .count();
    return unix_ms_now() - (now_ns - timestamp_ns) / 1000000;
}

} // namespace

// One camera of the publisher.
struct published_camera_t {
    mqtt_camera_t given;
    std::string prefix; // PREFIX/ID
    std::string node;   // the Home Assistant device id
    uint64_t step = 25; // frames between two measurements
    const host_library_t* calls = nullptr;
    const mqtt_options_t* options = nullptr;
    std::string version;
    mqtt_link_t* link = nullptr; // made by mqtt_publisher_add, closed by the camera's end

    // The settings and regions in force (given.measurement, given.regions); written by the
    // network thread on a set command, read by the camera's thread and for the status.
    std::mutex settings_lock;

    // The camera's thread alone: the state of each region after the last frame, the last
    // sequence and when the next frame is due.
    std::map<std::string, int> alarms;
    uint64_t last = 0;
    clock_type::time_point next_frame_at = clock_type::now();
};

struct mqtt_publisher_t {
    mqtt_options_t options;
    std::string password;
    const host_library_t* calls = nullptr;
    std::string who;
    std::string host;
    std::string prefix;
    std::vector<std::unique_ptr<published_camera_t>> cameras;
};

namespace {

std::string status_of(published_camera_t* c, uint64_t alarms_dropped)
{
    std::lock_guard<std::mutex> hold(c->settings_lock);
    return status_online_json(c->given.camera, c->given.id, c->given.modes, c->given.measurement,
                              c->given.regions, c->version, alarms_dropped);
}

void publish_discovery(published_camera_t* c, mqtt_link_t* link,
                       const std::vector<quillet_region_t>& old_regions)
{
    if (!c->options->home_assistant) {
        return;
    }
    std::vector<quillet_region_t> regions;
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        regions = c->given.regions;
    }
    std::vector<discovery_message_t> now =
        home_assistant_discovery(c->prefix, c->node, c->given.id, c->version, regions);
    for (const auto& gone :
         home_assistant_discovery(c->prefix, c->node, c->given.id, c->version, old_regions)) {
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

// The settings in force from now on: the copy the status shows, the alarms of regions that are
// gone forgotten, the status and the discovery configs published again.
void take_settings(published_camera_t* c, mqtt_link_t* link, const quillet_measurement_t& m,
                   const std::vector<quillet_region_t>& regions)
{
    std::vector<quillet_region_t> old_regions;
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        old_regions = c->given.regions;
        c->given.measurement = m;
        c->given.regions = regions;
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
    mqtt_link_publish(link, c->prefix + "/status", status_of(c, mqtt_link_alarms_dropped(link)), 1,
                      true);
    publish_discovery(c, link, old_regions);
}

// A set command: applied whole from the next frame, or refused with its reason and nothing
// changed. Runs on the network thread; returns the answer.
std::string on_set_command(published_camera_t* c, mqtt_link_t* link, const std::string& payload)
{
    if (c->given.apply) {
        bool accepted = false;
        return c->given.apply(payload, &accepted);
    }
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
        m = c->given.measurement;
        regions = c->given.regions;
    }
    old_regions = regions;
    if (apply_settings_json(command, &m, &regions, &error) != 0) {
        return set_result_json(id, false, error);
    }
    quillet_camera_t* handle = c->given.handle;
    int rc = c->calls->camera_set_regions(handle, regions.data(), static_cast<int>(regions.size()));
    if (rc != QUILLET_OK) {
        return set_result_json(
            id, false, std::string("the camera refused the regions: ") + c->calls->error_text(rc));
    }
    rc = c->calls->camera_set_measurement(handle, &m);
    if (rc != QUILLET_OK) {
        c->calls->camera_set_regions(handle, old_regions.data(),
                                     static_cast<int>(old_regions.size()));
        return set_result_json(
            id, false, std::string("the camera refused the settings: ") + c->calls->error_text(rc));
    }
    take_settings(c, link, m, regions);
    return set_result_json(id, true, "");
}

} // namespace

void mqtt_publisher_library_init(void)
{
    mqtt_library_init();
}

void mqtt_publisher_library_cleanup(void)
{
    mqtt_library_cleanup();
}

mqtt_publisher_t* mqtt_publisher_new(const mqtt_options_t& options, const std::string& password,
                                     const host_library_t* calls, const std::string& who)
{
    auto* p = new mqtt_publisher_t;
    p->options = options;
    p->password = password;
    p->calls = calls;
    p->who = who;
    p->host = host_name();
    p->prefix = options.topic.empty() ? "quillet/" + publish_clean_id(p->host) : options.topic;
    return p;
}

std::string mqtt_publisher_prefix(const mqtt_publisher_t* publisher)
{
    return publisher->prefix;
}

int mqtt_publisher_add(mqtt_publisher_t* p, const mqtt_camera_t& camera)
{
    auto owned = std::make_unique<published_camera_t>();
    published_camera_t* c = owned.get();
    c->given = camera;
    c->calls = p->calls;
    c->options = &p->options;
    c->version = QUILLET_VERSION_TEXT;
    c->prefix = p->prefix + "/" + camera.id;
    c->node = publish_clean_id("quillet_" + p->host + "_" + camera.id);
    c->step = static_cast<uint64_t>(std::max(1.0, std::round(camera.fps / p->options.rate)));

    mqtt_settings_t s;
    s.host = p->options.host;
    s.port = p->options.port;
    s.tls = p->options.tls;
    s.tls_ca = p->options.tls_ca;
    s.username = p->options.username;
    s.password = p->password;
    s.version = p->options.mqtt_version;
    s.who = p->who;
    mqtt_hooks_t hooks;
    hooks.status = [c](uint64_t alarms_dropped) { return status_of(c, alarms_dropped); };
    hooks.message = [c](mqtt_link_t* link, const std::string&, const std::string& payload) {
        return on_set_command(c, link, payload);
    };
    c->link = mqtt_link_new(s, camera.id, c->prefix + "/status", status_offline_json(),
                            c->prefix + "/set", c->prefix + "/set/result", hooks);
    publish_discovery(c, c->link, {});
    p->cameras.push_back(std::move(owned));
    return static_cast<int>(p->cameras.size()) - 1;
}

void mqtt_publisher_connect(mqtt_publisher_t* p)
{
    for (auto& c : p->cameras) {
        std::string client_id;
        if (p->options.client_id.empty()) {
            client_id = publish_clean_id("quillet-" + p->host + "-" + c->given.id);
        } else {
            client_id = p->cameras.size() == 1 ? p->options.client_id
                                               : p->options.client_id + "-" + c->given.id;
        }
        mqtt_link_connect(c->link, client_id);
    }
}

void mqtt_publisher_frame(mqtt_publisher_t* p, int camera, const quillet_frame_t& frame)
{
    published_camera_t* c = p->cameras[static_cast<size_t>(camera)].get();
    mqtt_link_t* link = c->link;
    uint64_t sequence = frame.sequence;
    std::string time = publish_time_text(frame_unix_ms(frame.timestamp_ns));
    int count = std::min(frame.region_count, frame.region_capacity);
    std::vector<quillet_region_t> regions;
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        regions = c->given.regions;
    }
    std::map<std::string, int> seen;
    for (int i = 0; i < count; ++i) {
        const quillet_region_result_t& r = frame.regions[i];
        seen[r.name] = r.alarm;
        auto before = c->alarms.find(r.name);
        if (before != c->alarms.end() && before->second == r.alarm) {
            continue;
        }
        quillet_region_t definition{};
        definition = measure_region_defaults();
        for (const auto& d : regions) {
            if (std::string(d.name) == r.name) {
                definition = d;
            }
        }
        int previous = before != c->alarms.end() ? before->second : QUILLET_ALARM_NONE;
        mqtt_link_alarm(link, c->prefix + "/alarm/" + r.name,
                        alarm_message_json(r, definition, previous, time, sequence));
        // a service's log tells every change; a region's first state is no change
        if (before != c->alarms.end() || r.alarm != QUILLET_ALARM_NONE) {
            double value = r.alarm == QUILLET_ALARM_BELOW || (r.alarm == QUILLET_ALARM_NONE &&
                                                              previous == QUILLET_ALARM_BELOW)
                               ? r.min_c
                               : r.max_c;
            std::fprintf(stderr, "%s: %s: alarm %s %s (%.2f C) at frame %llu\n", p->who.c_str(),
                         c->given.id.c_str(), r.name, alarm_state_text(r.alarm), value,
                         static_cast<unsigned long long>(sequence));
        }
    }
    c->alarms = seen;
    // The rate's own thinning: a measurement each time the sequence passes a multiple of the
    // step, so that the published sequences step by it exactly.
    if (sequence / c->step > c->last / c->step) {
        publish_stats_t stats = publish_frame_stats(frame.celsius);
        mqtt_link_measurement(link, c->prefix + "/measurement", [&](uint64_t missed) {
            return measurement_message_json(sequence, time, stats, frame.regions, count, missed);
        });
    }
    if (p->options.frames_every > 0 && clock_type::now() >= c->next_frame_at) {
        c->next_frame_at =
            clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(p->options.frames_every));
        std::vector<uint8_t> png;
        if (frame_png_with_text(static_cast<const uint16_t*>(frame.temperature), sequence, time,
                                &png) == 0) {
            std::string bytes(png.begin(), png.end());
            mqtt_link_publish(link, c->prefix + "/frame", bytes, 0, false,
                              {{"sequence", std::to_string(sequence)}, {"time", time}});
        }
    }
    c->last = sequence;
}

void mqtt_publisher_settings(mqtt_publisher_t* p, int camera,
                             const quillet_measurement_t& measurement,
                             const std::vector<quillet_region_t>& regions)
{
    published_camera_t* c = p->cameras[static_cast<size_t>(camera)].get();
    if (c->link != nullptr) {
        take_settings(c, c->link, measurement, regions);
    }
}

bool mqtt_publisher_failed(mqtt_publisher_t* p, std::string* reason)
{
    for (auto& c : p->cameras) {
        std::string why;
        if (c->link != nullptr && mqtt_link_failed(c->link, &why)) {
            *reason = c->given.id + ": " + why;
            return true;
        }
    }
    return false;
}

void mqtt_publisher_end_camera(mqtt_publisher_t* p, int camera)
{
    published_camera_t* c = p->cameras[static_cast<size_t>(camera)].get();
    if (c->link != nullptr) {
        mqtt_link_close(c->link, c->prefix + "/status", status_offline_json(), final_wait_ms);
        c->link = nullptr;
    }
}

void mqtt_publisher_stop(mqtt_publisher_t* p)
{
    for (size_t i = 0; i < p->cameras.size(); ++i) {
        mqtt_publisher_end_camera(p, static_cast<int>(i));
    }
    delete p;
}
