#include "serve/serve_camera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "cli/measure_options.h"
#include "host/live_camera.h"
#include "output/frame.h"
#include "output/json.h"
#include "output/picture_jpeg.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The longest a wait for a frame lasts: the longest a stop waits to be noticed.
constexpr int32_t wait_slice_ms = 200;
// A camera that waits for its device, without a frame for this long, is said to be reconnecting.
constexpr int64_t quiet_ns = 2000000000;
// Alarm changes kept for the page, the oldest dropped first.
constexpr size_t alarm_changes_kept = 1000;
// One trend point a second.
constexpr int64_t trend_step_ms = 1000;

int64_t now_ns(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_type::now().time_since_epoch())
        .count();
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
    return unix_ms_now() - (now_ns() - timestamp_ns) / 1000000;
}

std::string float_bytes(const std::vector<float>& values)
{
    std::string out(values.size() * 4, '\0');
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        std::memcpy(&bits, &values[i], 4);
        // little-endian whatever the host
        out[i * 4 + 0] = static_cast<char>(bits & 0xFF);
        out[i * 4 + 1] = static_cast<char>((bits >> 8) & 0xFF);
        out[i * 4 + 2] = static_cast<char>((bits >> 16) & 0xFF);
        out[i * 4 + 3] = static_cast<char>((bits >> 24) & 0xFF);
    }
    return out;
}

// Adds a trend point of one name; drops what is older than the history.
void add_trend_point(serve_camera_t* c, const std::string& name, serve_trend_point_t point)
{
    size_t i = 0;
    while (i < c->trend_names.size() && c->trend_names[i] != name) {
        ++i;
    }
    if (i == c->trend_names.size()) {
        c->trend_names.push_back(name);
        c->trends.emplace_back();
    }
    std::deque<serve_trend_point_t>& points = c->trends[i];
    points.push_back(point);
    int64_t oldest = point.unix_ms - static_cast<int64_t>(c->history_min * 60000.0);
    while (!points.empty() && points.front().unix_ms < oldest) {
        points.pop_front();
    }
}

// Notes what a frame changed in the history: alarm changes always, trend points once a second.
void note_history(serve_camera_t* c, const serve_pack_t& pack,
                  const std::vector<quillet_region_t>& regions, std::map<std::string, int>* alarms,
                  int64_t* last_trend_ms)
{
    std::map<std::string, int> seen;
    std::vector<json_tree_t> changes;
    for (const quillet_region_result_t& r : pack.results) {
        seen[r.name] = r.alarm;
        auto before = alarms->find(r.name);
        if (before != alarms->end() && before->second == r.alarm) {
            continue;
        }
        int previous = before != alarms->end() ? before->second : QUILLET_ALARM_NONE;
        if (before == alarms->end() && r.alarm == QUILLET_ALARM_NONE) {
            continue; // a region's first state is no change
        }
        quillet_region_t definition = measure_region_defaults();
        for (const auto& d : regions) {
            if (std::string(d.name) == r.name) {
                definition = d;
            }
        }
        // kept as a tree, read once here rather than at every request of the history
        changes.push_back(
            json_tree_parse(alarm_message_json(r, definition, previous, pack.time, pack.sequence)));
    }
    *alarms = seen;
    bool trend = c->history_min > 0 && pack.unix_ms - *last_trend_ms >= trend_step_ms;
    if (changes.empty() && !trend) {
        return;
    }
    json_tree_t states = json_tree_t::object();
    for (const auto& s : seen) {
        states[s.first] = alarm_state_text(s.second);
    }
    std::lock_guard<std::mutex> hold(c->history_lock);
    for (auto& change : changes) {
        c->alarm_changes.push_back(std::move(change));
        if (c->alarm_changes.size() > alarm_changes_kept) {
            c->alarm_changes.pop_front();
        }
    }
    c->alarm_states = std::move(states);
    if (trend) {
        *last_trend_ms = pack.unix_ms;
        add_trend_point(c, "",
                        {pack.unix_ms, static_cast<float>(pack.stats.max_c),
                         static_cast<float>(pack.stats.mean_c)});
        for (const quillet_region_result_t& r : pack.results) {
            add_trend_point(
                c, r.name,
                {pack.unix_ms, static_cast<float>(r.max_c), static_cast<float>(r.mean_c)});
        }
    }
}

// Reads the library's status of the device after a wait that timed out (where a loss shows) or
// on the first frame after a loss (frame_ns its time, 0 for none) and tells on_device of a loss
// or a return. A loss is kept for the state at once; a return with its frame's pack, in the same
// hold (camera_main), so that the state never pairs the return with the pack from before the
// loss. *lost is what was told last, *reconnects the returns counted so far.
void look_at_device(serve_camera_t* c, int64_t frame_ns, bool* lost, uint32_t* reconnects)
{
    quillet_status_t status{};
    status.size = sizeof status;
    if (c->calls->camera_status(c->handle, &status) != QUILLET_OK) {
        return;
    }
    if (*lost && frame_ns == 0 && status.connected != 0) {
        // back, but told with its first frame: until that comes there is nothing new to show,
        // and the return's time is that frame's
        return;
    }
    const bool connected = frame_ns != 0 || status.connected != 0;
    *reconnects = status.reconnects;
    if (frame_ns == 0) {
        std::lock_guard<std::mutex> hold(c->frame_lock);
        c->connected = connected;
        c->reconnects = status.reconnects;
    }
    if (connected == !*lost) {
        return;
    }
    *lost = !connected;
    double away_s = 0;
    if (connected && status.lost_ns > 0 && frame_ns > status.lost_ns) {
        away_s = static_cast<double>(frame_ns - status.lost_ns) / 1e9;
    }
    if (c->on_device) {
        c->on_device(connected, status.reconnects, away_s);
    }
}

// The camera's thread: takes every frame, makes it a pack and hands it to the viewers.
void camera_main(serve_camera_t* c)
{
    std::vector<uint8_t> picture(picture_bytes);
    std::map<std::string, int> alarms;
    int64_t last_trend_ms = 0;
    uint64_t last = 0;
    bool lost = false;
    uint32_t reconnects = 0;
    while (!c->stopping.load()) {
        auto pack = std::make_shared<serve_pack_t>();
        pack->temperature.resize(temperature_values);
        pack->celsius.resize(temperature_values);
        pack->results.resize(QUILLET_MAX_REGIONS);
        for (auto& r : pack->results) {
            r.size = sizeof r;
        }
        quillet_frame_t frame{};
        frame.size = sizeof frame;
        frame.bgr_image = picture.data();
        frame.temperature = pack->temperature.data();
        frame.celsius = pack->celsius.data();
        frame.regions = pack->results.data();
        frame.region_capacity = QUILLET_MAX_REGIONS;
        int rc = c->calls->camera_wait_frame(c->handle, &frame, last, wait_slice_ms);
        if (rc == QUILLET_E_TIMEOUT) {
            if (c->reconnect) {
                look_at_device(c, 0, &lost, &reconnects);
            }
            continue;
        }
        if (rc != QUILLET_OK) {
            quillet_status_t status{};
            status.size = sizeof status;
            c->calls->camera_status(c->handle, &status);
            std::lock_guard<std::mutex> hold(c->frame_lock);
            c->ended = status.end_reason != 0 ? status.end_reason : QUILLET_END_FAILURES;
            c->fresh.notify_all();
            return;
        }
        if (lost) {
            look_at_device(c, frame.timestamp_ns, &lost, &reconnects);
        }
        if (c->on_frame) {
            c->on_frame(frame);
        }
        last = frame.sequence;
        pack->sequence = frame.sequence;
        pack->timestamp_ns = frame.timestamp_ns;
        pack->unix_ms = frame_unix_ms(frame.timestamp_ns);
        pack->time = publish_time_text(pack->unix_ms);
        pack->results.resize(
            static_cast<size_t>(std::max(0, std::min(frame.region_count, frame.region_capacity))));
        pack->stats = publish_frame_stats(pack->celsius.data());
        pack->celsius_bytes = float_bytes(pack->celsius);
        pack->measurement_json =
            measurement_message_json(pack->sequence, pack->time, pack->stats, pack->results.data(),
                                     static_cast<int>(pack->results.size()), 0);
        std::vector<quillet_region_t> regions;
        {
            std::lock_guard<std::mutex> hold(c->settings_lock);
            regions = c->regions;
        }
        note_history(c, *pack, regions, &alarms, &last_trend_ms);
        std::lock_guard<std::mutex> hold(c->frame_lock);
        c->newest = std::move(pack);
        c->connected = true; // a frame came
        c->reconnects = reconnects;
        c->fresh.notify_all();
    }
}

} // namespace

const char* serve_state_text(serve_state_t state)
{
    return state == SERVE_ONLINE         ? "online"
           : state == SERVE_RECONNECTING ? "reconnecting"
                                         : "offline";
}

int serve_camera_open(serve_camera_t* c, const quillet_measurement_t& measurement,
                      const std::vector<quillet_region_t>& regions, std::string* error)
{
    c->measurement = measurement;
    c->regions = regions;
    quillet_options_t open_options{};
    open_options.size = sizeof open_options;
    open_options.camera = c->camera.c_str();
    // a camera that drops off the bus is waited for, as every command's is (--no-reconnect: it
    // ends)
    live_camera_start_t start;
    start.reconnect = c->reconnect;
    c->reconnect = live_camera_reconnects(*c->calls, start, c->camera);
    open_options.flags = c->reconnect ? QUILLET_RECONNECT : 0;
    // the settings go with the open, so that the first frame is measured with them
    bool at_open = false;
    int rc = QUILLET_OK;
    const int opened = live_camera_open_with_settings(*c->calls, open_options, &c->measurement,
                                                      c->regions, &c->handle, &at_open, &rc);
    if (opened != QUILLET_OK) {
        *error = "the camera " + c->camera + " did not start: " + c->calls->error_text(opened);
        c->handle = nullptr;
        return -1;
    }
    if (rc != QUILLET_OK) {
        *error = std::string("the camera refused the measurement settings or regions: ") +
                 c->calls->error_text(rc);
        c->calls->close(c->handle);
        c->handle = nullptr;
        return -1;
    }
    return 0;
}

void serve_camera_run(serve_camera_t* c)
{
    c->thread = std::thread(camera_main, c);
}

void serve_camera_halt(serve_camera_t* c)
{
    c->stopping.store(true);
    {
        std::lock_guard<std::mutex> hold(c->frame_lock);
        c->fresh.notify_all();
    }
    if (c->thread.joinable()) {
        c->thread.join();
    }
}

void serve_camera_close(serve_camera_t* c)
{
    if (c->handle != nullptr) {
        c->calls->close(c->handle);
        c->handle = nullptr;
    }
}

std::shared_ptr<const serve_pack_t> serve_camera_wait(serve_camera_t* c, uint64_t after,
                                                      int timeout_ms, bool* ended)
{
    std::unique_lock<std::mutex> hold(c->frame_lock);
    auto ready = [&] {
        return (c->newest != nullptr && c->newest->sequence > after) || c->ended != 0 ||
               c->stopping.load();
    };
    c->fresh.wait_for(hold, std::chrono::milliseconds(timeout_ms), ready);
    *ended = c->ended != 0 || c->stopping.load();
    if (c->newest != nullptr && c->newest->sequence > after && !c->stopping.load()) {
        return c->newest;
    }
    return nullptr;
}

std::shared_ptr<const serve_pack_t> serve_camera_newest(serve_camera_t* c)
{
    std::lock_guard<std::mutex> hold(c->frame_lock);
    return c->newest;
}

serve_state_t serve_camera_state(serve_camera_t* c, uint32_t* reconnects)
{
    std::lock_guard<std::mutex> hold(c->frame_lock);
    if (reconnects != nullptr) {
        *reconnects = c->reconnects;
    }
    if (c->ended != 0 || c->handle == nullptr || c->stopping.load()) {
        return SERVE_OFFLINE;
    }
    if (!c->connected) {
        return SERVE_RECONNECTING;
    }
    // connected but silent: a camera that waits for its device is most likely about to lose it
    // (the library tells a loss after three failed fetches); one that would end then is not
    // reconnecting, and a recording may pause as it was recorded
    if (c->reconnect && (c->newest == nullptr || now_ns() - c->newest->timestamp_ns > quiet_ns)) {
        return SERVE_RECONNECTING;
    }
    return SERVE_ONLINE;
}

std::string serve_camera_apply(serve_camera_t* c, const std::string& body, bool* accepted)
{
    *accepted = false;
    json_value_t command;
    std::string error;
    if (json_parse(body, &command, &error) != 0) {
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
    // The whole change under the settings lock: two commands at once (the page and MQTT) are
    // applied one after the other, never field by field into each other.
    std::lock_guard<std::mutex> hold(c->settings_lock);
    quillet_measurement_t m = c->measurement;
    std::vector<quillet_region_t> regions = c->regions;
    if (apply_settings_json(command, &m, &regions, &error) != 0) {
        return set_result_json(id, false, error);
    }
    if (c->handle == nullptr) {
        return set_result_json(id, false, "the camera is offline");
    }
    int rc =
        c->calls->camera_set_regions(c->handle, regions.data(), static_cast<int>(regions.size()));
    if (rc != QUILLET_OK) {
        return set_result_json(
            id, false, std::string("the camera refused the regions: ") + c->calls->error_text(rc));
    }
    rc = c->calls->camera_set_measurement(c->handle, &m);
    if (rc != QUILLET_OK) {
        c->calls->camera_set_regions(c->handle, c->regions.data(),
                                     static_cast<int>(c->regions.size()));
        return set_result_json(
            id, false, std::string("the camera refused the settings: ") + c->calls->error_text(rc));
    }
    c->measurement = m;
    c->regions = regions;
    *accepted = true;
    return set_result_json(id, true, "");
}

json_tree_t serve_camera_tree(serve_camera_t* c)
{
    json_tree_t settings, regions;
    {
        std::lock_guard<std::mutex> hold(c->settings_lock);
        settings = json_tree_parse(settings_json(c->measurement));
        regions = json_tree_parse(regions_json(c->regions));
    }
    std::shared_ptr<const serve_pack_t> newest = serve_camera_newest(c);
    json_tree_t out;
    out["id"] = c->id;
    out["camera"] = c->camera;
    uint32_t reconnects = 0;
    out["state"] = serve_state_text(serve_camera_state(c, &reconnects));
    out["reconnects"] = reconnects;
    out["fps"] = c->fps;
    out["modes"] = json_tree_t::array();
    for (const publish_mode_t& mode : c->modes) {
        json_tree_t one;
        one["width"] = mode.width;
        one["height"] = mode.height;
        one["fps"] = mode.fps;
        out["modes"].push_back(std::move(one));
    }
    out["sequence"] = newest != nullptr ? newest->sequence : 0;
    out["rotate"] = c->orientation.rotate;
    out["mirror"] = c->orientation.mirror;
    out["flip"] = c->orientation.flip;
    out["viewers"] = c->viewers.load();
    out["missed"] = c->missed.load();
    out["sent_ms_median"] =
        json_number_value(static_cast<double>(serve_camera_sent_median_ns(c)) / 1e6, 3);
    out["settings"] = std::move(settings);
    out["regions"] = std::move(regions);
    return out;
}

std::string serve_camera_json(serve_camera_t* c)
{
    return json_tree_text(serve_camera_tree(c));
}

std::string serve_camera_history_json(serve_camera_t* c)
{
    std::lock_guard<std::mutex> hold(c->history_lock);
    json_tree_t out;
    out["minutes"] = json_number_value(c->history_min, 3);
    out["trends"] = json_tree_t::array();
    for (size_t i = 0; i < c->trend_names.size(); ++i) {
        json_tree_t trend;
        trend["name"] = c->trend_names[i];
        trend["points"] = json_tree_t::array();
        for (const serve_trend_point_t& p : c->trends[i]) {
            trend["points"].push_back(json_tree_t::array(
                {p.unix_ms, json_number_value(p.max_c, 2), json_number_value(p.mean_c, 2)}));
        }
        out["trends"].push_back(std::move(trend));
    }
    out["alarms"] = json_tree_t::array();
    for (const json_tree_t& change : c->alarm_changes) {
        out["alarms"].push_back(change);
    }
    out["states"] = c->alarm_states.is_object() ? c->alarm_states : json_tree_t::object();
    return json_tree_text(out);
}

const std::vector<uint8_t>& serve_pack_jpeg(const serve_pack_t& pack, const serve_camera_t& c)
{
    std::call_once(pack.jpeg_once, [&] {
        if (picture_jpeg(pack.celsius.data(), VIEW_LIBRARY_1, c.orientation, &pack.jpeg) != 0) {
            pack.jpeg.clear();
        }
    });
    return pack.jpeg;
}

const std::vector<uint8_t>& serve_pack_png(const serve_pack_t& pack)
{
    std::call_once(pack.png_once, [&] {
        if (frame_png_with_text(pack.temperature.data(), pack.sequence, pack.time, &pack.png) !=
            0) {
            pack.png.clear();
        }
    });
    return pack.png;
}

namespace {

// One unfragmented WebSocket message (RFC 6455, 5.2) of opcode, as a server sends it.
void append_message(std::string* out, uint8_t opcode, const std::string& payload)
{
    out->push_back(static_cast<char>(0x80 | opcode)); // the final fragment
    size_t n = payload.size();
    if (n < 126) {
        out->push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out->push_back(static_cast<char>(126));
        out->push_back(static_cast<char>(n >> 8));
        out->push_back(static_cast<char>(n & 0xFF));
    } else {
        out->push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out->push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF));
        }
    }
    out->append(payload);
}

} // namespace

const std::string& serve_pack_live(const serve_pack_t& pack)
{
    std::call_once(pack.live_once, [&] {
        pack.live.reserve(pack.celsius_bytes.size() + pack.measurement_json.size() + 20);
        append_message(&pack.live, 0x2, pack.celsius_bytes);
        append_message(&pack.live, 0x1, pack.measurement_json);
    });
    return pack.live;
}

void serve_camera_note_sent(serve_camera_t* c, int64_t latency_ns)
{
    std::lock_guard<std::mutex> hold(c->send_lock);
    if (c->send_latency_ns.size() < 1024) {
        c->send_latency_ns.push_back(latency_ns);
    } else {
        c->send_latency_ns[c->send_latency_next] = latency_ns;
        c->send_latency_next = (c->send_latency_next + 1) % c->send_latency_ns.size();
    }
}

int64_t serve_camera_sent_median_ns(serve_camera_t* c)
{
    std::vector<int64_t> all;
    {
        std::lock_guard<std::mutex> hold(c->send_lock);
        all = c->send_latency_ns;
    }
    if (all.empty()) {
        return 0;
    }
    std::nth_element(all.begin(), all.begin() + static_cast<long>(all.size() / 2), all.end());
    return all[all.size() / 2];
}
