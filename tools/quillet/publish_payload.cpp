/*
 * Builds the text and bytes the publisher sends out, and reads the settings sent back to it: ids
 * and times, JSON payloads, Home Assistant discovery messages and a PNG with text in it. Settings
 * go through apply_settings_json, which checks a parsed command against the key table and region
 * reader and changes the caller's settings only once all of it has passed. The same table and key
 * names produce the online status, so what is reported and what is accepted share one vocabulary.
 * Region names tie the rest together, as they appear in the JSON, the alarm topics and the
 * discovery templates. No state is kept between calls; everything arrives as arguments.
 */
#include "publish_payload.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include <zlib.h>

#include "frame.h"
#include "png_write.h"

// Works byte by byte and keeps the length, so a character of several UTF-8 bytes becomes several
// underscores. The ranges are spelled out so that the result does not depend on the locale. Two
// different texts can give the same id: "a b" and "a.b" both become "a_b".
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
    // Searching backwards from position 0 can only match at the very start, so a long text is not
    // scanned.
    return text.rfind(prefix, 0) == 0;
}

// "vid_0bda" in a Media Foundation link: the four hex digits after the key, lower case.
std::string link_hex(const std::string& link, const char* key)
{
    // The link is lowered on a copy because its case may vary between listings; key must therefore
    // be given in lower case.
    std::string lower = link;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t at = lower.find(key);
    // Fewer than four characters after the key counts as not found, so the caller sees either four
    // characters or an empty string.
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
    // The device entry is a symbolic link, and only the resolved path ends in the interface name.
    // A node that is gone, or a system without sysfs, sets ec and gives an empty string instead of
    // an exception.
    std::filesystem::path real = std::filesystem::canonical(device, ec);
    if (ec) {
        return "";
    }
    std::string interface_name = real.filename().string();
    // For "1-2.4:1.0" this leaves "1-2.4". A device that is not a USB interface usually has no
    // colon in its name and so has no port to report.
    size_t colon = interface_name.find(':');
    if (colon == std::string::npos || colon == 0) {
        return "";
    }
    return interface_name.substr(0, colon);
}

} // namespace

// Derives an id from the camera text so that the same source gets the same id on the next run. An
// empty result means that none could be derived, and the caller has to handle that. The listed
// cameras matter only for "mf:" sources.
std::string publish_default_id(const std::string& camera, const std::string& sysfs_root,
                               const std::vector<std::string>& listed)
{
    if (camera == "sim" || camera == "sim-fast") {
        return "sim-0";
    }
    if (starts_with(camera, "sim:")) {
        // "sim:3" gives "sim-3"; characters outside the id set are replaced, as in every id built
        // from outside text here.
        return publish_clean_id("sim-" + camera.substr(4));
    }
    for (const char* replay : {"replay:", "replay-fast:"}) {
        if (starts_with(camera, replay)) {
            std::string file = camera.substr(std::char_traits<char>::length(replay));
            // Only the file name without folder and last extension is used, so "replay:/data/run
            // 1.bin" gives "run_1". Files of the same name in different folders share an id.
            return publish_clean_id(std::filesystem::path(file).stem().string());
        }
    }
    if (starts_with(camera, "v4l2:")) {
        std::string port = v4l2_usb_port(camera.substr(5), sysfs_root);
        // The dots of a port behind a hub are replaced too: port "1-2.4" gives "usb-1-2_4".
        return port.empty() ? "" : publish_clean_id("usb-" + port);
    }
    if (starts_with(camera, "mf:")) {
        std::string link = camera.substr(3);
        std::string vid = link_hex(link, "vid_"), pid = link_hex(link, "pid_");
        if (vid.empty() || pid.empty()) {
            return "";
        }
        // Identical models share vendor and product, so n counts the matching cameras listed
        // before this one. With two alike, the first gets "-0" and the second "-1". The number
        // follows the order of the list, so a changed order changes the ids; a camera missing from
        // the list counts all its matches.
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
    // Rounds down for times before 1970 as well, since plain division rounds towards zero and
    // would leave negative milliseconds. For -1 this gives second -1 and 999 milliseconds, printed
    // as 1969-12-31T23:59:59.999Z; for -1000 it gives second -1 and 0 milliseconds.
    int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
    int milliseconds = static_cast<int>(unix_ms - seconds * 1000);
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#if defined(_WIN32)
    // The Windows function takes the result first and the time second, the reverse of gmtime_r.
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

void publish_measurement_defaults(quillet_measurement_t* m)
{
    *m = quillet_measurement_t{};
    // The assignment above zeroes the whole struct, including planck, so size and the defaults
    // must be set after it.
    m->size = sizeof *m;
    m->emissivity = 1.0;
    m->reflected_c = 20.0;
    m->air_c = 20.0;
    m->humidity = 0.5;
    m->distance_m = 0.0;
    m->window_transmission = 1.0;
    // NaN marks a window temperature that has not been given; it is the one measurement key that
    // also accepts null.
    m->window_c = std::nan("");
}

void publish_region_defaults(quillet_region_t* r)
{
    *r = quillet_region_t{};
    r->size = sizeof *r;
    r->kind = QUILLET_REGION_SPOT;
    // NaN stands for "not set" here, for the emissivity and both alarm limits, because 0 would be
    // a real temperature. The corner points stay at 0 from the zeroing above.
    r->emissivity = std::nan("");
    r->above_c = std::nan("");
    r->below_c = std::nan("");
    r->hysteresis_k = 0.5;
}

namespace {

// Any value other than box or line is written as "spot", so the output always holds a kind that
// read_region accepts.
const char* kind_name(int32_t kind)
{
    switch (kind) {
    case QUILLET_REGION_BOX:
        return "box";
    case QUILLET_REGION_LINE:
        return "line";
    default:
        return "spot";
    }
}

// A number key of the settings, with its range; where NaN is allowed, JSON null stands for it.
struct number_key_t {
    const char* name;
    // A pointer to member lets one loop read or write any of the fields, so a new number setting
    // needs only a new row in the table.
    double quillet_measurement_t::*field;
    double low, high;
    bool null_allowed;
};

// Drives both apply_settings_json and measurement_json: the row order is the order of the output,
// and the names are the keys accepted in a command. Both ends of each range are allowed. The lower
// end of 0.01 keeps emissivity and window_transmission away from zero.
const number_key_t measurement_keys[] = {
    {"emissivity", &quillet_measurement_t::emissivity, 0.01, 1.0, false},
    {"reflected_c", &quillet_measurement_t::reflected_c, -100.0, 2000.0, false},
    {"air_c", &quillet_measurement_t::air_c, -100.0, 2000.0, false},
    {"humidity", &quillet_measurement_t::humidity, 0.0, 1.0, false},
    {"distance_m", &quillet_measurement_t::distance_m, 0.0, 10000.0, false},
    {"window_transmission", &quillet_measurement_t::window_transmission, 0.01, 1.0, false},
    {"window_c", &quillet_measurement_t::window_c, -100.0, 2000.0, true},
};

std::string range_text(double low, double high)
{
    return json_number(low, 6) + " to " + json_number(high, 6);
}

// A number in [low, high], or null (NaN) when allowed.
bool read_number(const json_value_t& v, const std::string& key, double low, double high,
                 bool null_allowed, double* out, std::string* error)
{
    // On failure *out is left as it was and *error is filled; on success *error is not touched.
    if (v.kind == JSON_NULL && null_allowed) {
        *out = std::nan("");
        return true;
    }
    if (v.kind != JSON_NUMBER || v.number < low || v.number > high) {
        *error = key + " must be a number from " + range_text(low, high) +
                 (null_allowed ? " or null" : "");
        return false;
    }
    *out = v.number;
    return true;
}

// Accepts 3 and 3.0 but refuses 3.5. The range is checked while the value is still a double,
// because converting a double that does not fit into int32_t is undefined.
bool read_int(const json_value_t& v, const std::string& key, int low, int high, int32_t* out,
              std::string* error)
{
    if (v.kind != JSON_NUMBER || v.number != std::floor(v.number) || v.number < low ||
        v.number > high) {
        *error = key + " must be a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return false;
    }
    *out = static_cast<int32_t>(v.number);
    return true;
}

// Reads one region into *r, starting from the defaults, so keys left out keep their default. Only
// name and kind are required. On failure *r may be half filled, so the caller must drop it.
bool read_region(const json_value_t& v, int index, quillet_region_t* r, std::string* error)
{
    std::string where = "regions[" + std::to_string(index) + "]";
    if (v.kind != JSON_OBJECT) {
        *error = where + " must be an object";
        return false;
    }
    publish_region_defaults(r);
    // The name is looked up before the loop, as the keys may come in any order and the later error
    // texts identify the region by it.
    const json_value_t* name = v.find("name");
    // A name is refused instead of being cleaned, so the sender knows exactly which name will be
    // used. home_assistant_discovery puts it unescaped into topics and between single quotes in a
    // template, which the limited character set allows for. The size test leaves room for the
    // closing zero in r->name.
    if (name == nullptr || name->kind != JSON_STRING || name->text.empty() ||
        name->text.size() >= QUILLET_REGION_NAME_BYTES || publish_clean_id(name->text) != name->text) {
        *error = where + ".name must be 1 to 31 characters of A-Z a-z 0-9 _ -";
        return false;
    }
    where = "region " + name->text;
    std::snprintf(r->name, sizeof r->name, "%s", name->text.c_str());
    bool kind_given = false;
    bool second_point = false;
    // names and items run in parallel: items[i] is the value of names[i].
    for (size_t i = 0; i < v.names.size(); ++i) {
        const std::string& key = v.names[i];
        const json_value_t& item = v.items[i];
        if (key == "name") {
            continue;
        }
        if (key == "kind") {
            kind_given = true;
            if (item.kind == JSON_STRING && item.text == "spot") {
                r->kind = QUILLET_REGION_SPOT;
            } else if (item.kind == JSON_STRING && item.text == "box") {
                r->kind = QUILLET_REGION_BOX;
            } else if (item.kind == JSON_STRING && item.text == "line") {
                r->kind = QUILLET_REGION_LINE;
            } else {
                *error = where + ": kind must be spot, box or line";
                return false;
            }
        } else if (key == "x0" || key == "x1") {
            if (!read_int(item, where + ": " + key, 0, camera_columns - 1,
                          key == "x0" ? &r->x0 : &r->x1, error)) {
                return false;
            }
            // Remembers that x1 or y1 was given, since a 0 in the field alone cannot tell a given
            // 0 from a missing key.
            second_point = second_point || key == "x1";
        } else if (key == "y0" || key == "y1") {
            if (!read_int(item, where + ": " + key, 0, camera_rows - 1,
                          key == "y0" ? &r->y0 : &r->y1, error)) {
                return false;
            }
            second_point = second_point || key == "y1";
        } else if (key == "emissivity") {
            if (!read_number(item, where + ": emissivity", 0.01, 1.0, true, &r->emissivity,
                             error)) {
                return false;
            }
        } else if (key == "above_c" || key == "below_c") {
            // The lowest limit is absolute zero in Celsius; null turns the limit back to NaN, its
            // unset state.
            if (!read_number(item, where + ": " + key, -273.15, 5000.0, true,
                             key == "above_c" ? &r->above_c : &r->below_c, error)) {
                return false;
            }
        } else if (key == "hysteresis_k") {
            if (!read_number(item, where + ": hysteresis_k", 0.0, 100.0, false, &r->hysteresis_k,
                             error)) {
                return false;
            }
        } else {
            *error = where + ": unknown key '" + key + "'";
            return false;
        }
    }
    if (!kind_given) {
        *error = where + ": kind is missing (spot, box or line)";
        return false;
    }
    // A spot at 10,20 with no second point gets x1 10 and y1 20, so both points agree. This has to
    // wait until after the loop, when the kind and all coordinates are known.
    if (r->kind == QUILLET_REGION_SPOT && !second_point) {
        r->x1 = r->x0;
        r->y1 = r->y0;
    }
    // Only boxes need ordered corners; a line may run in any direction. Equal corners pass and
    // give a box one pixel wide or high.
    if (r->kind == QUILLET_REGION_BOX && (r->x0 > r->x1 || r->y0 > r->y1)) {
        *error = where + ": a box needs x0 <= x1 and y0 <= y1";
        return false;
    }
    return true;
}

} // namespace

// Writes the table's keys in table order and then planck, which is an array and so has no row in
// the table. The keys are those that apply_settings_json reads.
std::string measurement_json(const quillet_measurement_t& m)
{
    std::string out = "{";
    bool first = true;
    for (const auto& key : measurement_keys) {
        out += first ? "" : ",";
        first = false;
        out += json_string(key.name) + ":" + json_number(m.*key.field, 6);
    }
    out += ",\"planck\":[";
    for (int i = 0; i < 5; ++i) {
        out += (i > 0 ? "," : "") + json_number(m.planck[i], 9);
    }
    return out + "]}";
}

// Uses the keys that read_region accepts, and writes both points for every kind, so a spot shows
// its second point as well. No regions gives "[]".
std::string regions_json(const std::vector<quillet_region_t>& regions)
{
    std::string out = "[";
    for (size_t i = 0; i < regions.size(); ++i) {
        const quillet_region_t& r = regions[i];
        out += i > 0 ? "," : "";
        out += "{\"name\":" + json_string(r.name) + ",\"kind\":" + json_string(kind_name(r.kind)) +
               ",\"x0\":" + std::to_string(r.x0) + ",\"y0\":" + std::to_string(r.y0) +
               ",\"x1\":" + std::to_string(r.x1) + ",\"y1\":" + std::to_string(r.y1) +
               ",\"emissivity\":" + json_number(r.emissivity, 6) +
               ",\"above_c\":" + json_number(r.above_c, 6) +
               ",\"below_c\":" + json_number(r.below_c, 6) +
               ",\"hysteresis_k\":" + json_number(r.hysteresis_k, 6) + "}";
    }
    return out + "]";
}

// All or nothing: returns 0 with every change made, or -1 with *m and *regions untouched and the
// first problem in *error. Keys that the command leaves out keep their present value, so a command
// may hold a single setting.
int apply_settings_json(const json_value_t& command, quillet_measurement_t* m,
                        std::vector<quillet_region_t>* regions, std::string* error)
{
    if (command.kind != JSON_OBJECT) {
        *error = "the command must be a JSON object";
        return -1;
    }
    // Changes are collected in copies, because a bad key may come after good ones that have
    // already been read.
    quillet_measurement_t next = *m;
    std::vector<quillet_region_t> next_regions = *regions;
    for (size_t i = 0; i < command.names.size(); ++i) {
        const std::string& key = command.names[i];
        const json_value_t& v = command.items[i];
        // The id names the command and is not a setting, so it is let through here without any
        // check.
        if (key == "id") {
            continue;
        }
        bool known = false;
        for (const auto& k : measurement_keys) {
            if (key == k.name) {
                known = true;
                if (!read_number(v, key, k.low, k.high, k.null_allowed, &(next.*k.field),
                                 error)) {
                    return -1;
                }
            }
        }
        if (known) {
            continue;
        }
        if (key == "planck") {
            // The five numbers are replaced together or not at all. Their values have no range
            // check, unlike the keys of the table.
            if (v.kind != JSON_ARRAY || v.items.size() != 5) {
                *error = "planck must be an array of five numbers (R1, R2, B, F, O)";
                return -1;
            }
            for (int p = 0; p < 5; ++p) {
                if (v.items[p].kind != JSON_NUMBER) {
                    *error = "planck must be an array of five numbers (R1, R2, B, F, O)";
                    return -1;
                }
                next.planck[p] = v.items[p].number;
            }
        } else if (key == "regions") {
            if (v.kind != JSON_ARRAY) {
                *error = "regions must be an array";
                return -1;
            }
            if (v.items.size() > QUILLET_MAX_REGIONS) {
                *error = "at most " + std::to_string(QUILLET_MAX_REGIONS) + " regions";
                return -1;
            }
            // The list in the command replaces the old one as a whole; it is not merged by name.
            // To change one region the sender repeats the others, and an empty array removes them
            // all.
            next_regions.clear();
            std::set<std::string> names;
            for (size_t r = 0; r < v.items.size(); ++r) {
                quillet_region_t region{};
                if (!read_region(v.items[r], static_cast<int>(r), &region, error)) {
                    return -1;
                }
                // Names must be unique because alarm topics and discovery ids are built from them;
                // two regions named "a" would share one topic.
                if (!names.insert(region.name).second) {
                    *error = std::string("region ") + region.name + " is named twice";
                    return -1;
                }
                next_regions.push_back(region);
            }
        } else {
            *error = "unknown key '" + key + "'";
            return -1;
        }
    }
    *m = next;
    *regions = next_regions;
    return 0;
}

// ---- Payloads --------------------------------------------------------------------------------

std::string status_online_json(const std::string& camera, const std::string& id,
                               const std::vector<publish_mode_t>& modes,
                               const quillet_measurement_t& m,
                               const std::vector<quillet_region_t>& regions,
                               const std::string& version, uint64_t alarms_dropped)
{
    std::string out = "{\"state\":\"online\",\"camera\":" + json_string(camera) +
                      ",\"id\":" + json_string(id) + ",\"modes\":[";
    for (size_t i = 0; i < modes.size(); ++i) {
        // The std::string is needed since the conditional and the literal after it are both plain
        // pointers, which cannot be added.
        out += (i > 0 ? "," : "") + std::string("{\"width\":") + std::to_string(modes[i].width) +
               ",\"height\":" + std::to_string(modes[i].height) +
               ",\"fps\":" + std::to_string(modes[i].fps) + "}";
    }
    out += "],\"settings\":" + measurement_json(m) + ",\"regions\":" + regions_json(regions) +
           ",\"version\":" + json_string(version) +
           ",\"alarms_dropped\":" + std::to_string(alarms_dropped) + "}";
    return out;
}

// Its state value is the one that the discovery messages name in payload_not_available, so the two
// texts must change together.
std::string status_offline_json(void)
{
    return "{\"state\":\"offline\"}";
}

// Expects camera_columns * camera_rows values, row after row. NaN pixels are left out of all
// figures; if every pixel is NaN, the temperatures stay NaN and the positions stay -1.
publish_stats_t publish_frame_stats(const float* celsius)
{
    publish_stats_t s{std::nan(""), std::nan(""), std::nan(""), -1, -1, -1, -1};
    // Summed as double, since a float sum over a whole frame would lose the small digits of later
    // pixels.
    double sum = 0.0;
    size_t count = 0;
    float lo = 0.0f, hi = 0.0f;
    for (int y = 0; y < camera_rows; ++y) {
        const float* row = celsius + static_cast<size_t>(y) * camera_columns;
        for (int x = 0; x < camera_columns; ++x) {
            float v = row[x];
            if (std::isnan(v)) {
                continue;
            }
            // The count == 0 test makes the first valid pixel both minimum and maximum, whatever
            // lo and hi start with. The strict comparison keeps the first of several equal pixels,
            // in row order.
            if (count == 0 || v < lo) {
                lo = v;
                s.min_x = x;
                s.min_y = y;
            }
            if (count == 0 || v > hi) {
                hi = v;
                s.max_x = x;
                s.max_y = y;
            }
            sum += v;
            ++count;
        }
    }
    if (count > 0) {
        s.min_c = lo;
        s.max_c = hi;
        s.mean_c = sum / static_cast<double>(count);
    }
    return s;
}

// Every value other than above and below reads as "clear", the word that the discovery template
// for alarms compares with.
const char* alarm_state_text(int alarm)
{
    return alarm == QUILLET_ALARM_ABOVE ? "above" : alarm == QUILLET_ALARM_BELOW ? "below" : "clear";
}

// The top level figures cover the frame, while those inside regions cover one region each.
// Discovery templates find a region here by name and read max_c or mean_c, so these keys cannot be
// renamed on their own. With region_count 0 the regions pointer is not read.
std::string measurement_message_json(uint64_t sequence, const std::string& time,
                                     const publish_stats_t& stats,
                                     const quillet_region_result_t* regions, int region_count,
                                     uint64_t missed)
{
    std::string out = "{\"sequence\":" + std::to_string(sequence) +
                      ",\"time\":" + json_string(time) +
                      ",\"min_c\":" + json_number(stats.min_c, 2) +
                      ",\"max_c\":" + json_number(stats.max_c, 2) +
                      ",\"mean_c\":" + json_number(stats.mean_c, 2) +
                      ",\"min_x\":" + std::to_string(stats.min_x) +
                      ",\"min_y\":" + std::to_string(stats.min_y) +
                      ",\"max_x\":" + std::to_string(stats.max_x) +
                      ",\"max_y\":" + std::to_string(stats.max_y) + ",\"regions\":[";
    for (int i = 0; i < region_count; ++i) {
        const quillet_region_result_t& r = regions[i];
        out += (i > 0 ? "," : "") + std::string("{\"name\":") + json_string(r.name) +
               ",\"min_c\":" + json_number(r.min_c, 2) + ",\"max_c\":" + json_number(r.max_c, 2) +
               ",\"mean_c\":" + json_number(r.mean_c, 2) +
               ",\"min_x\":" + std::to_string(r.min_x) + ",\"min_y\":" + std::to_string(r.min_y) +
               ",\"max_x\":" + std::to_string(r.max_x) + ",\"max_y\":" + std::to_string(r.max_y) +
               ",\"alarm\":" + json_string(alarm_state_text(r.alarm)) + "}";
    }
    out += "],\"missed\":" + std::to_string(missed) + "}";
    return out;
}

std::string alarm_message_json(const quillet_region_result_t& result,
                               const quillet_region_t& region, int previous_alarm,
                               const std::string& time, uint64_t sequence)
{
    // When an alarm clears, the result no longer says which limit it was about, so the previous
    // alarm decides. With above_c 60, a fall to a maximum of 59.4 is sent as state "clear", value
    // 59.4 and threshold 60.
    int compared = result.alarm != QUILLET_ALARM_NONE ? result.alarm : previous_alarm;
    // A low alarm is judged by the coldest pixel and a high alarm by the hottest. If neither the
    // present nor the previous state is an alarm, the maximum is sent with a NaN threshold.
    double value = compared == QUILLET_ALARM_BELOW ? result.min_c : result.max_c;
    double threshold = compared == QUILLET_ALARM_BELOW  ? region.below_c
                       : compared == QUILLET_ALARM_ABOVE ? region.above_c
                                                         : std::nan("");
    return "{\"region\":" + json_string(result.name) +
           ",\"state\":" + json_string(alarm_state_text(result.alarm)) +
           ",\"value\":" + json_number(value, 2) + ",\"threshold\":" + json_number(threshold, 6) +
           ",\"time\":" + json_string(time) + ",\"sequence\":" + std::to_string(sequence) + "}";
}

// The reason is written only for a refused command.
std::string set_result_json(const std::string& id, bool accepted, const std::string& reason)
{
    std::string out = "{";
    if (!id.empty()) {
        // The id is inserted as it stands, so it must already be JSON text: a string id comes with
        // its quotes, a number without. An empty id leaves the key out.
        out += "\"id\":" + id + ",";
    }
    out += std::string("\"accepted\":") + (accepted ? "true" : "false");
    if (!accepted) {
        out += ",\"reason\":" + json_string(reason);
    }
    return out + "}";
}

// ---- Home Assistant --------------------------------------------------------------------------

std::vector<discovery_message_t> home_assistant_discovery(const std::string& prefix,
                                                          const std::string& node,
                                                          const std::string& camera,
                                                          const std::string& version,
                                                          const std::vector<quillet_region_t>&
                                                              regions)
{
    // Every entity carries the same device identifier, which makes Home Assistant group them under
    // one device.
    std::string device = "\"device\":{\"identifiers\":[" + json_string(node) +
                         "],\"name\":" + json_string("quillet " + camera) +
                         ",\"model\":\"256x192 thermal camera\",\"sw_version\":" +
                         json_string(version) + "}";
    // The template takes state from the status payload, whose "online" and "offline" must match
    // the two payload texts.
    std::string availability = "\"availability_topic\":" + json_string(prefix + "/status") +
                               ",\"availability_template\":\"{{ value_json.state }}\","
                               "\"payload_available\":\"online\","
                               "\"payload_not_available\":\"offline\"";
    std::vector<discovery_message_t> out;
    // Each region gives three messages: sensors for max and mean, and a binary sensor for the
    // alarm. Without regions the list is empty.
    for (const auto& r : regions) {
        std::string name = r.name;
        for (const char* what : {"max", "mean"}) {
            std::string object = node + "_" + name + "_" + what;
            // The measurement message holds all regions in one array, so the template walks
            // through it and prints the value only for the matching name. For a region "door" and
            // "max" it prints r.max_c of the entry named "door".
            std::string templ = "{% for r in value_json.regions %}{% if r.name == '" + name +
                                "' %}{{ r." + what + "_c }}{% endif %}{% endfor %}";
            out.push_back(
                {"homeassistant/sensor/" + node + "/" + name + "_" + what + "/config",
                 "{\"name\":" + json_string(name + " " + what) +
                     ",\"unique_id\":" + json_string(object) +
                     ",\"object_id\":" + json_string(object) +
                     ",\"state_topic\":" + json_string(prefix + "/measurement") +
                     ",\"value_template\":" + json_string(templ) +
                     ",\"device_class\":\"temperature\",\"state_class\":\"measurement\","
                     "\"unit_of_measurement\":\"°C\"," +
                     availability + "," + device + "}"});
        }
        // The suffixes _max, _mean and _alarm keep the three unique ids of a region apart; node
        // must differ between cameras for the same reason.
        std::string object = node + "_" + name + "_alarm";
        out.push_back({"homeassistant/binary_sensor/" + node + "/" + name + "_alarm/config",
                       "{\"name\":" + json_string(name + " alarm") +
                           ",\"unique_id\":" + json_string(object) +
                           ",\"object_id\":" + json_string(object) +
                           ",\"state_topic\":" + json_string(prefix + "/alarm/" + name) +
                           ",\"value_template\":\"{{ 'OFF' if value_json.state == 'clear' else "
                           "'ON' }}\",\"payload_on\":\"ON\",\"payload_off\":\"OFF\","
                           "\"device_class\":\"heat\"," +
                           availability + "," + device + "}"});
    }
    return out;
}

// ---- The frame -------------------------------------------------------------------------------

namespace {

// Highest byte first, as PNG requires for lengths and CRCs: 0x0123 is stored as 00 00 01 23.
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
    // The length counts the data alone, without type and CRC. Keyword "sequence" with text "42"
    // gives 8 + 1 + 2 = 11 bytes of data and a chunk of 23 bytes.
    put_u32(&chunk, static_cast<uint32_t>(data.size()));
    size_t type_at = chunk.size();
    // Going through a std::string leaves out the closing zero, which a loop over the bare literal
    // would copy as a fifth byte.
    for (char c : std::string("tEXt")) {
        chunk.push_back(static_cast<uint8_t>(c));
    }
    chunk.insert(chunk.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    // The CRC covers type and data but not the length, so it starts at type_at, just behind the
    // four length bytes. A CRC over the whole chunk would make readers reject it.
    crc = crc32(crc, chunk.data() + type_at, static_cast<uInt>(chunk.size() - type_at));
    put_u32(&chunk, static_cast<uint32_t>(crc));
    return chunk;
}

} // namespace

// Encodes the raw 16 bit values and adds the sequence and time, so a saved picture can be matched
// with the measurement message of the same frame. Returns 0, or -1 if encoding fails.
int frame_png_with_text(const uint16_t* temperature, uint64_t sequence, const std::string& time,
                        std::vector<uint8_t>* png)
{
    if (png_encode_gray16(temperature, camera_columns, camera_rows, png) != 0) {
        return -1;
    }
    // signature (8 bytes) and IHDR (4 length, 4 type, 13 data, 4 CRC): the text goes after it
    constexpr size_t after_header = 8 + 25;
    // Without this check a short buffer would put the insert position past its end.
    if (png->size() < after_header) {
        return -1;
    }
    std::vector<uint8_t> chunks = text_chunk("sequence", std::to_string(sequence));
    std::vector<uint8_t> more = text_chunk("time", time);
    // Both chunks are joined first, so the image data behind the header is moved only once.
    chunks.insert(chunks.end(), more.begin(), more.end());
    // IHDR must remain the first chunk, so the text cannot go earlier. The other chunks keep their
    // bytes and CRCs, as a PNG holds no offsets that the insertion would shift.
    png->insert(png->begin() + after_header, chunks.begin(), chunks.end());
    return 0;
}
