/*
 * Turns camera state, measurements and commands into the ids, JSON texts, discovery messages and
 * PNG bytes that are published, and reads set commands back. The functions keep no state and send
 * nothing: each builds its result from its arguments, and only the V4L2 id looks at the file
 * system. Settings and regions pass through the shared measurement reader and writer in both
 * directions, so status and commands use the same keys. The discovery templates name JSON keys,
 * state words and topics that the payload functions and the publisher must keep using, so a change
 * to one side needs the other.
 */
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
#include "output/json_tree.h"
#include "output/png_write.h"
#include "quillet/internal/measurement.h"

std::string publish_clean_id(const std::string& text)
{
    // The ranges are plain ASCII, so the locale has no say. Bytes are replaced one for one:
    // "usb-1-1.2" becomes "usb-1-1_2", and a two-byte UTF-8 letter becomes two underscores.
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
    // With start position 0, rfind can match only at the beginning and does not search the rest of
    // the text.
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
    // The key must be followed by at least four characters; a link that lacks the key or ends too
    // soon gives "", which the caller takes as no id.
    if (at == std::string::npos || at + std::char_traits<char>::length(key) + 4 > lower.size()) {
        return "";
    }
    return lower.substr(at + std::char_traits<char>::length(key), 4);
}

// The USB port of a V4L2 node from sysfs: /sys/class/video4linux/videoN/device is the
// interface (BUS-PORT:CONFIG.INTERFACE), whose parent folder is named BUS-PORT.
std::string v4l2_usb_port(const std::string& node, const std::string& sysfs_root)
{
    // The error_code form makes a node missing from sysfs an ordinary empty answer instead of an
    // exception.
    std::error_code ec;
    std::string name = std::filesystem::path(node).filename().string();
    std::filesystem::path device =
        std::filesystem::path(sysfs_root) / "class" / "video4linux" / name / "device";
    // canonical follows the symbolic links, so the last component becomes the real interface
    // folder's name rather than "device".
    std::filesystem::path real = std::filesystem::canonical(device, ec);
    if (ec) {
        return "";
    }
    std::string interface_name = real.filename().string();
    size_t colon = interface_name.find(':');
    if (colon == std::string::npos || colon == 0) {
        return "";
    }
    // For an interface named "1-2:1.0" this is "1-2", so the camera gets the id usb-1-2 whether it
    // was named by its node or as usb:1-2.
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
            // Only the file's stem counts: "replay:/data/night.run.bin" has the stem "night.run"
            // and becomes "night_run". Recordings of the same name in different folders therefore
            // share an id.
            return publish_clean_id(std::filesystem::path(file).stem().string());
        }
    }
    if (starts_with(camera, "usb:")) {
        return publish_clean_id("usb-" + camera.substr(4));
    }
    if (starts_with(camera, "v4l2:")) {
        std::string port = v4l2_usb_port(camera.substr(5), sysfs_root);
        // The empty case is decided before the prefix goes on; otherwise every node without a port
        // would get the id "usb-" and the caller's fallback would never run.
        return port.empty() ? "" : publish_clean_id("usb-" + port);
    }
    if (starts_with(camera, "mf:")) {
        std::string link = camera.substr(3);
        std::string vid = link_hex(link, "vid_"), pid = link_hex(link, "pid_");
        if (vid.empty() || pid.empty()) {
            return "";
        }
        // n counts the links with the same two ids listed before this one. With two such cameras,
        // the first ends in -0 and the second in -1. If the camera is not in the list, the loop
        // runs to its end and n is the number of all that match.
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

std::string publish_camera_id(const std::string& given, const std::string& camera,
                              const std::vector<quillet_device_t>& devices, size_t index)
{
    // A given id is used as it stands, without going through publish_clean_id.
    if (!given.empty()) {
        return given;
    }
    std::vector<std::string> paths;
    for (const auto& device : devices) {
        paths.push_back(device.path);
    }
    std::string id = publish_default_id(camera, "/sys", paths);
    // The index keeps cameras without a default id apart from one another, but such an id depends
    // on the order of the cameras in the command.
    return id.empty() ? "camera-" + std::to_string(index) : id;
}

std::string publish_time_text(int64_t unix_ms)
{
    // Rounds towards minus infinity, where plain division would round towards zero. For -1 ms this
    // gives -(1000 / 1000) = -1 second, and the next line then gives -1 + 1000 = 999 ms. The
    // milliseconds so stay within 0 to 999 for times before 1970 too.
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
    // The null pointer with a count of 0 asks for the settings alone; regions_tree makes the
    // opposite call, with null settings.
    return measurement_to_json(&m, nullptr, 0);
}

namespace {

// The regions in the shared writer's keys, as an array (it writes {"regions":[...]}, and needs a
// pointer for none too).
json_tree_t regions_tree(const std::vector<quillet_region_t>& regions)
{
    quillet_region_t none{};
    json_tree_t object = json_tree_parse(measurement_to_json(
        nullptr, regions.empty() ? &none : regions.data(), static_cast<int>(regions.size())));
    // Whatever the writer returns, callers get an array: a text without "regions" gives an empty
    // one.
    return object.is_object() && object.contains("regions") ? object["regions"]
                                                            : json_tree_t::array();
}

} // namespace

std::string regions_json(const std::vector<quillet_region_t>& regions)
{
    return json_tree_text(regions_tree(regions));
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
    // names and items run in parallel, so both are copied at the same index to keep each value
    // with its key.
    for (size_t i = 0; i < command.names.size(); ++i) {
        if (command.names[i] != "id") {
            settings.names.push_back(command.names[i]);
            settings.items.push_back(command.items[i]);
        }
    }
    // The reader works on copies of the settings and a fresh list of regions. A command refused
    // halfway therefore leaves *m and *regions as they were.
    quillet_measurement_t next = *m;
    // The reader gets a bare pointer, so room for the largest permitted number of regions must
    // exist beforehand.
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
        // Drops the slots that were not filled. A command that gives an empty list arrives here
        // with count 0 and clears the regions; one without regions has given at 0 and keeps the
        // old ones.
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
    json_tree_t out;
    // The discovery template compares this word with "online", so a camera that is reconnecting
    // shows as unavailable in Home Assistant just as an offline one does.
    out["state"] = reconnecting ? "reconnecting" : "online";
    out["camera"] = camera;
    out["id"] = id;
    out["modes"] = json_tree_t::array();
    for (const publish_mode_t& mode : modes) {
        json_tree_t one;
        one["width"] = mode.width;
        one["height"] = mode.height;
        one["fps"] = mode.fps;
        out["modes"].push_back(one);
    }
    // Parsed back into a tree so that the settings become a nested object; assigning the text
    // itself would put a quoted string into the status.
    out["settings"] = json_tree_parse(settings_json(m));
    out["regions"] = regions_tree(regions);
    out["version"] = version;
    out["alarms_dropped"] = alarms_dropped;
    out["reconnects"] = reconnects;
    return json_tree_text(out);
}

std::string status_offline_json(void)
{
    json_tree_t out;
    out["state"] = "offline";
    return json_tree_text(out);
}

publish_stats_t publish_frame_stats(const float* celsius)
{
    const celsius_stats_t c = celsius_stats(celsius);
    // Without a single valid pixel there is no extreme or mean: the values become NaN and the
    // positions -1, which cannot be mistaken for column or row 0.
    if (!c.any) {
        return publish_stats_t{std::nan(""), std::nan(""), std::nan(""), -1, -1, -1, -1};
    }
    return publish_stats_t{c.min,        c.max,           c.mean,      c.min_at.column,
                           c.min_at.row, c.max_at.column, c.max_at.row};
}

const char* alarm_state_text(int alarm)
{
    // home_assistant_discovery compares these words in its binary sensor templates, so a changed
    // word would leave its sensor off. QUILLET_ALARM_NONE and any value not listed read as
    // "clear".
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

namespace {

// The extremes and mean of the frame or of a region, to the hundredth of a degree, and where
// the extremes are.
void put_extremes(json_tree_t* out, double min_c, double max_c, double mean_c, int min_x, int min_y,
                  int max_x, int max_y)
{
    (*out)["min_c"] = json_number_value(min_c, 2);
    (*out)["max_c"] = json_number_value(max_c, 2);
    (*out)["mean_c"] = json_number_value(mean_c, 2);
    (*out)["min_x"] = min_x;
    (*out)["min_y"] = min_y;
    (*out)["max_x"] = max_x;
    (*out)["max_y"] = max_y;
}

} // namespace

std::string measurement_message_json(uint64_t sequence, const std::string& time,
                                     const publish_stats_t& stats,
                                     const quillet_region_result_t* regions, int region_count,
                                     uint64_t missed)
{
    json_tree_t out;
    out["sequence"] = sequence;
    out["time"] = time;
    // The frame's keys sit at the top level and a region's inside its own object, under the same
    // names. The discovery templates rely on this, reading value_json.max_c for the frame and
    // r.max_c for a region.
    put_extremes(&out, stats.min_c, stats.max_c, stats.mean_c, stats.min_x, stats.min_y,
                 stats.max_x, stats.max_y);
    // Set before the loop so that a frame without regions still carries an array, which the region
    // templates can loop over.
    out["regions"] = json_tree_t::array();
    for (int i = 0; i < region_count; ++i) {
        const quillet_region_result_t& r = regions[i];
        json_tree_t one;
        one["name"] = r.name;
        put_extremes(&one, r.min_c, r.max_c, r.mean_c, r.min_x, r.min_y, r.max_x, r.max_y);
        one["alarm"] = alarm_state_text(r.alarm);
        out["regions"].push_back(one);
    }
    out["missed"] = missed;
    return json_tree_text(out);
}

std::string alarm_message_json(const quillet_region_result_t& result,
                               const quillet_region_t& region, int previous_alarm,
                               const std::string& time, uint64_t sequence)
{
    // A message that clears an alarm reports against the rule that has just ended. If the alarm
    // was below and is now none, compared stays below, so the message gives the minimum and
    // below_c.
    int compared = result.alarm != QUILLET_ALARM_NONE ? result.alarm : previous_alarm;
    double value = compared == QUILLET_ALARM_BELOW ? result.min_c : result.max_c;
    // A region has one limit for above and one for below here; for the other states this fallback
    // has no threshold to report and uses NaN.
    double threshold = compared == QUILLET_ALARM_BELOW   ? region.below_c
                       : compared == QUILLET_ALARM_ABOVE ? region.above_c
                                                         : std::nan("");
    // A library that reports them says what its rule compared, with the threshold this very
    // frame was measured with: the region's newest definition may already be another one.
    if (result.size >= sizeof(quillet_region_result_t)) {
        value = result.value_c;
        threshold = result.threshold_c;
    }
    json_tree_t out;
    out["region"] = result.name;
    out["state"] = alarm_state_text(result.alarm);
    out["value"] = json_number_value(value, 2);
    out["threshold"] = json_number_value(threshold, 6);
    out["time"] = time;
    out["sequence"] = sequence;
    return json_tree_text(out);
}

std::string set_result_json(const std::string& id, bool accepted, const std::string& reason)
{
    json_tree_t out;
    out["accepted"] = accepted;
    if (!accepted) {
        out["reason"] = reason;
    }
    std::string text = json_tree_text(out);
    // The id goes back in the very text it came in: a number read into a double and written
    // again may be another number (9007199254740993, 1e-400), and so name another command.
    return id.empty() ? text : "{\"id\":" + id + "," + text.substr(1);
}

// ---- Home Assistant --------------------------------------------------------------------------

namespace {

// What every discovery message of a camera ends with: when it is available (anything but online,
// offline or a camera being waited for, is unavailable), and the device it belongs to.
void put_availability_and_device(json_tree_t* out, const std::string& prefix,
                                 const std::string& node, const std::string& camera,
                                 const std::string& version)
{
    (*out)["availability_topic"] = prefix + "/status";
    (*out)["availability_template"] = "{{ 'online' if value_json.state == 'online' else "
                                      "'offline' }}";
    (*out)["payload_available"] = "online";
    (*out)["payload_not_available"] = "offline";
    json_tree_t device;
    // Home Assistant groups entities by this identifier, so all messages of a camera must pass the
    // same node to appear as one device.
    device["identifiers"] = json_tree_t::array({node});
    device["name"] = "quillet " + camera;
    device["manufacturer"] = "quillet";
    device["model"] = "256x192 thermal camera";
    device["sw_version"] = version;
    (*out)["device"] = device;
}

// A message's name and the ids Home Assistant keeps the entity under.
json_tree_t named_entity(const std::string& name, const std::string& object)
{
    // object must be unique across cameras, which is why callers build it from the node and a key.
    // Changing how it is built makes Home Assistant see a new entity instead of the old one.
    json_tree_t out;
    out["name"] = name;
    out["unique_id"] = object;
    out["object_id"] = object;
    return out;
}

} // namespace

std::vector<discovery_message_t>
home_assistant_discovery(const std::string& prefix, const std::string& node,
                         const std::string& camera, const std::string& version,
                         const std::vector<quillet_region_t>& regions, bool pictures)
{
    std::vector<discovery_message_t> out;
    // Appends one temperature sensor to out. key goes into both the unique id and the topic: node
    // "usb-1-2" with key "frame-max" gives usb-1-2_frame-max and
    // homeassistant/sensor/usb-1-2/frame-max/config.
    auto sensor = [&](const std::string& key, const std::string& name,
                      const std::string& value_template) {
        json_tree_t config = named_entity(name, node + "_" + key);
        config["state_topic"] = prefix + "/measurement";
        config["value_template"] = value_template;
        config["device_class"] = "temperature";
        config["state_class"] = "measurement";
        config["unit_of_measurement"] = "°C";
        put_availability_and_device(&config, prefix, node, camera, version);
        out.push_back(
            {"homeassistant/sensor/" + node + "/" + key + "/config", json_tree_text(config)});
    };
    // The frame's own extremes and mean, which every camera has, regions or not. A region's
    // keys end in _max, _mean, _above or _below, so none can be one of these.
    for (const char* what : {"min", "max", "mean"}) {
        sensor(std::string("frame-") + what, std::string("frame ") + what,
               std::string("{{ value_json.") + what + "_c }}");
    }
    for (const auto& r : regions) {
        if (r.kind == QUILLET_REGION_MASK) {
            continue; // a mask has no values of its own
        }
        std::string name = r.name;
        for (const char* what : {"max", "mean"}) {
            // The template finds the region by name, not by its place in the array, so reordering
            // the regions does not swap their values. A region missing from the message yields an
            // empty text.
            sensor(name + "_" + what, name + " " + what,
                   "{% for r in value_json.regions %}{% if r.name == '" + name + "' %}{{ r." +
                       what + "_c }}{% endif %}{% endfor %}");
        }
        // one binary sensor for each threshold the region has, on while its alarm is that one
        // (rising, for a rate rule, and warning, for a warning level, each a sensor of its own)
        const bool rises = r.size >= sizeof(quillet_region_t) && r.rise_k_per_min > 0;
        // As for rises, the size test comes first, so a region from a caller with a shorter struct
        // is never read past its end and simply has no such rule. Either warning bit is enough,
        // and both share one sensor.
        const bool warns = r.size >= sizeof(quillet_region_t) &&
                           (r.warn & (QUILLET_WARN_ABOVE | QUILLET_WARN_BELOW)) != 0;
        // Each row pairs a word from alarm_state_text with the device class shown for it and
        // whether the region has that rule. A NaN limit means the threshold is not set.
        struct threshold_t {
            const char* state;
            const char* device_class;
            bool used;
        } thresholds[] = {{"above", "heat", !std::isnan(r.above_c)},
                          {"below", "cold", !std::isnan(r.below_c)},
                          {"rising", "heat", rises},
                          {"warning", "problem", warns}};
        for (const auto& t : thresholds) {
            if (!t.used) {
                continue;
            }
            // A region "door" with an upper limit gives the key "door_above" and listens on
            // PREFIX/alarm/door. All sensors of a region share that topic, and a message carries
            // one state, so a change from warning to above turns one off and the other on
            // together.
            std::string key = name + "_" + t.state;
            json_tree_t config = named_entity(name + " " + t.state, node + "_" + key);
            config["state_topic"] = prefix + "/alarm/" + name;
            config["value_template"] =
                std::string("{{ 'ON' if value_json.state == '") + t.state + "' else 'OFF' }}";
            config["payload_on"] = "ON";
            config["payload_off"] = "OFF";
            config["device_class"] = t.device_class;
            put_availability_and_device(&config, prefix, node, camera, version);
            out.push_back({"homeassistant/binary_sensor/" + node + "/" + key + "/config",
                           json_tree_text(config)});
        }
    }
    // The camera entity reads the picture topic's bytes directly and so needs no value template.
    // Its key has no region suffix and its topic lies under camera, so it cannot clash with a
    // region's sensors.
    if (pictures) {
        json_tree_t config = named_entity("picture", node + "_picture");
        config["topic"] = prefix + "/picture";
        put_availability_and_device(&config, prefix, node, camera, version);
        out.push_back({"homeassistant/camera/" + node + "/picture/config", json_tree_text(config)});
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
    // The chunk's length covers keyword, zero byte and text: "time" with a 24-character time is 4
    // + 1 + 24 = 29 bytes, and the whole chunk 41.
    std::vector<uint8_t> data(keyword.begin(), keyword.end());
    data.push_back(0);
    data.insert(data.end(), text.begin(), text.end());
    std::vector<uint8_t> chunk;
    put_u32(&chunk, static_cast<uint32_t>(data.size()));
    // Marks the type's position, after the length, because the CRC covers type and data only.
    size_t type_at = chunk.size();
    // Looping over a std::string leaves out the terminating zero, which a loop over the literal
    // itself would add to the chunk.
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
    // The size is fixed, so temperature must point to camera_columns * camera_rows values. The
    // encoder replaces whatever *png held before.
    if (png_encode_gray16(temperature, camera_columns, camera_rows, png) != 0) {
        return -1;
    }
    // signature (8 bytes) and IHDR (4 length, 4 type, 13 data, 4 CRC): the text goes after it
    constexpr size_t after_header = 8 + 25;
    // Makes sure that the insert position, byte 33, lies inside the vector before an iterator is
    // moved there.
    if (png->size() < after_header) {
        return -1;
    }
    std::vector<uint8_t> chunks = text_chunk("sequence", std::to_string(sequence));
    std::vector<uint8_t> more = text_chunk("time", time);
    chunks.insert(chunks.end(), more.begin(), more.end());
    // Both chunks go in as one block, so the image data is moved only once. The chunks already
    // there stay valid, since each CRC covers only its own chunk.
    png->insert(png->begin() + after_header, chunks.begin(), chunks.end());
    return 0;
}
