// Writes the register table of the docs from the one table the server uses, between the lines
//   <!-- register table: made by modbus_table_doc -->  and  <!-- end of the register table -->
// of a Markdown file, and the table as JSON for the tests that read every register of it.
//
//   modbus_table_doc --write FILE   rewrites the table in FILE
//   modbus_table_doc --check FILE   exit 1 when FILE's table is not the one it would write
//   modbus_table_doc --json         the table as JSON on standard output
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "modbus/modbus_table.h"

namespace {

const char* const begin_mark = "<!-- register table: made by modbus_table_doc -->\n";
const char* const end_mark = "<!-- end of the register table -->\n";

const char* space_name(modbus_space_t space)
{
    return space == MODBUS_INPUT_REGISTERS   ? "input"
           : space == MODBUS_DISCRETE_INPUTS ? "discrete"
                                             : "holding";
}

const char* kind_name(modbus_kind_t kind)
{
    switch (kind) {
    case MODBUS_UINT16:
        return "uint16";
    case MODBUS_INT16:
        return "int16";
    case MODBUS_UINT32:
        return "uint32";
    case MODBUS_TENTHS:
        return "tenths";
    case MODBUS_THOUSANDTHS:
        return "thousandths";
    case MODBUS_FLOAT32:
        return "float32";
    case MODBUS_BIT:
        return "bit";
    }
    return "";
}

int print_json(void)
{
    std::printf(
        "{\"slots\":%d,\"sizes\":{\"input\":%d,\"discrete\":%d,\"holding\":%d},\"entries\":[",
        QUILLET_MAX_REGIONS, modbus_space_size(MODBUS_INPUT_REGISTERS),
        modbus_space_size(MODBUS_DISCRETE_INPUTS), modbus_space_size(MODBUS_HOLDING_REGISTERS));
    bool first = true;
    for (const modbus_entry_t& e : modbus_table()) {
        std::printf("%s{\"space\":\"%s\",\"address\":%d,\"stride\":%d,\"kind\":\"%s\","
                    "\"width\":%d,\"name\":\"%s\"}",
                    first ? "" : ",", space_name(e.space), e.address, e.stride, kind_name(e.kind),
                    modbus_width(e.kind), e.name);
        first = false;
    }
    std::printf("]}\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "--json" && argc == 2) {
        return print_json();
    }
    if ((mode != "--write" && mode != "--check") || argc != 3) {
        std::fprintf(stderr, "usage: modbus_table_doc --write FILE | --check FILE | --json\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    size_t begin = doc.find(begin_mark);
    size_t end = doc.find(end_mark);
    if (!in || begin == std::string::npos || end == std::string::npos || end < begin) {
        std::fprintf(stderr, "%s: no place for the table (the lines %s and %s)\n", argv[2],
                     "<!-- register table: made by modbus_table_doc -->",
                     "<!-- end of the register table -->");
        return 1;
    }
    begin += std::string(begin_mark).size();
    std::string made = doc.substr(0, begin) + modbus_table_markdown() + doc.substr(end);
    if (mode == "--check") {
        if (made != doc) {
            std::fprintf(stderr,
                         "%s: the register table is not the code's; run modbus_table_doc "
                         "--write %s\n",
                         argv[2], argv[2]);
            return 1;
        }
        return 0;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << made;
    return out ? 0 : 1;
}
