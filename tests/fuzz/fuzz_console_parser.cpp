// The console's reader on arbitrary input: it never crashes or reads past its input, every
// number it yields is one the input spells, and how the input is split into pieces never
// changes what it yields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/console_parser.h"

namespace {

void collect(int cmd, void* context)
{
    static_cast<std::vector<int>*>(context)->push_back(cmd);
}

std::vector<int> read_all(const char* data, size_t size, size_t piece)
{
    std::vector<int> out;
    console_parser_t parser = {};
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        console_parser_feed(&parser, data + at, static_cast<int>(n), collect, &out);
    }
    console_parser_finish(&parser, collect, &out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<int> whole = read_all(text, size, size == 0 ? 1 : size);
    size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
    if (read_all(text, size, piece) != whole || read_all(text, size, 1) != whole) {
        std::abort();
    }
    // Each number yielded appears in the input as its decimal spelling.
    std::string input(text, size);
    for (int n : whole) {
        std::string digits = std::to_string(n < 0 ? -static_cast<long long>(n) : static_cast<long long>(n));
        if (input.find(digits) == std::string::npos && input.find("0" + digits) == std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
