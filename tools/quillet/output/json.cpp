#include "output/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "quillet/internal/measurement.h"

namespace {

// Objects keep their members in the order of the text.
using json_t = nlohmann::ordered_json;

constexpr int max_depth = 32;

// Bytes that are not UTF-8 come out as U+FFFD rather than stopping the writer.
std::string dump(const json_t& value)
{
    return value.dump(-1, ' ', false, json_t::error_handler_t::replace);
}

// A double for the writer: null when not finite, a whole number as an integer ("20", not
// "20.0"; -0 stays a double and keeps its sign), any other in the shortest text that reads
// back to the same double.
json_t number_value(double value)
{
    if (!std::isfinite(value)) {
        return nullptr;
    }
    const double exact_limit = 9007199254740992.0; // 2^53: every whole double below is exact
    if (value == std::trunc(value) && std::fabs(value) < exact_limit &&
        !(value == 0.0 && std::signbit(value))) {
        return static_cast<int64_t>(value);
    }
    return value;
}

json_t to_json(const json_value_t& value)
{
    switch (value.kind) {
    case JSON_NULL:
        return nullptr;
    case JSON_BOOL:
        return value.boolean;
    case JSON_NUMBER:
        return number_value(value.number);
    case JSON_STRING:
        return value.text;
    case JSON_ARRAY: {
        json_t out = json_t::array();
        for (const json_value_t& item : value.items) {
            out.push_back(to_json(item));
        }
        return out;
    }
    case JSON_OBJECT: {
        json_t out = json_t::object();
        for (size_t i = 0; i < value.items.size() && i < value.names.size(); ++i) {
            out[value.names[i]] = to_json(value.items[i]);
        }
        return out;
    }
    }
    return nullptr;
}

void from_json(const json_t& in, json_value_t* out)
{
    switch (in.type()) {
    case json_t::value_t::boolean:
        out->kind = JSON_BOOL;
        out->boolean = in.get<bool>();
        break;
    case json_t::value_t::number_integer:
    case json_t::value_t::number_unsigned:
    case json_t::value_t::number_float:
        out->kind = JSON_NUMBER;
        out->number = in.get<double>();
        break;
    case json_t::value_t::string:
        out->kind = JSON_STRING;
        out->text = in.get_ref<const std::string&>();
        break;
    case json_t::value_t::array:
        out->kind = JSON_ARRAY;
        out->items.resize(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            from_json(in[i], &out->items[i]);
        }
        break;
    case json_t::value_t::object:
        out->kind = JSON_OBJECT;
        out->items.reserve(in.size());
        out->names.reserve(in.size());
        for (const auto& member : in.items()) {
            out->names.push_back(member.key());
            out->items.emplace_back();
            from_json(member.value(), &out->items.back());
        }
        break;
    default:
        out->kind = JSON_NULL;
        break;
    }
}

// Thrown out of the parser's callback to stop at a fault that JSON itself allows
struct refused_t {
    std::string reason;
};

// The parser's message without its exception tag and line/column prefix, on one line (bytes
// of the input it quotes that are not printable ASCII as \xNN), whole
std::string parser_message(const char* what)
{
    return json_parser_reason(what, SIZE_MAX);
}

} // namespace

std::string json_string(const std::string& text)
{
    return dump(json_t(text));
}

std::string json_number(double value, int decimals)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    // rounded to the decimals in the C library's own decimal text, read back in the same locale
    char text[400];
    std::snprintf(text, sizeof text, "%.*f",
                  decimals < 0    ? 0
                  : decimals > 17 ? 17
                                  : decimals,
                  value);
    double rounded = std::strtod(text, nullptr);
    if (rounded == 0.0) {
        rounded = 0.0; // -0.0001 at three decimals is 0, not -0
    }
    return dump(number_value(rounded));
}

std::string json_write(const json_value_t& value)
{
    return dump(to_json(value));
}

const json_value_t* json_value_t::find(const std::string& name) const
{
    if (kind != JSON_OBJECT) {
        return nullptr;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return &items[i];
        }
    }
    return nullptr;
}

int json_parse(const std::string& text, json_value_t* value, std::string* error)
{
    std::vector<std::vector<std::string>> open_keys; // the names of each object being read
    const json_t::parser_callback_t check = [&open_keys](int depth, json_t::parse_event_t event,
                                                         json_t& parsed) {
        switch (event) {
        case json_t::parse_event_t::object_start:
        case json_t::parse_event_t::array_start:
            if (depth >= max_depth) {
                throw refused_t{"nesting too deep (more than " + std::to_string(max_depth) +
                                " levels)"};
            }
            if (event == json_t::parse_event_t::object_start) {
                open_keys.emplace_back();
            }
            break;
        case json_t::parse_event_t::object_end:
            open_keys.pop_back();
            break;
        case json_t::parse_event_t::key: {
            const std::string& name = parsed.get_ref<const std::string&>();
            std::vector<std::string>& names = open_keys.back();
            for (const std::string& seen : names) {
                if (seen == name) {
                    throw refused_t{"the member " + parser_message(dump(parsed).c_str()) +
                                    " given twice"};
                }
            }
            names.push_back(name);
            break;
        }
        default:
            break;
        }
        return true;
    };
    json_t parsed;
    try {
        parsed = json_t::parse(text, check);
    } catch (const refused_t& refused) {
        *error = refused.reason;
        return -1;
    } catch (const json_t::parse_error& e) {
        *error =
            parser_message(e.what()) + " at byte " + std::to_string(e.byte > 0 ? e.byte - 1 : 0);
        return -1;
    } catch (const json_t::exception& e) { // a number out of range
        *error = parser_message(e.what());
        return -1;
    }
    json_value_t out;
    from_json(parsed, &out);
    *value = std::move(out);
    return 0;
}
