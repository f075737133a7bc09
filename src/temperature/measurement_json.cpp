#include "temperature/measurement_json.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "temperature/measurement_settings.h"

namespace {

const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// ---- Writing ---------------------------------------------------------------------------------

// The shortest text that reads back to the same double; null for NaN (and for the infinities,
// which JSON cannot hold and no check lets through)
void put_number(std::string* out, double value)
{
    if (!std::isfinite(value)) {
        *out += "null";
        return;
    }
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    out->append(text, end.ptr);
}

void put_string(std::string* out, const char* text, size_t length)
{
    *out += '"';
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            *out += escaped;
        } else {
            *out += static_cast<char>(c);
        }
    }
    *out += '"';
}

void put_key(std::string* out, const char* key, bool* first)
{
    if (!*first) {
        *out += ',';
    }
    *first = false;
    put_string(out, key, std::strlen(key));
    *out += ':';
}

void put_region(std::string* out, const quillet_region_t& r)
{
    bool first = true;
    *out += '{';
    put_key(out, "name", &first);
    const void* end = std::memchr(r.name, '\0', sizeof r.name);
    put_string(out, r.name,
               end == nullptr ? sizeof r.name
                              : static_cast<size_t>(static_cast<const char*>(end) - r.name));
    put_key(out, "kind", &first);
    const char* kind = region_kind_name(r.kind);
    if (kind != nullptr) {
        put_string(out, kind, std::strlen(kind));
    } else {
        put_number(out, r.kind); // not a kind: written as it is, refused when read back
    }
    const struct {
        const char* key;
        double value;
    } fields[] = {{"x0", static_cast<double>(r.x0)},
                  {"y0", static_cast<double>(r.y0)},
                  {"x1", static_cast<double>(r.x1)},
                  {"y1", static_cast<double>(r.y1)},
                  {"emissivity", r.emissivity},
                  {"above_c", r.above_c},
                  {"below_c", r.below_c},
                  {"hysteresis_k", r.hysteresis_k}};
    for (const auto& f : fields) {
        put_key(out, f.key, &first);
        put_number(out, f.value);
    }
    *out += '}';
}

// Text from the input as a reason shows it: on one line, control and non-ASCII bytes as \xNN,
// cut after 40 bytes
std::string shown(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size() && i < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > 40) {
        out += "...";
    }
    return out;
}

// ---- Reading: a small JSON tree --------------------------------------------------------------

enum json_kind_t { json_null, json_bool, json_number, json_string, json_array, json_object };

struct json_t {
    json_kind_t kind = json_null;
    size_t at = 0; // byte offset of the value in the text
    double number = 0.0;
    std::string text;
    std::vector<json_t> items;
    std::vector<std::pair<std::string, json_t>> members;
};

struct reader_t {
    const char* text;
    size_t at;
    std::string error; // set once, at the first fault
};

bool fail(reader_t* r, size_t at, const char* format, ...)
{
    if (r->error.empty()) {
        char message[MEASUREMENT_REASON_BYTES];
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
        char located[MEASUREMENT_REASON_BYTES + 32];
        std::snprintf(located, sizeof located, "at byte %u: %s", static_cast<unsigned>(at),
                      message);
        r->error = located;
    }
    return false;
}

void skip_space(reader_t* r)
{
    while (r->text[r->at] == ' ' || r->text[r->at] == '\t' || r->text[r->at] == '\n' ||
           r->text[r->at] == '\r') {
        ++r->at;
    }
}

bool read_value(reader_t* r, json_t* value, int depth);

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool read_number(reader_t* r, json_t* value)
{
    const size_t start = r->at;
    size_t i = start;
    if (r->text[i] == '-') {
        ++i;
    }
    if (r->text[i] == '0') {
        ++i;
    } else if (is_digit(r->text[i])) {
        while (is_digit(r->text[i])) {
            ++i;
        }
    } else {
        return fail(r, start, "a value expected");
    }
    if (r->text[i] == '.') {
        ++i;
        if (!is_digit(r->text[i])) {
            return fail(r, start, "a digit expected after the decimal point");
        }
        while (is_digit(r->text[i])) {
            ++i;
        }
    }
    if (r->text[i] == 'e' || r->text[i] == 'E') {
        ++i;
        if (r->text[i] == '+' || r->text[i] == '-') {
            ++i;
        }
        if (!is_digit(r->text[i])) {
            return fail(r, start, "a digit expected in the exponent");
        }
        while (is_digit(r->text[i])) {
            ++i;
        }
    }
    const std::from_chars_result end = std::from_chars(r->text + start, r->text + i, value->number);
    if (end.ec != std::errc() || !std::isfinite(value->number)) {
        return fail(r, start, "number %.*s out of range", static_cast<int>(i - start),
                    r->text + start);
    }
    value->kind = json_number;
    r->at = i;
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void put_utf8(std::string* out, uint32_t code)
{
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool read_string(reader_t* r, std::string* out)
{
    const size_t start = r->at;
    ++r->at; // the opening quote
    for (;;) {
        const char c = r->text[r->at];
        if (c == '\0') {
            return fail(r, start, "unterminated string");
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            return fail(r, r->at, "control character in a string");
        }
        ++r->at;
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            *out += c;
            continue;
        }
        const char e = r->text[r->at++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            *out += e;
            break;
        case 'b':
            *out += '\b';
            break;
        case 'f':
            *out += '\f';
            break;
        case 'n':
            *out += '\n';
            break;
        case 'r':
            *out += '\r';
            break;
        case 't':
            *out += '\t';
            break;
        case 'u': {
            uint32_t code = 0;
            for (int k = 0; k < 4; ++k) {
                const int digit = hex_digit(r->text[r->at]);
                if (digit < 0) {
                    return fail(r, r->at, "four hex digits expected after \\u");
                }
                code = code * 16 + static_cast<uint32_t>(digit);
                ++r->at;
            }
            put_utf8(out, code); // a name takes only ASCII: anything else is refused by the check
            break;
        }
        default:
            return fail(r, r->at - 1, "unknown escape in a string");
        }
    }
}

bool read_word(reader_t* r, const char* word)
{
    const size_t length = std::strlen(word);
    if (std::strncmp(r->text + r->at, word, length) != 0) {
        return fail(r, r->at, "a value expected");
    }
    r->at += length;
    return true;
}

bool read_value(reader_t* r, json_t* value, int depth)
{
    skip_space(r);
    value->at = r->at;
    if (depth > 8) {
        return fail(r, r->at, "nested too deeply");
    }
    const char c = r->text[r->at];
    if (c == '{') {
        value->kind = json_object;
        ++r->at;
        skip_space(r);
        if (r->text[r->at] == '}') {
            ++r->at;
            return true;
        }
        for (;;) {
            skip_space(r);
            if (r->text[r->at] != '"') {
                return fail(r, r->at, "a key in quotes expected");
            }
            std::pair<std::string, json_t> member;
            if (!read_string(r, &member.first)) {
                return false;
            }
            skip_space(r);
            if (r->text[r->at] != ':') {
                return fail(r, r->at, "':' expected after key \"%s\"", shown(member.first).c_str());
            }
            ++r->at;
            if (!read_value(r, &member.second, depth + 1)) {
                return false;
            }
            value->members.push_back(std::move(member));
            skip_space(r);
            if (r->text[r->at] == ',') {
                ++r->at;
                continue;
            }
            if (r->text[r->at] == '}') {
                ++r->at;
                return true;
            }
            return fail(r, r->at, "',' or '}' expected");
        }
    }
    if (c == '[') {
        value->kind = json_array;
        ++r->at;
        skip_space(r);
        if (r->text[r->at] == ']') {
            ++r->at;
            return true;
        }
        for (;;) {
            json_t item;
            if (!read_value(r, &item, depth + 1)) {
                return false;
            }
            value->items.push_back(std::move(item));
            skip_space(r);
            if (r->text[r->at] == ',') {
                ++r->at;
                continue;
            }
            if (r->text[r->at] == ']') {
                ++r->at;
                return true;
            }
            return fail(r, r->at, "',' or ']' expected");
        }
    }
    if (c == '"') {
        value->kind = json_string;
        return read_string(r, &value->text);
    }
    if (c == 't' || c == 'f') {
        value->kind = json_bool;
        return read_word(r, c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        value->kind = json_null;
        return read_word(r, "null");
    }
    return read_number(r, value);
}

bool parse(const char* text, json_t* root, std::string* error)
{
    reader_t r = {text, 0, {}};
    if (!read_value(&r, root, 0)) {
        *error = r.error;
        return false;
    }
    skip_space(&r);
    if (r.text[r.at] != '\0') {
        fail(&r, r.at, "text after the end of the value");
        *error = r.error;
        return false;
    }
    return true;
}

// ---- Reading: the records --------------------------------------------------------------------

struct apply_t {
    std::string error;
};

bool refuse(apply_t* a, const json_t& v, const char* format, ...)
{
    char message[MEASUREMENT_REASON_BYTES];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char located[MEASUREMENT_REASON_BYTES + 32];
    std::snprintf(located, sizeof located, "at byte %u: %s", static_cast<unsigned>(v.at), message);
    a->error = located;
    return false;
}

// a number, or NaN for null
bool take_double(apply_t* a, const char* key, const json_t& v, double* out)
{
    if (v.kind == json_null) {
        *out = not_a_number;
        return true;
    }
    if (v.kind != json_number) {
        return refuse(a, v, "%s: a number or null expected", key);
    }
    *out = v.number;
    return true;
}

bool take_int(apply_t* a, const char* key, const json_t& v, int32_t* out)
{
    if (v.kind != json_number || v.number != std::floor(v.number) || v.number < -2147483648.0 ||
        v.number > 2147483647.0) {
        return refuse(a, v, "%s: a whole number expected", key);
    }
    *out = static_cast<int32_t>(v.number);
    return true;
}

// refuses a key that an object has twice: which one counts would be a guess
bool unique_keys(apply_t* a, const json_t& object)
{
    for (size_t i = 0; i < object.members.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (object.members[i].first == object.members[j].first) {
                return refuse(a, object.members[i].second, "%s given twice",
                              shown(object.members[i].first).c_str());
            }
        }
    }
    return true;
}

bool take_measurement_field(apply_t* a, const std::string& key, const json_t& v,
                            quillet_measurement_t* m)
{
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
        if (v.kind != json_array || v.items.size() != 5) {
            return refuse(a, v, "planck: an array of five numbers (R1, R2, B, F, O) expected");
        }
        for (int i = 0; i < 5; ++i) {
            if (v.items[i].kind != json_number) {
                return refuse(a, v.items[i], "planck[%d]: a number expected", i);
            }
            m->planck[i] = v.items[i].number;
        }
        return true;
    }
    return refuse(a, v, "unknown key \"%s\"", shown(key).c_str());
}

bool take_region(apply_t* a, const json_t& v, int index, quillet_region_t* r)
{
    region_defaults(r);
    if (v.kind != json_object) {
        return refuse(a, v, "regions[%d]: an object expected", index);
    }
    if (!unique_keys(a, v)) {
        return false;
    }
    char key[48];
    for (const auto& member : v.members) {
        const std::string& name = member.first;
        const json_t& value = member.second;
        std::snprintf(key, sizeof key, "regions[%d].%.16s", index, shown(name).c_str());
        if (name == "name") {
            if (value.kind != json_string) {
                return refuse(a, value, "%s: a string expected", key);
            }
            if (value.text.size() >= QUILLET_REGION_NAME_BYTES ||
                value.text.find('\0') != std::string::npos) {
                return refuse(a, value, "%s: longer than %d characters", key,
                              QUILLET_REGION_NAME_BYTES - 1);
            }
            std::memcpy(r->name, value.text.c_str(), value.text.size() + 1);
        } else if (name == "kind") {
            r->kind = value.kind == json_string ? region_kind_from_name(value.text.c_str()) : -1;
            if (r->kind < 0) {
                return refuse(a, value, "%s: \"spot\", \"box\" or \"line\" expected", key);
            }
        } else if (name == "x0" || name == "y0" || name == "x1" || name == "y1") {
            int32_t* const target = name == "x0"   ? &r->x0
                                    : name == "y0" ? &r->y0
                                    : name == "x1" ? &r->x1
                                                   : &r->y1;
            if (!take_int(a, key, value, target)) {
                return false;
            }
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
        } else {
            return refuse(a, value, "regions[%d]: unknown key \"%s\"", index, shown(name).c_str());
        }
    }
    return true;
}

void copy_reason(const std::string& text, char* reason, size_t reason_size)
{
    if (reason != nullptr && reason_size > 0) {
        std::snprintf(reason, reason_size, "%s", text.c_str());
    }
}

} // namespace

std::string measurement_to_json(const quillet_measurement_t* m, const quillet_region_t* regions,
                                int count)
{
    std::string out = "{";
    bool first = true;
    if (m != nullptr) {
        const struct {
            const char* key;
            double value;
        } fields[] = {
            {"emissivity", m->emissivity}, {"reflected_c", m->reflected_c},
            {"air_c", m->air_c},           {"humidity", m->humidity},
            {"distance_m", m->distance_m}, {"window_transmission", m->window_transmission},
            {"window_c", m->window_c}};
        for (const auto& f : fields) {
            put_key(&out, f.key, &first);
            put_number(&out, f.value);
        }
        put_key(&out, "planck", &first);
        out += '[';
        for (int i = 0; i < 5; ++i) {
            if (i > 0) {
                out += ',';
            }
            put_number(&out, m->planck[i]);
        }
        out += ']';
    }
    if (regions != nullptr) {
        put_key(&out, "regions", &first);
        out += '[';
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                out += ',';
            }
            put_region(&out, regions[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

int measurement_from_json(const char* text, quillet_measurement_t* m, quillet_region_t* regions,
                          int* count, int* regions_given, char* reason, size_t reason_size)
{
    if (text == nullptr) {
        copy_reason("no text", reason, reason_size);
        return -1;
    }
    json_t root;
    std::string error;
    if (!parse(text, &root, &error)) {
        copy_reason(error, reason, reason_size);
        return -1;
    }
    apply_t a;
    if (root.kind != json_object) {
        refuse(&a, root, "an object of measurement settings expected");
        copy_reason(a.error, reason, reason_size);
        return -1;
    }
    if (!unique_keys(&a, root)) {
        copy_reason(a.error, reason, reason_size);
        return -1;
    }
    quillet_measurement_t next_m = {};
    if (m != nullptr) {
        next_m = *m;
    }
    std::vector<quillet_region_t> next_regions;
    bool given = false;
    bool measurement_given = false;
    for (const auto& member : root.members) {
        if (member.first == "regions") {
            if (regions == nullptr || count == nullptr) {
                refuse(&a, member.second, "regions are not taken here");
                break;
            }
            const json_t& list = member.second;
            if (list.kind != json_array) {
                refuse(&a, list, "regions: an array expected");
                break;
            }
            if (list.items.size() > QUILLET_MAX_REGIONS) {
                refuse(&a, list, "regions: %u given, at most %d",
                       static_cast<unsigned>(list.items.size()), QUILLET_MAX_REGIONS);
                break;
            }
            given = true;
            next_regions.resize(list.items.size());
            bool ok = true;
            for (size_t i = 0; i < list.items.size() && ok; ++i) {
                ok = take_region(&a, list.items[i], static_cast<int>(i), &next_regions[i]);
            }
            if (!ok) {
                break;
            }
        } else if (m == nullptr) {
            refuse(&a, member.second, "%s: measurement settings are not taken here",
                   shown(member.first).c_str());
            break;
        } else {
            measurement_given = true;
            if (!take_measurement_field(&a, member.first, member.second, &next_m)) {
                break;
            }
        }
    }
    if (!a.error.empty()) {
        copy_reason(a.error, reason, reason_size);
        return -1;
    }
    if (measurement_given && measurement_check(&next_m, reason, reason_size) != 0) {
        return -1;
    }
    if (given && regions_check(next_regions.data(), static_cast<int>(next_regions.size()), reason,
                               reason_size) != 0) {
        return -1;
    }
    if (m != nullptr) {
        *m = next_m;
    }
    if (given) {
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

int measurement_field_from_json(const char* key, const char* value, quillet_measurement_t* m,
                                char* reason, size_t reason_size)
{
    if (key == nullptr || value == nullptr || m == nullptr) {
        copy_reason("no key, value or settings", reason, reason_size);
        return -1;
    }
    if (std::strcmp(key, "regions") == 0) {
        copy_reason("regions are set as a whole, not as a field", reason, reason_size);
        return -1;
    }
    std::string text = "{";
    put_string(&text, key, std::strlen(key));
    text += ':';
    text += value;
    text += '}';
    quillet_measurement_t next = *m;
    char inner[MEASUREMENT_REASON_BYTES + 32] = "";
    if (measurement_from_json(text.c_str(), &next, nullptr, nullptr, nullptr, inner,
                              sizeof inner) != 0) {
        // offsets of the wrapped text mean nothing to the caller: say the field instead
        const char* message = inner;
        if (std::strncmp(inner, "at byte ", 8) == 0) {
            const char* colon = std::strstr(inner, ": ");
            message = colon != nullptr ? colon + 2 : inner;
        }
        if (reason != nullptr && reason_size > 0) {
            std::snprintf(reason, reason_size, "%s=%s: %s", shown(key).c_str(),
                          shown(value).c_str(), message);
        }
        return -1;
    }
    *m = next;
    return 0;
}
