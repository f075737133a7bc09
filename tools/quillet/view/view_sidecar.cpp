/*
 * Builds JSON text that describes one view: its settings, measurement settings, whole-frame
 * summary and each region's result. view_sidecar_json assembles the text by plain concatenation
 * and writes no file. Each value passes through a small helper that turns it into valid JSON,
 * except integers, which std::to_string writes in full. view_local_time stands apart and formats
 * the current local time as a string.
 */
#include "view/view_sidecar.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "output/file_names.h"
#include "quillet/internal/measurement.h"

namespace {

// JSON has no NaN or infinity, so a value that could not be measured becomes null. Others keep
// seven significant digits: 23.456789 is written 23.45679.
std::string number(double v)
{
    if (!std::isfinite(v)) {
        return "null";
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.7g", v);
    return text;
}

std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Gives the JSON words; a bool added straight to a std::string would be taken as a single
// character.
const char* boolean(bool b)
{
    return b ? "true" : "false";
}

} // namespace

std::string view_local_time()
{
    std::tm local{};
    const long ms = view_local_now(&local);
    char when[32];
    char zone[8];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local); // +hhmm
    std::string z = zone;
    // Puts a colon into the zone, +0200 becoming +02:00. A zone text of another length, such as an
    // empty one, is left as it is.
    if (z.size() == 5) {
        z = z.substr(0, 3) + ":" + z.substr(3);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03ld%s", when, ms, z.c_str());
    return text;
}

std::string view_sidecar_json(const view_sidecar_t& s)
{
    const view_settings_t& v = s.settings;
    std::string j = "{\n";
    j += "  \"time\": " + quoted(s.time) + ",\n";
    j += "  \"camera\": " + quoted(s.camera) + ",\n";
    // The sequence and timestamp skip number(), whose seven digits would round large integers.
    j += "  \"sequence\": " + std::to_string(s.sequence) + ",\n";
    j += "  \"timestamp_ns\": " + std::to_string(s.timestamp_ns) + ",\n";
    j += "  \"scale\": " + number(s.scale) + ",\n";
    j += "  \"picture\": " + quoted(s.picture) + ",\n";
    j += "  \"raw\": " + quoted(s.raw) + ",\n";
    // The range written here is the sidecar's own low_c and high_c, not the settings' locked
    // range. The isotherm's limits appear only when it is on; otherwise the whole member is null.
    j += "  \"view\": {\"palette\": " + quoted(view_palette_name(v.palette)) +
         ", \"unit\": " + quoted(view_unit_letter(v.unit)) +
         ", \"rotate\": " + std::to_string(v.orientation.rotate) +
         ", \"mirror\": " + boolean(v.orientation.mirror) +
         ", \"flip\": " + boolean(v.orientation.flip) +
         ", \"range_locked\": " + boolean(v.range_locked) +
         ", \"range_low_c\": " + number(s.low_c) + ", \"range_high_c\": " + number(s.high_c) +
         ", \"isotherm\": " +
         (v.isotherm ? "{\"low_c\": " + number(v.isotherm_low_c) +
                           ", \"high_c\": " + number(v.isotherm_high_c) + "}"
                     : std::string("null")) +
         "},\n";
    // the settings and regions in the form they travel everywhere (a recording's tag, MQTT)
    j += "  \"measurement\": " +
         measurement_to_json(&s.measurement, s.regions.data(), static_cast<int>(s.regions.size())) +
         ",\n";
    j += "  \"frame\": {\"min_c\": " + number(s.summary.min_c) +
         ", \"max_c\": " + number(s.summary.max_c) + ", \"mean_c\": " + number(s.summary.mean_c) +
         ", \"min_x\": " + std::to_string(s.summary.min_x) +
         ", \"min_y\": " + std::to_string(s.summary.min_y) +
         ", \"max_x\": " + std::to_string(s.summary.max_x) +
         ", \"max_y\": " + std::to_string(s.summary.max_y) + "},\n";
    j += "  \"results\": [";
    for (size_t i = 0; i < s.results.size(); ++i) {
        const quillet_region_result_t& r = s.results[i];
        // The comma goes before each entry but the first, so none trails the last one.
        j += std::string(i ? "," : "") + "\n    {\"name\": " + quoted(r.name) +
             ", \"min_c\": " + number(r.min_c) + ", \"max_c\": " + number(r.max_c) +
             ", \"mean_c\": " + number(r.mean_c) + ", \"min_x\": " + std::to_string(r.min_x) +
             ", \"min_y\": " + std::to_string(r.min_y) + ", \"max_x\": " + std::to_string(r.max_x) +
             ", \"max_y\": " + std::to_string(r.max_y) + ", \"alarm\": " + std::to_string(r.alarm) +
             "}";
    }
    // Without results the array closes on its own line as []. This is the object's last member, so
    // no comma follows.
    j += s.results.empty() ? "]\n" : "\n  ]\n";
    j += "}\n";
    return j;
}
