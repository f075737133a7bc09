/*
 * Converts measurement settings and region records to one line of JSON and back, with a short
 * reason for text it refuses. Writing builds a tree from the records and dumps it. Reading parses
 * the text into a tree, refusing double keys and deep nesting on the way, then lays the tree's
 * values over copies of the caller's records, checks the result and copies it back only when
 * nothing failed. The three reading entries share that path and differ in what they feed it: a
 * whole text, a recording's text whose unknown keys are skipped and listed, or one key with its
 * value. The first fault ends the walk over the keys and travels as text in a shared state record.
 */
#include "temperature/measurement_json.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temperature/measurement_settings.h"

namespace {

// Objects keep their keys in the order of the text, so that the first fault is the first one
// a reader of the text meets.
using json_t = nlohmann::ordered_json;

// Stands for null in memory: take_double stores it for null and number_value writes it as null, so
// a value that is not set survives a round trip.
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Containers nested deeper than this are refused: the settings need three levels.
constexpr int max_depth = 8;

// ---- Writing ---------------------------------------------------------------------------------

// A double as the writer takes it: null for NaN (and for the infinities, which JSON cannot hold
// and no check lets through); a whole number as an integer, so that 20 is written "20", not
// "20.0" (-0 stays a double, which keeps its sign); any other value in the shortest text that
// reads back to the same double.
json_t number_value(double value)
{
    if (!std::isfinite(value)) {
        return nullptr;
    }
    const double exact_limit = 9007199254740992.0; // 2^53: every whole double below is exact
    // The magnitude test also keeps the cast below within int64_t: 1e300 is whole as well, but
    // goes out as a double.
    if (value == std::trunc(value) && std::fabs(value) < exact_limit &&
        !(value == 0.0 && std::signbit(value))) {
        return static_cast<int64_t>(value);
    }
    return value;
}

// Bytes that are not UTF-8 come out as U+FFFD rather than stopping the writer.
std::string dump(const json_t& value)
{
    return value.dump(-1, ' ', false, json_t::error_handler_t::replace);
}

// The keys up to hysteresis_k are written for each region, the later ones only when in use.
// take_region must know every key written here, or a text from this writer is refused on reading.
json_t region_value(const quillet_region_t& r)
{
    json_t out = json_t::object();
    // The name may fill its array with no terminator, so the search stops at the array's end and
    // the full size then counts as the length.
    const void* end = std::memchr(r.name, '\0', sizeof r.name);
    out["name"] = std::string(
        r.name, end == nullptr ? sizeof r.name
                               : static_cast<size_t>(static_cast<const char*>(end) - r.name));
    const char* kind = region_kind_name(r.kind);
    if (kind != nullptr) {
        out["kind"] = kind;
    } else {
        out["kind"] = r.kind; // not a kind: written as it is, refused when read back
    }
    out["x0"] = r.x0;
    out["y0"] = r.y0;
    out["x1"] = r.x1;
    out["y1"] = r.y1;
    out["emissivity"] = number_value(r.emissivity);
    out["above_c"] = number_value(r.above_c);
    out["below_c"] = number_value(r.below_c);
    out["hysteresis_k"] = number_value(r.hysteresis_k);
    // the rules of the grown record only where they are in use, so that a region without them
    // is written as before and an older reader still takes it
    if ((r.warn & QUILLET_WARN_ABOVE) != 0) {
        out["warn_above_c"] = number_value(r.warn_above_c);
    }
    // The bit decides, not the level: a level whose bit is clear is left out. A set bit with a NaN
    // level is written as null, which take_region reads back as a clear bit.
    if ((r.warn & QUILLET_WARN_BELOW) != 0) {
        out["warn_below_c"] = number_value(r.warn_below_c);
    }
    if (r.dwell_s != 0.0) {
        out["dwell_s"] = number_value(r.dwell_s);
    }
    // NaN needs its own test, because NaN != 0.0 is true. The window goes with the rise: without a
    // rise, a window that differs from the default is not written.
    if (!std::isnan(r.rise_k_per_min) && r.rise_k_per_min != 0.0) {
        out["rise_k_per_min"] = number_value(r.rise_k_per_min);
        out["rise_window_s"] = number_value(r.rise_window_s);
    }
    if (r.value != QUILLET_VALUE_DEFAULT) {
        const char* value = region_value_name(r.value);
        if (value != nullptr) {
            out["value"] = value;
        } else {
            out["value"] = r.value; // not a value: written as it is, refused when read back
        }
    }
    // Bounded like the name above. An empty reference is left out, and the reader then keeps what
    // region_defaults put there.
    const void* reference_end = std::memchr(r.reference, '\0', sizeof r.reference);
    if (r.reference[0] != '\0') {
        out["reference"] = std::string(
            r.reference,
            reference_end == nullptr
                ? sizeof r.reference
                : static_cast<size_t>(static_cast<const char*>(reference_end) - r.reference));
    }
    return out;
}

// Text from the input as a reason shows it: on one line, control and non-ASCII bytes as \xNN,
// cut after limit bytes
std::string shown(const std::string& text, size_t limit = 40)
{
    std::string out;
    // The limit counts bytes of the input, not of the result: 40 bytes that all need escaping give
    // 160 characters, plus the dots.
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        // Unsigned, so that a byte from 0x80 up prints as two digits: 0xE9 gives \xE9, where a
        // negative char would be widened to FFFFFFE9.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

// ---- Reading: the text -----------------------------------------------------------------------

// Thrown out of the parser's callback to stop at a fault that JSON itself allows
struct refused_t {
    std::string reason;
};

// The parser's message without its exception tag and line/column prefix, on one line
std::string parser_message(const char* what)
{
    return json_parser_reason(what, MEASUREMENT_REASON_BYTES);
}

// One JSON value from text: 0, or -1 with "at byte N: ..." for text that is no JSON, a key an
// object has twice (which one counts would be a guess) or containers nested too deeply.
int parse_text(const std::string& text, json_t* out, std::string* error)
{
    // Works as a stack with one list for each open object; arrays add none. In
    // {"regions":[{"x0":1},{"x0":2}]} each region has its own list, so x0 is not a double key,
    // while a second "regions" in the outer object would be.
    std::vector<std::vector<std::string>> open_keys; // the keys of each object being read
    const json_t::parser_callback_t check = [&open_keys](int depth, json_t::parse_event_t event,
                                                         json_t& parsed) {
        switch (event) {
        case json_t::parse_event_t::object_start:
        case json_t::parse_event_t::array_start:
            // The outermost container arrives with depth 0, so eight levels pass and the ninth is
            // refused.
            if (depth >= max_depth) {
                throw refused_t{"nested more than " + std::to_string(max_depth) + " deep"};
            }
            if (event == json_t::parse_event_t::object_start) {
                open_keys.emplace_back();
            }
            break;
        case json_t::parse_event_t::object_end:
            open_keys.pop_back();
            break;
        // Here parsed holds the key itself, its value not yet read. Doubles must be caught at this
        // point, because the finished tree holds each key once and no longer shows them.
        case json_t::parse_event_t::key: {
            const std::string& key = parsed.get_ref<const std::string&>();
            std::vector<std::string>& keys = open_keys.back();
            for (const std::string& seen : keys) {
                if (seen == key) {
                    throw refused_t{shown(key) + " given twice"};
                }
            }
            keys.push_back(key);
            break;
        }
        default:
            break;
        }
        // True keeps the value in the tree; false would drop it silently, so faults are thrown
        // instead.
        return true;
    };
    // The output is assigned only when the whole text parsed. parse_error derives from exception
    // and must be caught first, or its byte position would be lost. The library counts bytes from
    // 1 and the reason counts from 0, so its byte 8 is reported as "at byte 7".
    try {
        *out = json_t::parse(text, check);
    } catch (const refused_t& refused) {
        *error = refused.reason;
        return -1;
    } catch (const json_t::parse_error& e) {
        *error = "at byte " + std::to_string(e.byte > 0 ? e.byte - 1 : 0) + ": " +
                 parser_message(e.what());
        return -1;
    } catch (const json_t::exception& e) { // a number out of range
        *error = parser_message(e.what());
        return -1;
    }
    return 0;
}

// ---- Reading: the records --------------------------------------------------------------------

struct apply_t {
    // Empty as long as nothing has failed. apply_object takes a non-empty text as the sign of
    // failure, so a refusal must leave a message here.
    std::string error;
    // A recording's settings: unknown keys are named here and skipped (null: refused).
    std::vector<std::string>* skipped = nullptr;
};

// Returns false in every case, so that a reader can refuse and return in one statement. A later
// call replaces the earlier message, which lets take_region put its own wording over that of
// take_double. Messages longer than the buffer are cut.
bool refuse(apply_t* a, const char* format, ...)
{
    char message[MEASUREMENT_REASON_BYTES];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    a->error = message;
    return false;
}

// An unknown key (shown as the text names it): named and skipped where a recording's settings
// are read, else refused with reason.
bool unknown_key(apply_t* a, const std::string& shown_key, const char* reason)
{
    // True tells the caller to go on with the next key as if this one had been taken.
    if (a->skipped != nullptr) {
        a->skipped->push_back(shown_key);
        return true;
    }
    // The reason contains text from the input, so it is passed as an argument: a % in a key would
    // otherwise be read as a conversion.
    return refuse(a, "%s", reason);
}

// a number, or NaN for null
bool take_double(apply_t* a, const char* key, const json_t& v, double* out)
{
    if (v.is_null()) {
        *out = not_a_number;
        return true;
    }
    // Accepts whole and fractional numbers alike. Ranges are not looked at here; apply_object runs
    // the checks once all keys are in.
    if (!v.is_number()) {
        return refuse(a, "%s: a number or null expected", key);
    }
    *out = v.get<double>();
    return true;
}

// The library keeps numbers in three forms: 5 is unsigned, -5 is signed, 5.0 is floating. Each is
// compared with the int32_t range in its own type before the cast. 2147483648 arrives as unsigned,
// exceeds INT32_MAX and falls through to the refusal at the end, as 5.5 does.
bool take_int(apply_t* a, const char* key, const json_t& v, int32_t* out)
{
    // is_number_integer is true for unsigned values too, so they are excluded here and compared as
    // uint64_t in the next branch; read as int64_t, a huge one could turn negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const int64_t n = v.get<int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX) {
            *out = static_cast<int32_t>(n);
            return true;
        }
    } else if (v.is_number_unsigned()) {
        const uint64_t n = v.get<uint64_t>();
        if (n <= static_cast<uint64_t>(INT32_MAX)) {
            *out = static_cast<int32_t>(n);
            return true;
        }
    } else if (v.is_number_float()) { // 5.0 is a whole number too
        const double n = v.get<double>();
        // Both limits are exact as doubles, and the test comes before the cast, which is undefined
        // for a value outside the range of int32_t.
        if (n == std::floor(n) && n >= -2147483648.0 && n <= 2147483647.0) {
            *out = static_cast<int32_t>(n);
            return true;
        }
    }
    return refuse(a, "%s: a whole number expected", key);
}

// Writes straight into m and may leave it half changed on a refusal, for instance when the third
// planck number is a string. That is why apply_object passes its own copy.
bool take_measurement_field(apply_t* a, const std::string& key, const json_t& v,
                            quillet_measurement_t* m)
{
    // Paired by position with names below: a new field goes into both at the same place, and into
    // measurement_to_json to be written.
    double* const fields[] = {&m->emissivity, &m->reflected_c,         &m->air_c,   &m->humidity,
                              &m->distance_m, &m->window_transmission, &m->window_c};
    const char* const names[] = {"emissivity", "reflected_c",         "air_c",   "humidity",
                                 "distance_m", "window_transmission", "window_c"};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        if (key == names[i]) {
            return take_double(a, names[i], v, fields[i]);
        }
    }
    if (key == "planck") {
        if (!v.is_array() || v.size() != 5) {
            return refuse(a, "planck: an array of five numbers (R1, R2, B, F, O) expected");
        }
        // null is refused here, unlike in the other fields, because take_double is not used.
        for (size_t i = 0; i < 5; ++i) {
            if (!v[i].is_number()) {
                return refuse(a, "planck[%u]: a number expected", static_cast<unsigned>(i));
            }
            m->planck[i] = v[i].get<double>();
        }
        return true;
    }
    char reason[MEASUREMENT_REASON_BYTES];
    std::snprintf(reason, sizeof reason, "unknown key \"%s\"", shown(key).c_str());
    return unknown_key(a, shown(key), reason);
}

// Starts from the defaults, so a key that is absent keeps its default and nothing carries over
// from a region set earlier. Keys are taken in the order of the text, and the first refusal ends
// the region.
bool take_region(apply_t* a, const json_t& v, int index, quillet_region_t* r)
{
    region_defaults(r);
    if (!v.is_object()) {
        return refuse(a, "regions[%d]: an object expected", index);
    }
    char key[48];
    bool second_point = false;
    for (const auto& member : v.items()) {
        const std::string& name = member.key();
        const json_t& value = member.value();
        // A label for messages, such as "regions[3].emissivity". The cut at 16 characters keeps it
        // within the buffer for any index, and every known key fits (the longest has 14). The
        // comparisons below use the full name, not this label.
        std::snprintf(key, sizeof key, "regions[%d].%.16s", index, shown(name).c_str());
        if (name == "name") {
            if (!value.is_string()) {
                return refuse(a, "%s: a string expected", key);
            }
            const std::string& text = value.get_ref<const std::string&>();
            // One byte is kept for the terminator, and the length counts UTF-8 bytes, so a
            // non-ASCII letter uses up more than one. A NUL inside the text is refused as well,
            // since the stored name would end there.
            if (text.size() >= QUILLET_REGION_NAME_BYTES || text.find('\0') != std::string::npos) {
                return refuse(a, "%s: longer than %d characters", key,
                              QUILLET_REGION_NAME_BYTES - 1);
            }
            std::memcpy(r->name, text.c_str(), text.size() + 1);
        } else if (name == "kind") {
            // Anything but a string becomes -1, so the bare number that region_value writes for an
            // unknown kind is refused here.
            r->kind = value.is_string()
                          ? region_kind_from_name(value.get_ref<const std::string&>().c_str())
                          : -1;
            if (r->kind < 0) {
                // worded as before the mask came (hosts match it); the docs name the fourth
                return refuse(a, "%s: \"spot\", \"box\" or \"line\" expected", key);
            }
        } else if (name == "x0" || name == "y0" || name == "x1" || name == "y1") {
            int32_t* const target = name == "x0"   ? &r->x0
                                    : name == "y0" ? &r->y0
                                    : name == "x1" ? &r->x1
                                                   : &r->y1;
            if (!take_int(a, key, value, target)) {
                return false;
            }
            // Either of the two counts as a second point.
            second_point = second_point || name == "x1" || name == "y1";
        } else if (name == "emissivity") {
            if (!take_double(a, key, value, &r->emissivity)) {
                return false;
            }
        } else if (name == "above_c") {
            if (!take_double(a, key, value, &r->above_c)) {
                return false;
            }
        } else if (name == "below_c") {
            if (!take_double(a, key, value, &r->below_c)) {
                return false;
            }
        } else if (name == "hysteresis_k") {
            if (!take_double(a, key, value, &r->hysteresis_k)) {
                return false;
            }
        } else if (name == "warn_above_c" || name == "warn_below_c") {
            const bool above = name == "warn_above_c";
            double* level = above ? &r->warn_above_c : &r->warn_below_c;
            const int32_t bit = above ? QUILLET_WARN_ABOVE : QUILLET_WARN_BELOW;
            if (!take_double(a, key, value, level)) {
                return false;
            }
            // A number switches the warning on and null switches it off: 80 for warn_above_c sets
            // the bit, null clears it and leaves the level NaN. The other warning's bit is
            // untouched.
            r->warn = std::isnan(*level) ? (r->warn & ~bit) : (r->warn | bit);
        } else if (name == "dwell_s") {
            // null is tested first, because take_double would accept it and store NaN. For a wrong
            // type, the refusal below replaces the message take_double left.
            if (value.is_null() || !take_double(a, key, value, &r->dwell_s)) {
                return refuse(a, "%s: a number of seconds expected (0 - 3600)", key);
            }
        } else if (name == "rise_k_per_min") {
            if (!take_double(a, key, value, &r->rise_k_per_min)) {
                return false;
            }
        } else if (name == "rise_window_s") {
            // given, it is checked with or without a rise (a window of 0 is a mistake either way)
            if (value.is_null() || !take_double(a, key, value, &r->rise_window_s) ||
                !(r->rise_window_s >= 1.0 && r->rise_window_s <= 600.0)) {
                // The value is shown as JSON text, so a window of 0 in the first region reads
                // "regions[0].rise_window_s: 0 is not a number of seconds from 1 to 600".
                return refuse(a, "%s: %s is not a number of seconds from 1 to 600", key,
                              shown(value.dump()).c_str());
            }
        } else if (name == "value") {
            r->value = value.is_string()
                           ? region_value_from_name(value.get_ref<const std::string&>().c_str())
                           : -1;
            if (r->value < 0) {
                return refuse(a, "%s: \"max\", \"min\", \"mean\" or \"default\" expected", key);
            }
        } else if (name == "reference") {
            if (!value.is_string() && !value.is_null()) {
                return refuse(a, "%s: a region's name, \"air\" or null expected", key);
            }
            // null and "" mean the same: the copy below then stores just the terminator. The name
            // is not looked up here, as the region it refers to may come later in the array.
            const std::string text =
                value.is_null() ? std::string() : value.get_ref<const std::string&>();
            if (text.size() >= QUILLET_REGION_NAME_BYTES || text.find('\0') != std::string::npos) {
                return refuse(a, "%s: longer than %d characters", key,
                              QUILLET_REGION_NAME_BYTES - 1);
            }
            std::memcpy(r->reference, text.c_str(), text.size() + 1);
        } else {
            char reason[MEASUREMENT_REASON_BYTES];
            std::snprintf(reason, sizeof reason, "regions[%d]: unknown key \"%s\"", index,
                          shown(name).c_str());
            // When skipped, the label goes into the list, so the host sees which region held the
            // key.
            if (!unknown_key(a, key, reason)) {
                return false;
            }
        }
    }
    // Tested after the loop because keys come in any order: "kind" may precede or follow the
    // coordinates.
    if (r->kind == QUILLET_REGION_MASK && !second_point) {
        return refuse(a, "regions[%d]: a mask is a box, not a spot: give x1 and y1", index);
    }
    return true;
}

// A null or zero-sized buffer means the caller wants no reason. Otherwise the text is cut to fit
// and always terminated.
void copy_reason(const std::string& text, char* reason, size_t reason_size)
{
    if (reason != nullptr && reason_size > 0) {
        std::snprintf(reason, reason_size, "%s", text.c_str());
    }
}

// Applies a parsed object as measurement_from_json describes: all of it, or nothing and -1.
int apply_object(const json_t& root, quillet_measurement_t* m, quillet_region_t* regions,
                 int* count, int* regions_given, char* reason, size_t reason_size,
                 std::vector<std::string>* skipped = nullptr)
{
    apply_t a;
    a.skipped = skipped;
    if (!root.is_object()) {
        copy_reason("an object of measurement settings expected", reason, reason_size);
        return -1;
    }
    // Starts from the caller's current values, so {"air_c":25} changes that one field and the
    // others stay. Regions are not merged in this way: a given array replaces the old list
    // entirely.
    quillet_measurement_t next_m = {};
    if (m != nullptr) {
        next_m = *m;
    }
    std::vector<quillet_region_t> next_regions;
    bool given = false;
    bool measurement_given = false;
    for (const auto& member : root.items()) {
        const std::string& key = member.key();
        const json_t& value = member.value();
        if (key == "regions") {
            // Both pointers are needed to hand regions back; measurement_field_from_json passes
            // neither.
            if (regions == nullptr || count == nullptr) {
                refuse(&a, "regions are not taken here");
                break;
            }
            if (!value.is_array()) {
                refuse(&a, "regions: an array expected");
                break;
            }
            // Tested before any element is read. The caller's array gets up to this many records
            // with no size passed in, so it must have room for QUILLET_MAX_REGIONS.
            if (value.size() > QUILLET_MAX_REGIONS) {
                refuse(&a, "regions: %u given, at most %d", static_cast<unsigned>(value.size()),
                       QUILLET_MAX_REGIONS);
                break;
            }
            // Set for an empty array too: "regions": [] clears the list, while a text without the
            // key leaves the caller's regions and count alone.
            given = true;
            next_regions.resize(value.size());
            bool ok = true;
            for (size_t i = 0; i < value.size() && ok; ++i) {
                ok = take_region(&a, value[i], static_cast<int>(i), &next_regions[i]);
            }
            if (!ok) {
                break;
            }
        } else if (m == nullptr) {
            refuse(&a, "%s: measurement settings are not taken here", shown(key).c_str());
            break;
        } else {
            measurement_given = true;
            if (!take_measurement_field(&a, key, value, &next_m)) {
                break;
            }
        }
    }
    // The breaks above only leave the loop; the message tells a fault from a normal end.
    if (!a.error.empty()) {
        copy_reason(a.error, reason, reason_size);
        return -1;
    }
    // Checks the merged settings, not just the keys given. A text with regions alone skips this,
    // so it is not refused over settings it does not touch.
    if (measurement_given && measurement_check(&next_m, reason, reason_size) != 0) {
        return -1;
    }
    if (given && regions_check(next_regions.data(), static_cast<int>(next_regions.size()), reason,
                               reason_size) != 0) {
        return -1;
    }
    // Nothing from here on can fail, which is what makes the change all or nothing. A new check
    // belongs above this point.
    if (m != nullptr) {
        *m = next_m;
    }
    if (given) {
        // An empty vector may return a null data pointer, which memcpy must not get even for zero
        // bytes.
        if (!next_regions.empty()) {
            std::memcpy(regions, next_regions.data(),
                        sizeof(quillet_region_t) * next_regions.size());
        }
        *count = static_cast<int>(next_regions.size());
    }
    if (regions_given != nullptr) {
        *regions_given = given ? 1 : 0;
    }
    return 0;
}

} // namespace

// A null m or regions leaves out its part. Non-null regions with count 0 give "regions":[], which
// clears the list when read back, whereas null regions give no key and leave the reader's list as
// it is.
std::string measurement_to_json(const quillet_measurement_t* m, const quillet_region_t* regions,
                                int count)
{
    json_t out = json_t::object();
    if (m != nullptr) {
        out["emissivity"] = number_value(m->emissivity);
        out["reflected_c"] = number_value(m->reflected_c);
        out["air_c"] = number_value(m->air_c);
        out["humidity"] = number_value(m->humidity);
        out["distance_m"] = number_value(m->distance_m);
        out["window_transmission"] = number_value(m->window_transmission);
        out["window_c"] = number_value(m->window_c);
        json_t planck = json_t::array();
        // The order in the array is the meaning: the reader fills the same positions and has no
        // names to go by.
        for (double p : m->planck) {
            planck.push_back(number_value(p));
        }
        out["planck"] = std::move(planck);
    }
    if (regions != nullptr) {
        json_t list = json_t::array();
        for (int i = 0; i < count; ++i) {
            list.push_back(region_value(regions[i]));
        }
        out["regions"] = std::move(list);
    }
    return dump(out);
}

// Passes no list for skipped keys, so a single unknown key refuses the whole text and leaves the
// caller's records unchanged.
int measurement_from_json(const char* text, quillet_measurement_t* m, quillet_region_t* regions,
                          int* count, int* regions_given, char* reason, size_t reason_size)
{
    if (text == nullptr) {
        copy_reason("no text", reason, reason_size);
        return -1;
    }
    json_t root;
    std::string error;
    if (parse_text(text, &root, &error) != 0) {
        copy_reason(error, reason, reason_size);
        return -1;
    }
    return apply_object(root, m, regions, count, regions_given, reason, reason_size);
}

int measurement_from_recorded_json(const char* text, quillet_measurement_t* m,
                                   quillet_region_t* regions, int* count, int* regions_given,
                                   std::string* skipped, char* reason, size_t reason_size)
{
    if (text == nullptr) {
        copy_reason("no text", reason, reason_size);
        return -1;
    }
    json_t root;
    std::string error;
    if (parse_text(text, &root, &error) != 0) {
        copy_reason(error, reason, reason_size);
        return -1;
    }
    std::vector<std::string> names;
    const int rc =
        apply_object(root, m, regions, count, regions_given, reason, reason_size, &names);
    // Filled on a refusal as well, with the names met before the fault; only a null or unparsable
    // text leaves the string as it was. Two names come out as "a, b".
    if (skipped != nullptr) {
        skipped->clear();
        for (const std::string& name : names) {
            *skipped += (skipped->empty() ? "" : ", ") + name;
        }
    }
    return rc;
}

// Changes one field of m, with the same checks as a whole text: key air_c and value 25 become the
// object {"air_c":25}, which is laid over the current settings.
int measurement_field_from_json(const char* key, const char* value, quillet_measurement_t* m,
                                char* reason, size_t reason_size)
{
    if (key == nullptr || value == nullptr || m == nullptr) {
        copy_reason("no key, value or settings", reason, reason_size);
        return -1;
    }
    if (std::strcmp(key, "regions") == 0) {
        // Refused before parsing, so that the reason says how regions are set.
        copy_reason("regions are set as a whole, not as a field", reason, reason_size);
        return -1;
    }
    // the value alone is parsed, so that it can never carry keys of its own
    json_t field;
    std::string error;
    char inner[MEASUREMENT_REASON_BYTES + 32] = "";
    int rc = parse_text(value, &field, &error);
    if (rc != 0) {
        copy_reason(error, inner, sizeof inner);
    } else {
        json_t object = json_t::object();
        object[key] = std::move(field);
        rc = apply_object(object, m, nullptr, nullptr, nullptr, inner, sizeof inner);
    }
    if (rc != 0) {
        if (reason != nullptr && reason_size > 0) {
            // Puts the input before the reason. For key air_c and value "hot" it gives:
            // air_c="hot": air_c: a number or null expected.
            std::snprintf(reason, reason_size, "%s=%s: %s", shown(key).c_str(),
                          shown(value).c_str(), inner);
        }
        return -1;
    }
    return 0;
}

std::string json_parser_reason(const char* what, size_t limit)
{
    std::string text = what;
    const size_t tag = text.find("] ");
    if (tag != std::string::npos && text.compare(0, 1, "[") == 0) {
        text.erase(0, tag + 2);
    }
    // Limited to parse errors, because in other messages a ": " may belong to the message itself,
    // and cutting there would lose its start.
    if (text.compare(0, 11, "parse error") == 0) {
        const size_t colon = text.find(": ");
        if (colon != std::string::npos) {
            text.erase(0, colon + 2);
        }
    }
    return shown(text, limit);
}
