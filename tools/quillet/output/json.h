// The little JSON that publishing needs: a writer of the payloads (numbers that may be NaN,
// strings escaped) and a reader of the commands that arrive on a camera's set topic, both over
// nlohmann's JSON library, which stays inside json.cpp (and json_tree.h, for the texts built
// member by member).
#ifndef QUILLET_TOOLS_PUBLISH_JSON_H
#define QUILLET_TOOLS_PUBLISH_JSON_H

#include <string>
#include <vector>

// ---- Writing ---------------------------------------------------------------------------------

// text as a JSON string, quotes included; '"', '\\' and bytes below 0x20 are escaped, UTF-8
// passed as it is (bytes that are not UTF-8 become U+FFFD).
std::string json_string(const std::string& text);

// A number rounded to `decimals` decimals, in the shortest text of that value (no trailing
// zeros; a whole number without a point; -0 as 0); NaN and infinities are null.
std::string json_number(double value, int decimals = 3);

// ---- Reading ---------------------------------------------------------------------------------

enum json_kind_t { JSON_NULL, JSON_BOOL, JSON_NUMBER, JSON_STRING, JSON_ARRAY, JSON_OBJECT };

// One parsed value. An object keeps its members in the order they came (a name given twice is
// refused by the parser): names[i] is the name of items[i].
struct json_value_t {
    json_kind_t kind = JSON_NULL;
    bool boolean = false;
    double number = 0.0;
    std::string text;                // JSON_STRING's text; a parsed JSON_NUMBER's text as it came
    std::vector<json_value_t> items; // JSON_ARRAY's elements, JSON_OBJECT's member values
    std::vector<std::string> names;  // JSON_OBJECT's member names

    // The member called name, or null when there is none (or this is no object).
    const json_value_t* find(const std::string& name) const;
};

// value as JSON text again, without white space; numbers in the shortest text that reads back
// to the same double (whole numbers without a point), non-finite ones as null.
std::string json_write(const json_value_t& value);

// Parses text (one value, nothing but white space after it, UTF-8, nested at most 32 deep, no
// object with a name twice) into *value, in time that grows with the text's length alone. 0, or -1
// with a one-line reason in *error (for text that is no JSON, ending "at byte N", the byte where it
// went wrong); *value unchanged then.
int json_parse(const std::string& text, json_value_t* value, std::string* error);

#endif
