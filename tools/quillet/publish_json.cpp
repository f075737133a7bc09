/*
 * Writes JSON text from strings, numbers and json_value_t trees, and parses JSON text back into
 * such a tree. json_parse drives a reader_t, a recursive-descent parser whose value() calls itself
 * for members and items while one position moves through the text. The first failure records its
 * reason and byte offset, and false then passes up through the callers. An object keeps its member
 * names and values in two parallel lists, which the writer, the parser and find() have to keep in
 * step.
 */
#include "publish_json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string json_string(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Read as unsigned, so that UTF-8 bytes from 0x80 up do not turn negative where char is
    // signed. They would then pass the c < 0x20 test below and be escaped instead of copied.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string json_number(double value, int decimals)
{
    // JSON has no spelling for NaN or infinity, so both become null.
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    // Zeros are cut only behind a decimal point: 1.50 becomes 1.5 and 2.00 becomes 2, but with
    // decimals 0 the text 100 has no point and keeps its zeros.
    size_t dot = out.find('.');
    if (dot != std::string::npos) {
        while (out.back() == '0') {
            out.pop_back();
        }
        if (out.back() == '.') {
            out.pop_back();
        }
    }
    // A small negative value rounds to a signed zero: -0.001 with two decimals prints as -0.00, is
    // cut to -0 and ends here as 0.
    if (out == "-0") {
        out = "0";
    }
    return out;
}

std::string json_write(const json_value_t& value)
{
    switch (value.kind) {
    case JSON_NULL:
        return "null";
    case JSON_BOOL:
        return value.boolean ? "true" : "false";
    case JSON_NUMBER: {
        char text[40];
        // Seventeen significant digits are enough to read the same double back, at the price of
        // longer text: 0.1 is written as 0.10000000000000001.
        std::snprintf(text, sizeof text, "%.17g", value.number);
        return text;
    }
    case JSON_STRING:
        return json_string(value.text);
    case JSON_ARRAY: {
        std::string out = "[";
        for (size_t i = 0; i < value.items.size(); ++i) {
            out += (i > 0 ? "," : "") + json_write(value.items[i]);
        }
        return out + "]";
    }
    case JSON_OBJECT: {
        std::string out = "{";
        // names[i] belongs to items[i]; a tree built by hand needs as many names as items, or this
        // reads past the end of names.
        for (size_t i = 0; i < value.items.size(); ++i) {
            out += (i > 0 ? "," : "") + json_string(value.names[i]) + ":" +
                   json_write(value.items[i]);
        }
        return out + "}";
    }
    }
    return "null";
}

const json_value_t* json_value_t::find(const std::string& name) const
{
    // Asking a value that is not an object gives nullptr, the same as a missing member, so callers
    // need no kind test first. The pointer leads into items and is invalid once that list grows.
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

// Bounds the recursion of value(), and with it the stack that a deeply nested text can use.
constexpr int max_depth = 32;

// at is the next unread byte. The text is held by reference and has to outlive the reader. A
// method that returns false has already recorded the reason through fail().
struct reader_t {
    const std::string& text;
    size_t at = 0;
    std::string error;

    bool fail(const std::string& why)
    {
        if (error.empty()) {
            error = why + " at byte " + std::to_string(at);
        }
        return false;
    }

    void skip_space()
    {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
    }

    bool literal(const char* word)
    {
        size_t n = std::char_traits<char>::length(word);
        // Compares only the word's own length. In "nullx" the word matches, and the x is refused
        // afterwards by whoever expects a comma, a bracket or the end.
        if (text.compare(at, n, word) != 0) {
            return fail("an unknown word");
        }
        at += n;
        return true;
    }

    static void append_utf8(std::string* out, unsigned long code)
    {
        // Picks the shortest UTF-8 form: 0xE9 is below 0x800 and becomes the two bytes C3 A9.
        // Surrogates have to be sorted out by the caller, since they would be encoded here like
        // other codes.
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool hex4(unsigned long* code)
    {
        if (at + 4 > text.size()) {
            return fail("a short \\u escape");
        }
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text[at++];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) {
                return fail("a bad \\u escape");
            }
            *code = *code * 16 + static_cast<unsigned long>(digit);
        }
        return true;
    }

    bool string(std::string* out)
    {
        // The caller has already seen the quote at this position; it is skipped without a test.
        ++at; // the opening quote
        while (true) {
            if (at >= text.size()) {
                return fail("an unterminated string");
            }
            unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20) {
                return fail("a control character in a string");
            }
            if (c != '\\') {
                *out += static_cast<char>(c);
                ++at;
                continue;
            }
            if (++at >= text.size()) {
                return fail("an unterminated string");
            }
            char e = text[at++];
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
                unsigned long code = 0;
                if (!hex4(&code)) {
                    return false;
                }
                if (code >= 0xD800 && code < 0xDC00) {
                    unsigned long low = 0;
                    if (text.compare(at, 2, "\\u") != 0) {
                        return fail("a lone surrogate");
                    }
                    at += 2;
                    if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                        return fail("a lone surrogate");
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return fail("a lone surrogate");
                }
                append_utf8(out, code);
                break;
            }
            default:
                // Steps back onto the character after the backslash, so that the reported offset
                // points at it.
                --at;
                return fail("an unknown escape");
            }
        }
    }

    bool number(double* out)
    {
        size_t start = at;
        if (at < text.size() && text[at] == '-') {
            ++at;
        }
        // Demanding a digit here keeps out the words inf and nan, which strtod would accept.
        if (at >= text.size() || text[at] < '0' || text[at] > '9') {
            return fail("a bad number");
        }
        while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.' ||
                                     text[at] == 'e' || text[at] == 'E' || text[at] == '+' ||
                                     text[at] == '-')) {
            ++at;
        }
        // The characters are gathered loosely and strtod judges them on a copy that ends where
        // they end. For "1-2" it stops after the 1, so end is not the end of the copy and the text
        // is refused; 1e999 becomes infinite and is refused too.
        std::string digits = text.substr(start, at - start);
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(digits.c_str(), &end);
        if (end != digits.c_str() + digits.size() || !std::isfinite(v)) {
            at = start;
            return fail("a bad number");
        }
        *out = v;
        return true;
    }

    bool value(json_value_t* out, int depth)
    {
        // The outermost value has depth 0, so a value inside 32 nested arrays is still read and
        // one inside 33 is not.
        if (depth > max_depth) {
            return fail("nesting too deep");
        }
        skip_space();
        if (at >= text.size()) {
            return fail("a missing value");
        }
        char c = text[at];
        if (c == '{') {
            out->kind = JSON_OBJECT;
            ++at;
            skip_space();
            if (at < text.size() && text[at] == '}') {
                ++at;
                return true;
            }
            while (true) {
                skip_space();
                if (at >= text.size() || text[at] != '"') {
                    return fail("a missing member name");
                }
                std::string name;
                size_t name_at = at;
                if (!string(&name)) {
                    return false;
                }
                // Duplicate names are refused, since find() would return just the first. The
                // position goes back to the name so that the error points at it.
                if (out->find(name) != nullptr) {
                    at = name_at;
                    return fail("the member \"" + name + "\" given twice");
                }
                skip_space();
                if (at >= text.size() || text[at] != ':') {
                    return fail("a missing ':'");
                }
                ++at;
                json_value_t member;
                if (!value(&member, depth + 1)) {
                    return false;
                }
                // Name and value are added together, after the value has parsed, which keeps the
                // two lists the same length.
                out->names.push_back(name);
                out->items.push_back(std::move(member));
                skip_space();
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < text.size() && text[at] == '}') {
                    ++at;
                    return true;
                }
                return fail("a missing ',' or '}'");
            }
        }
        if (c == '[') {
            out->kind = JSON_ARRAY;
            ++at;
            skip_space();
            if (at < text.size() && text[at] == ']') {
                ++at;
                return true;
            }
            while (true) {
                json_value_t item;
                if (!value(&item, depth + 1)) {
                    return false;
                }
                out->items.push_back(std::move(item));
                skip_space();
                if (at < text.size() && text[at] == ',') {
                    // A comma promises another item: in "[1,]" the next round meets the bracket,
                    // tries it as a number and fails.
                    ++at;
                    continue;
                }
                if (at < text.size() && text[at] == ']') {
                    ++at;
                    return true;
                }
                return fail("a missing ',' or ']'");
            }
        }
        if (c == '"') {
            out->kind = JSON_STRING;
            return string(&out->text);
        }
        if (c == 't') {
            out->kind = JSON_BOOL;
            out->boolean = true;
            return literal("true");
        }
        if (c == 'f') {
            out->kind = JSON_BOOL;
            // Does not assign boolean, so out has to arrive freshly constructed, as it does from
            // json_parse and the loops above.
            return literal("false");
        }
        if (c == 'n') {
            out->kind = JSON_NULL;
            return literal("null");
        }
        out->kind = JSON_NUMBER;
        return number(&out->number);
    }
};

} // namespace

int json_parse(const std::string& text, json_value_t* value, std::string* error)
{
    reader_t reader{text, 0, std::string()};
    // Parsed into a local, so that *value stays untouched when the text is refused.
    json_value_t parsed;
    if (!reader.value(&parsed, 0)) {
        *error = reader.error;
        return -1;
    }
    // Space after the value is allowed, but a second value or stray text such as "{} x" is an
    // error.
    reader.skip_space();
    if (reader.at != text.size()) {
        reader.fail("text after the value");
        *error = reader.error;
        return -1;
    }
    *value = std::move(parsed);
    return 0;
}
