#include "mqtt/mqtt_publisher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "cli/measure_options.h"
#include "mqtt/mqtt_link.h"
#if defined(QUILLET_HAVE_SERVE)
#include "output/picture_jpeg.h"
#endif
#include "output/frame.h"
#include "output/json.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long a clean end waits for the broker to take the offline status.
constexpr int final_wait_ms = 2000;
// The largest set command read; a larger one is refused unread, so that no payload can hold the
// camera's settings thread for long.
constexpr size_t set_payload_limit = 64 * 1024;
// Set commands waiting for the settings thread; more are refused until it has caught up.
constexpr size_t set_commands_waiting = 16;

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

    // The settings and regions in force (given.measurement, given.regions), and whether the
    // device is lost and how often it came back; written by the settings thread on a set
    // command and by the camera's thread, read for the status and the frames.
    std::mutex settings_lock;
    bool device_lost = false;
    uint32_t reconnects = 0;
    std::mutex status_lock; // held while a status is made and handed over (publish_status)

    // Set commands, from the network thread (which only queues them) to the camera's settings
    // thread (which reads and applies them, and answers).
    std::mutex commands_lock;
    std::condition_variable commands_wake;
    std::deque<std::string> commands;
    bool commands_closed = false;
    std::thread settings_thread;

    // The camera's thread alone: the state of each region after the last frame, the last
    // sequence and when the next frame is due.
    std::map<std::string, int> alarms;
    uint64_t last = 0;
    clock_type::time_point next_frame_at = clock_type::now();
    clock_type::time_point next_picture_at = clock_type::now();
};

struct mqtt_publisher_t {
    mqtt_options_t options;
    std::string password;
    const host_library_t* calls = nullptr;
    std::string who;
    std::string host;
    std::string prefix;
    // Reserved for every camera at the start and never grown: the cameras' threads read their
    // own entries while the command adds the next camera.
    std::vector<std::unique_ptr<published_camera_t>> cameras;
};

namespace {

std::string status_of(published_camera_t* c, uint64_t alarms_dropped)
{
    std::lock_guard<std::mutex> hold(c->settings_lock);
    return status_camera_json(c->device_lost, c->given.camera, c->given.id, c->given.modes,
                              c->given.measurement, c->given.regions, c->version, alarms_dropped,
                              c->reconnects);
}

// Publishes the camera's status as it is now (retained). Made and handed over under one hold,
// so that of two threads' statuses the one made last is the one the broker keeps.
void publish_status(published_camera_t* c)
{
    std::lock_guard<std::mutex> hold(c->status_lock);
    mqtt_link_publish(c->link, c->prefix + "/status",
                      status_of(c, mqtt_link_alarms_dropped(c->link)), 1, true);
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
    const bool pictures = c->options->pictures_every > 0;
    std::vector<discovery_message_t> now =
        home_assistant_discovery(c->prefix, c->node, c->given.id, c->version, regions, pictures);
    for (const auto& gone : home_assistant_discovery(c->prefix, c->node, c->given.id, c->version,
                                                     old_regions, pictures)) {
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

// Sets the measurement and the regions on the camera: at one cut where the library can, else
// the regions and then the measurement (the old regions again when the measurement is refused).
// "" when set, else what the camera refused.
std::string apply_to_camera(const host_library_t* calls, quillet_camera_t* handle,
                            const quillet_measurement_t& m,
                            const std::vector<quillet_region_t>& regions,
                            const std::vector<quillet_region_t>& old_regions)
{
    if (calls->camera_set_settings != nullptr) {
        int rc = calls->camera_set_settings(handle, &m, regions.data(),
                                            static_cast<int>(regions.size()));
        return rc == QUILLET_OK
                   ? ""
                   : std::string("the camera refused the settings: ") + calls->error_text(rc);
    }
    int rc = calls->camera_set_regions(handle, regions.data(), static_cast<int>(regions.size()));
    if (rc != QUILLET_OK) {
        return std::string("the camera refused the regions: ") + calls->error_text(rc);
    }
    rc = calls->camera_set_measurement(handle, &m);
    if (rc != QUILLET_OK) {
        calls->camera_set_regions(handle, old_regions.data(), static_cast<int>(old_regions.size()));
        return std::string("the camera refused the settings: ") + calls->error_text(rc);
    }
    return "";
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
    publish_status(c);
    publish_discovery(c, link, old_regions);
}

// A set command: applied whole from the next frame, or refused with its reason and nothing
// changed. Runs on the camera's settings thread; returns the answer.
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
            id = given->text; // as it was sent: a rounded copy would name another command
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
    std::string refused = apply_to_camera(c->calls, c->given.handle, m, regions, old_regions);
    if (!refused.empty()) {
        return set_result_json(id, false, refused);
    }
    take_settings(c, link, m, regions);
    return set_result_json(id, true, "");
}

// The camera's settings thread: each set command in turn, its answer kept until the broker has
// it (also across a reconnect).
void settings_main(published_camera_t* c)
{
    std::unique_lock<std::mutex> hold(c->commands_lock);
    while (true) {
        c->commands_wake.wait(hold, [c] { return c->commands_closed || !c->commands.empty(); });
        if (c->commands_closed) {
            return;
        }
        std::string payload = std::move(c->commands.front());
        c->commands.pop_front();
        hold.unlock();
        std::string answer = on_set_command(c, c->link, payload);
        mqtt_link_answer(c->link, answer);
        hold.lock();
    }
}

// A message on the set topic, on the network thread: queued for the settings thread, or
// refused at once (too large to read, too many waiting) without being read.
std::string on_set_message(published_camera_t* c, const std::string& payload)
{
    if (payload.size() > set_payload_limit) {
        return set_result_json("", false,
                               "the command is " + std::to_string(payload.size()) +
                                   " bytes, more than the " +
                                   std::to_string(set_payload_limit / 1024) + " KB one may have");
    }
    std::lock_guard<std::mutex> hold(c->commands_lock);
    if (c->commands_closed) {
        return "";
    }
    if (c->commands.size() >= set_commands_waiting) {
        return set_result_json("", false,
                               "too many commands waiting (" +
                                   std::to_string(set_commands_waiting) + "): send it again later");
    }
    c->commands.push_back(payload);
    c->commands_wake.notify_one();
    return "";
}

// Ends the camera's settings thread: a command being applied is finished, those waiting are
// dropped.
void stop_settings_thread(published_camera_t* c)
{
    {
        std::lock_guard<std::mutex> hold(c->commands_lock);
        c->commands_closed = true;
        c->commands.clear();
    }
    c->commands_wake.notify_all();
    if (c->settings_thread.joinable()) {
        c->settings_thread.join();
    }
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
                                     const host_library_t* calls, const std::string& who,
                                     int camera_count)
{
    auto* p = new mqtt_publisher_t;
    // never grown past: a camera's thread reads its entry while the next camera is added
    p->cameras.reserve(static_cast<size_t>(std::max(camera_count, 0)));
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
    if (p->cameras.size() >= p->cameras.capacity()) {
        return -1;
    }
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
    s.announce = "publishing under " + c->prefix;
    mqtt_hooks_t hooks;
    hooks.status = [c](uint64_t alarms_dropped) { return status_of(c, alarms_dropped); };
    hooks.message = [c](mqtt_link_t*, const std::string&, const std::string& payload) {
        return on_set_message(c, payload);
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
        c->settings_thread = std::thread(settings_main, c.get());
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
            if (r.size >= sizeof r) {
                value = r.value_c;
            }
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
#if defined(QUILLET_HAVE_SERVE)
    if (p->options.pictures_every > 0 && clock_type::now() >= c->next_picture_at) {
        c->next_picture_at =
            clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(p->options.pictures_every));
        // the view's default palette over the frame's own range, upright as the sensor sees it
        std::vector<uint8_t> jpeg;
        if (picture_jpeg(frame.celsius, VIEW_LIBRARY_1, view_orientation_t{}, &jpeg) == 0) {
            std::string bytes(jpeg.begin(), jpeg.end());
            mqtt_link_publish(link, c->prefix + "/picture", bytes, 0, false,
                              {{"sequence", std::to_string(sequence)}, {"time", time}});
        }
    }
#endif
    c->last = sequence;
}

void mqtt_publisher_device(mqtt_publisher_t* p, int camera, bool connected, uint32_t reconnects,
                           double lost_s)
{
    published_camera_t* c = p->cameras[static_cast<size_t>(camera)].get();
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        if (c->device_lost == !connected && c->reconnects == reconnects) {
            return;
        }
        c->device_lost = !connected;
        c->reconnects = reconnects;
    }
    if (connected) {
        std::fprintf(stderr, "%s: %s: the camera is back after %.1f s (%u reconnect%s)\n",
                     p->who.c_str(), c->given.id.c_str(), lost_s, reconnects,
                     reconnects == 1 ? "" : "s");
    } else {
        std::fprintf(stderr, "%s: %s: the camera is lost; waiting for it to come back\n",
                     p->who.c_str(), c->given.id.c_str());
    }
    std::fflush(stderr);
    publish_status(c);
}

bool mqtt_publisher_delivered(mqtt_publisher_t* p, int camera)
{
    published_camera_t* c = p->cameras[static_cast<size_t>(camera)].get();
    return c->link == nullptr || mqtt_link_delivered(c->link);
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

namespace {

// Ends one camera's publishing with at most wait_ms for its offline status to be taken.
void end_camera(published_camera_t* c, int wait_ms)
{
    if (c->link == nullptr) {
        return;
    }
    stop_settings_thread(c);
    mqtt_link_close(c->link, c->prefix + "/status", status_offline_json(), std::max(wait_ms, 0));
    c->link = nullptr;
}

} // namespace

void mqtt_publisher_end_camera(mqtt_publisher_t* p, int camera)
{
    end_camera(p->cameras[static_cast<size_t>(camera)].get(), final_wait_ms);
}

void mqtt_publisher_stop(mqtt_publisher_t* p)
{
    // Every link told at once, and one wait shared by all: a stop takes as long with many
    // cameras as with one, whatever state the broker is in.
    for (auto& c : p->cameras) {
        if (c->link != nullptr) {
            mqtt_link_stop_soon(c->link);
        }
    }
    auto deadline = clock_type::now() + std::chrono::milliseconds(final_wait_ms);
    for (auto& c : p->cameras) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        end_camera(c.get(), static_cast<int>(left.count()));
    }
    delete p;
}
