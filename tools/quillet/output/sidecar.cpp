/*
 * Builds the text that describes a snapshot, and the time stamp that goes into it. The time comes
 * from one reading of the clock, joined from date, milliseconds and zone. The JSON is assembled
 * from the inside out: the view and the region results become values of their own, then the outer
 * object takes them in along with the measurement settings, which are parsed back from their
 * shared text form.
 */
#include "output/sidecar.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "output/file_names.h"
#include "quillet/internal/measurement.h"

std::string view_local_time()
{
    std::tm local{};
    // One call gives both the calendar fields and the milliseconds, so they belong to the same
    // instant.
    const long ms = view_local_now(&local);
    char when[32];
    char zone[8];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local); // +hhmm
    std::string z = zone;
    // ISO 8601's extended form wants a colon in the zone: "+0100" splits after three characters
    // into "+01:00". Text of another length, such as an empty zone, is left as it is.
    if (z.size() == 5) {
        z = z.substr(0, 3) + ":" + z.substr(3);
    }
    char text[64];
    // Padded to three digits, so 7 ms reads .007 and not .7.
    std::snprintf(text, sizeof text, "%s.%03ld%s", when, ms, z.c_str());
    return text;
}

std::string view_sidecar_json(const view_sidecar_t& s)
{
    using json = nlohmann::ordered_json;
    // NaN is null (as the JSON library writes a number that is none)
    json view = {
        {"palette", s.palette},   {"unit", s.unit},           {"rotate", s.rotate},
        {"mirror", s.mirror},     {"flip", s.flip},           {"range_locked", s.range_locked},
        {"range_low_c", s.low_c}, {"range_high_c", s.high_c}, {"isotherm", nullptr}};
    // The key is present either way: null when off, an object with both limits when on.
    if (s.isotherm) {
        view["isotherm"] = {{"low_c", s.isotherm_low_c}, {"high_c", s.isotherm_high_c}};
    }
    // Made an array explicitly, so that a frame without results gives [] and not null.
    json results = json::array();
    for (const quillet_region_result_t& r : s.results) {
        // The length is bounded by the field, as a name that fills it may have no terminator.
        results.push_back({{"name", std::string(r.name, strnlen(r.name, sizeof r.name))},
                           {"min_c", r.min_c},
                           {"max_c", r.max_c},
                           {"mean_c", r.mean_c},
                           {"min_x", r.min_x},
                           {"min_y", r.min_y},
                           {"max_x", r.max_x},
                           {"max_y", r.max_y},
                           {"alarm", r.alarm}});
    }
    // The ordered JSON type keeps the keys in the order written here.
    json j = {{"time", s.time},
              {"camera", s.camera},
              {"sequence", s.sequence},
              {"timestamp_ns", s.timestamp_ns},
              {"scale", s.scale},
              {"picture", s.picture},
              {"raw", s.raw},
              {"view", view},
              // the settings and regions in the form they travel everywhere (a recording's
              // tag, MQTT)
              {"measurement", json::parse(measurement_to_json(&s.measurement, s.regions.data(),
                                                              static_cast<int>(s.regions.size())))},
              {"frame",
               {{"min_c", s.summary.min_c},
                {"max_c", s.summary.max_c},
                {"mean_c", s.summary.mean_c},
                {"min_x", s.summary.min_x},
                {"min_y", s.summary.min_y},
                {"max_x", s.summary.max_x},
                {"max_y", s.summary.max_y}}},
              {"results", results}};
    // a camera's file name need not be UTF-8: its bytes that are not become U+FFFD
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}
