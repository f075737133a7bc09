// The JSON library's own tree, for the texts the commands build member by member: objects keep
// their members in the order they were set, and the numbers and strings are written as
// json_number and json_string write them.
#ifndef QUILLET_TOOLS_OUTPUT_JSON_TREE_H
#define QUILLET_TOOLS_OUTPUT_JSON_TREE_H

#include <string>

#include <nlohmann/json.hpp>

using json_tree_t = nlohmann::ordered_json;

// value rounded to `decimals` decimals as json_number rounds it; null when it is not finite.
json_tree_t json_number_value(double value, int decimals = 3);

// The tree as text without white space (bytes that are not UTF-8 as U+FFFD).
std::string json_tree_text(const json_tree_t& tree);

// A text this program wrote itself (the measurement settings' writer) as a tree; null for a
// text that is no JSON.
json_tree_t json_tree_parse(const std::string& text);

#endif
