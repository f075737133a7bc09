#include "output/publish_payload.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include <zlib.h>

#include "output/frame.h"
#include "output/png_write.h"
#include "quillet/internal/measurement.h"

std::string publish_clean_id(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
        if (!kept) {
            c = '_';
        }
    }
    return out;
}

namespace {

bool starts_with(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// "vid_0bda" in a Media Foundation link: the four hex digits after the key, lower case.
std::string link_hex(const std::string& link, const char* key)
{
    std::string lower = link;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t at = lower.find(key);
    if (at == std::string::npos || at + std::char_traits<char>::length(key) + 4 > lower.size()) {
        return "";
    }
    return lower.substr(at + std::char_traits<char>::length(key), 4);
}

// The USB port of a V4L2 node from sysfs: /sys/class/video4linux/videoN/device is the
// interface (BUS-PORT:CONFIG.INTERFACE), whose parent folder is named BUS-PORT.
std::string v4l2_usb_port(const std::string& node, const std::string& sysfs_root)
{
    std::error_code ec;
    std::string name = std::filesystem::path(node).filename().string();
    std::filesystem::path device =
        std::filesystem::path(sysfs_root) / "class" / "video4linux" / name / "device";
    std::filesystem::path real = std::filesystem::canonical(device, ec);
    if (ec) {
        return "";
    }
    std::string interface_name = real.filename().string();
    size_t colon = interface_name.find(':');
    if (colon == std::string::npos || colon == 0) {
        return "";
    }
    return interface_name.substr(0, colon);
}

} // namespace

std::string publish_default_id(const std::string& camera, const std::string& sysfs_root,
                               const std::vector<std::string>& listed)
{
    if (camera == "sim" || camera == "sim-fast") {
        return "sim-0";
    }
    if (starts_with(camera, "sim:")) {
        return publish_clean_id("sim-" + camera.substr(4));
    }
    for (const char* replay : {"replay:", "replay-fast:"}) {
        if (starts_with(camera, replay)) {
            std::string file = camera.substr(std::char_traits<char>::length(replay));
            return publish_clean_id(std::filesystem::path(file).stem().string());
        }
    }
    if (starts_with(camera, "usb:")) {
        return publish_clean_id("usb-" + camera.substr(4));
    }
    if (starts_with(camera, "v4l2:")) {
        std::string port = v4l2_usb_port(camera.substr(5), sysfs_root);
        return port.empty() ? "" : publish_clean_id("usb-" + port);
    }
    if (starts_with(camera, "mf:")) {
        std::string link = camera.substr(3);
        std::string vid = link_hex(link, "vid_"), pid = link_hex(link, "pid_");
        if (vid.empty() || pid.empty()) {
            return "";
        }
        int n = 0;
        for (const auto& other : listed) {
            if (other == camera) {
                break;
            }
            if (starts_with(other, "mf:") && link_hex(other, "vid_") == vid &&
                link_hex(other, "pid_") == pid) {
                ++n;
            }
        }
        return publish_clean_id("usb-" + vid + "-" + pid + "-" + std::to_string(n));
    }
    return "";
}

std::string publish_time_text(int64_t unix_ms)
{
    int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
    int milliseconds = static_cast<int>(unix_ms - seconds * 1000);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &t);
#else
    gmtime_r(&t, &parts);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  milliseconds);
    return text;
}

// ---- Settings --------------------------------------------------------------------------------

std::string settings_json(const quillet_measurement_t& m)
{
    return measurement_to_json(&m, nullptr, 0);
}

std::string regions_json(const std::vector<quillet_region_t>& regions)
{
    // the shared writer gives {"regions":[...]}: the array alone (it needs a pointer for none too)
    quillet_region_t none{};
    std::string object = measurement_to_json(nullptr, regions.empty() ? &none : regions.data(),
                                             static_cast<int>(regions.size()));
    size_t open = object.find('[');
    return object.substr(open, object.size() - 1 - open);
}

int apply_settings_json(const json_value_t& command, quillet_measurement_t* m,
                        std::vector<quillet_region_t>* regions, std::string* error)
{
    if (command.kind != JSON_OBJECT) {
        *error = "the command must be a JSON object";
        return -1;
    }
    // the settings without the command's own id, in the keys the shared reader checks
    json_value_t settings;
    settings.kind = JSON_OBJECT;
    for (size_t i = 0; i < command.names.size(); ++i) {
        if (command.names[i] != "id") {
            settings.names.push_back(command.names[i]);
            settings.items.push_back(command.items[i]);
        }
    }
    quillet_measurement_t next = *m;
    std::vector<quillet_region_t> next_regions(QUILLET_MAX_REGIONS);
    int count = 0, given = 0;
    char reason[MEASUREMENT_REASON_BYTES + 64] = "";
    if (measurement_from_json(json_write(settings).c_str(), &next, next_regions.data(), &count,
                              &given, reason, sizeof reason) != 0) {
        *error = reason;
        return -1;
    }
    *m = next;
    if (given != 0) {
        next_regions.resize(static_cast<size_t>(count));
        *regions = next_regions;
    }
    return 0;
}

// ---- Payloads --------------------------------------------------------------------------------

std::string status_camera_json(bool reconnecting, const std::string& camera, const std::string& id,
                               const std::vector<publish_mode_t>& modes,
                               const quillet_measurement_t& m,
                               const std::vector<quillet_region_t>& regions,
                               const std::string& version, uint64_t alarms_dropped,
                               uint32_t reconnects)
{
    std::string out =
        std::string("{\"state\":") + (reconnecting ? "\"reconnecting\"" : "\"online\"") +
        ",\"camera\":" + json_string(camera) + ",\"id\":" + json_string(id) + ",\"modes\":[";
    for (size_t i = 0; i < modes.size(); ++i) {
        out += (i > 0 ? "," : "") + std::string("{\"width\":") + std::to_string(modes[i].width) +
               ",\"height\":" + std::to_string(modes[i].height) +
               ",\"fps\":" + std::to_string(modes[i].fps) + "}";
    }
    out += "],\"settings\":" + settings_json(m) + ",\"regions\":" + regions_json(regions) +
           ",\"version\":" + json_string(version) +
           ",\"alarms_dropped\":" + std::to_string(alarms_dropped) +
           ",\"reconnects\":" + std::to_string(reconnects) + "}";
    return out;
}

std::string status_offline_json(void)
{
    return "{\"state\":\"offline\"}";
}

publish_stats_t publish_frame_stats(const float* celsius)
{
    const celsius_stats_t c = celsius_stats(celsius);
    if (!c.any) {
        return publish_stats_t{std::nan(""), std::nan(""), std::nan(""), -1, -1, -1, -1};
    }
    return publish_stats_t{c.min,        c.max,           c.mean,      c.min_at.column,
                           c.min_at.row, c.max_at.column, c.max_at.row};
}

const char* alarm_state_text(int alarm)
{
    switch (alarm) {
    case QUILLET_ALARM_ABOVE:
        return "above";
    case QUILLET_ALARM_BELOW:
        return "below";
    case QUILLET_ALARM_WARNING:
        return "warning";
    case QUILLET_ALARM_RISING:
        return "rising";
    default:
        return "clear";
    }
}

std::string measurement_message_json(uint64_t sequence, const std::string& time,
                                     const publish_stats_t& stats,
                                     const quillet_region_result_t* regions, int region_count,
                                     uint64_t missed)
{
    std::string out =
        "{\"sequence\":" + std::to_string(sequence) + ",\"time\":" + json_string(time) +
        ",\"min_c\":" + json_number(stats.min_c, 2) + ",\"max_c\":" + json_number(stats.max_c, 2) +
        ",\"mean_c\":" + json_number(stats.mean_c, 2) +
        ",\"min_x\":" + std::to_string(stats.min_x) + ",\"min_y\":" + std::to_string(stats.min_y) +
        ",\"max_x\":" + std::to_string(stats.max_x) + ",\"max_y\":" + std::to_string(stats.max_y) +
        ",\"regions\":[";
    for (int i = 0; i < region_count; ++i) {
        const quillet_region_result_t& r = regions[i];
        out += (i > 0 ? "," : "") + std::string("{\"name\":") + json_string(r.name) +
               ",\"min_c\":" + json_number(r.min_c, 2) + ",\"max_c\":" + json_number(r.max_c, 2) +
               ",\"mean_c\":" + json_number(r.mean_c, 2) + ",\"min_x\":" + std::to_string(r.min_x) +
               ",\"min_y\":" + std::to_string(r.min_y) + ",\"max_x\":" + std::to_string(r.max_x) +
               ",\"max_y\":" + std::to_string(r.max_y) +
               ",\"alarm\":" + json_string(alarm_state_text(r.alarm)) + "}";
    }
    out += "],\"missed\":" + std::to_string(missed) + "}";
    return out;
}

std::string alarm_message_json(const quillet_region_result_t& result,
                               const quillet_region_t& region, int previous_alarm,
                               const std::string& time, uint64_t sequence)
{
    int compared = result.alarm != QUILLET_ALARM_NONE ? result.alarm : previous_alarm;
    double value = compared == QUILLET_ALARM_BELOW ? result.min_c : result.max_c;
    double threshold = compared == QUILLET_ALARM_BELOW   ? region.below_c
                       : compared == QUILLET_ALARM_ABOVE ? region.above_c
                                                         : std::nan("");
    // A library that reports them says what its rule compared, with the threshold this very
    // frame was measured with: the region's newest definition may already be another one.
    if (result.size >= sizeof(quillet_region_result_t)) {
        value = result.value_c;
        threshold = result.threshold_c;
    }
    return "{\"region\":" + json_string(result.name) +
           ",\"state\":" + json_string(alarm_state_text(result.alarm)) +
           ",\"value\":" + json_number(value, 2) + ",\"threshold\":" + json_number(threshold, 6) +
           ",\"time\":" + json_string(time) + ",\"sequence\":" + std::to_string(sequence) + "}";
}

std::string set_result_json(const std::string& id, bool accepted, const std::string& reason)
{
    std::string out = "{";
    if (!id.empty()) {
        out += "\"id\":" + id + ",";
    }
    out += std::string("\"accepted\":") + (accepted ? "true" : "false");
    if (!accepted) {
        out += ",\"reason\":" + json_string(reason);
    }
    return out + "}";
}

// ---- Home Assistant --------------------------------------------------------------------------

std::vector<discovery_message_t>
home_assistant_discovery(const std::string& prefix, const std::string& node,
                         const std::string& camera, const std::string& version,
                         const std::vector<quillet_region_t>& regions)
{
    std::string device = "\"device\":{\"identifiers\":[" + json_string(node) +
                         "],\"name\":" + json_string("quillet " + camera) +
                         ",\"manufacturer\":\"quillet\",\"model\":\"256x192 thermal camera\","
                         "\"sw_version\":" +
                         json_string(version) + "}";
    // anything but online (offline, or a camera being waited for) is unavailable
    std::string availability = "\"availability_topic\":" + json_string(prefix + "/status") +
                               ",\"availability_template\":\"{{ 'online' if value_json.state == "
                               "'online' else 'offline' }}\","
                               "\"payload_available\":\"online\","
                               "\"payload_not_available\":\"offline\"";
    std::vector<discovery_message_t> out;
    auto sensor = [&](const std::string& key, const std::string& name,
                      const std::string& value_template) {
        std::string object = node + "_" + key;
        out.push_back({"homeassistant/sensor/" + node + "/" + key + "/config",
                       "{\"name\":" + json_string(name) + ",\"unique_id\":" + json_string(object) +
                           ",\"object_id\":" + json_string(object) +
                           ",\"state_topic\":" + json_string(prefix + "/measurement") +
                           ",\"value_template\":" + json_string(value_template) +
                           ",\"device_class\":\"temperature\",\"state_class\":\"measurement\","
                           "\"unit_of_measurement\":\"°C\"," +
                           availability + "," + device + "}"});
    };
    // The frame's own extremes and mean, which every camera has, regions or not. A region's
    // keys end in _max, _mean, _above or _below, so none can be one of these.
    for (const char* what : {"min", "max", "mean"}) {
        sensor(std::string("frame-") + what, std::string("frame ") + what,
               std::string("{{ value_json.") + what + "_c }}");
    }
    for (const auto& r : regions) {
        std::string name = r.name;
        for (const char* what : {"max", "mean"}) {
            sensor(name + "_" + what, name + " " + what,
                   "{% for r in value_json.regions %}{% if r.name == '" + name + "' %}{{ r." +
                       what + "_c }}{% endif %}{% endfor %}");
        }
        // one binary sensor for each threshold the region has, on while its alarm is that one
        struct threshold_t {
            const char* state;
            const char* device_class;
            double value;
        } thresholds[] = {{"above", "heat", r.above_c}, {"below", "cold", r.below_c}};
        for (const auto& t : thresholds) {
            if (std::isnan(t.value)) {
                continue;
            }
            std::string key = name + "_" + t.state;
            std::string object = node + "_" + key;
            out.push_back({"homeassistant/binary_sensor/" + node + "/" + key + "/config",
                           "{\"name\":" + json_string(name + " " + t.state) + ",\"unique_id\":" +
                               json_string(object) + ",\"object_id\":" + json_string(object) +
                               ",\"state_topic\":" + json_string(prefix + "/alarm/" + name) +
                               ",\"value_template\":" +
                               json_string(std::string("{{ 'ON' if value_json.state == '") +
                                           t.state + "' else 'OFF' }}") +
                               ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",\"device_class\":" +
                               json_string(t.device_class) + "," + availability + "," + device +
                               "}"});
        }
    }
    return out;
}

// ---- The frame -------------------------------------------------------------------------------

namespace {

void put_u32(std::vector<uint8_t>* out, uint32_t v)
{
    out->push_back(static_cast<uint8_t>(v >> 24));
    out->push_back(static_cast<uint8_t>(v >> 16));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

// A tEXt chunk: keyword, a zero byte, the text (Latin-1; ours is ASCII), and its CRC.
std::vector<uint8_t> text_chunk(const std::string& keyword, const std::string& text)
{
    std::vector<uint8_t> data(keyword.begin(), keyword.end());
    data.push_back(0);
    data.insert(data.end(), text.begin(), text.end());
    std::vector<uint8_t> chunk;
    put_u32(&chunk, static_cast<uint32_t>(data.size()));
    size_t type_at = chunk.size();
    for (char c : std::string("tEXt")) {
        chunk.push_back(static_cast<uint8_t>(c));
    }
    chunk.insert(chunk.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, chunk.data() + type_at, static_cast<uInt>(chunk.size() - type_at));
    put_u32(&chunk, static_cast<uint32_t>(crc));
    return chunk;
}

} // namespace

int frame_png_with_text(const uint16_t* temperature, uint64_t sequence, const std::string& time,
                        std::vector<uint8_t>* png)
{
    if (png_encode_gray16(temperature, camera_columns, camera_rows, png) != 0) {
        return -1;
    }
    // signature (8 bytes) and IHDR (4 length, 4 type, 13 data, 4 CRC): the text goes after it
    constexpr size_t after_header = 8 + 25;
    if (png->size() < after_header) {
        return -1;
    }
    std::vector<uint8_t> chunks = text_chunk("sequence", std::to_string(sequence));
    std::vector<uint8_t> more = text_chunk("time", time);
    chunks.insert(chunks.end(), more.begin(), more.end());
    png->insert(png->begin() + after_header, chunks.begin(), chunks.end());
    return 0;
}
