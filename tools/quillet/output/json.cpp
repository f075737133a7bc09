#include "output/json.h"
#include "output/json_tree.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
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

void write_value(const json_value_t& value, std::string* out);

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

json_tree_t json_number_value(double value, int decimals)
{
    if (!std::isfinite(value)) {
        return nullptr;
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
    return number_value(rounded);
}

std::string json_number(double value, int decimals)
{
    return dump(json_number_value(value, decimals));
}

std::string json_tree_text(const json_tree_t& tree)
{
    return dump(tree);
}

json_tree_t json_tree_parse(const std::string& text)
{
    json_tree_t tree = json_tree_t::parse(text, nullptr, false);
    return tree.is_discarded() ? json_tree_t() : tree;
}

std::string json_write(const json_value_t& value)
{
    std::string out;
    write_value(value, &out);
    return out;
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

namespace {

// Builds the parsed value as the parser reads it, straight into json_value_t: no object map in
// between (an ordered map finds each name by a walk, which made a large object quadratic), and
// each object's names in a hash set, to refuse a name given twice.
struct value_builder_t : nlohmann::json_sax<json_t> {
    json_value_t root;
    std::vector<json_value_t*> open;                   // the arrays and objects being read
    std::vector<std::unordered_set<std::string>> keys; // the names of each object being read
    std::string member;                                // the name of the next member
    std::string error;

    // Where the next value goes: the root, an array's next element or an object's member.
    json_value_t* next(json_kind_t kind)
    {
        json_value_t* v = &root;
        if (!open.empty()) {
            json_value_t* parent = open.back();
            if (parent->kind == JSON_OBJECT) {
                parent->names.push_back(std::move(member));
                member.clear();
            }
            parent->items.emplace_back();
            v = &parent->items.back();
        }
        v->kind = kind;
        return v;
    }
    bool start(json_kind_t kind)
    {
        if (open.size() >= static_cast<size_t>(max_depth)) {
            error = "nesting too deep (more than " + std::to_string(max_depth) + " levels)";
            return false;
        }
        open.push_back(next(kind));
        if (kind == JSON_OBJECT) {
            keys.emplace_back();
        }
        return true;
    }

    bool null() override
    {
        next(JSON_NULL);
        return true;
    }
    bool boolean(bool value) override
    {
        next(JSON_BOOL)->boolean = value;
        return true;
    }
    // A number keeps its text as it came (a whole number's text is its value's own).
    bool number_integer(number_integer_t value) override
    {
        json_value_t* v = next(JSON_NUMBER);
        v->number = static_cast<double>(value);
        v->text = std::to_string(value);
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        json_value_t* v = next(JSON_NUMBER);
        v->number = static_cast<double>(value);
        v->text = std::to_string(value);
        return true;
    }
    bool number_float(number_float_t value, const string_t& text) override
    {
        json_value_t* v = next(JSON_NUMBER);
        v->number = value;
        v->text = text;
        return true;
    }
    bool string(string_t& value) override
    {
        next(JSON_STRING)->text = std::move(value);
        return true;
    }
    bool binary(binary_t&) override
    {
        return false; // JSON text has none
    }
    bool start_object(std::size_t) override
    {
        return start(JSON_OBJECT);
    }
    bool key(string_t& name) override
    {
        if (!keys.back().insert(name).second) {
            error = "the member " + parser_message(dump(json_t(name)).c_str()) + " given twice";
            return false;
        }
        member = name;
        return true;
    }
    bool end_object() override
    {
        keys.pop_back();
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        return start(JSON_ARRAY);
    }
    bool end_array() override
    {
        open.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override
    {
        error = parser_message(e.what());
        // the parser's own faults say where; a number out of range says which
        if (e.id >= 100 && e.id < 200) {
            error += " at byte " + std::to_string(position > 0 ? position - 1 : 0);
        }
        return false;
    }
};

// value as JSON text onto out.
void write_value(const json_value_t& value, std::string* out)
{
    switch (value.kind) {
    case JSON_ARRAY:
        *out += '[';
        for (size_t i = 0; i < value.items.size(); ++i) {
            if (i > 0) {
                *out += ',';
            }
            write_value(value.items[i], out);
        }
        *out += ']';
        return;
    case JSON_OBJECT:
        *out += '{';
        for (size_t i = 0; i < value.items.size() && i < value.names.size(); ++i) {
            if (i > 0) {
                *out += ',';
            }
            *out += dump(json_t(value.names[i]));
            *out += ':';
            write_value(value.items[i], out);
        }
        *out += '}';
        return;
    default:
        *out += dump(to_json(value));
        return;
    }
}

} // namespace

int json_parse(const std::string& text, json_value_t* value, std::string* error)
{
    value_builder_t builder;
    bool parsed = false;
    try {
        parsed = json_t::sax_parse(text, &builder);
    } catch (const json_t::exception& e) { // the parser's own, should one still throw
        builder.error = parser_message(e.what());
    }
    if (!parsed) {
        *error = builder.error.empty() ? "not JSON" : builder.error;
        return -1;
    }
    *value = std::move(builder.root);
    return 0;
}
