/*
 * Turns a stream of characters into whole decimal numbers, handing each to a callback as soon as
 * the character after it arrives. The parser record carries state, sign and magnitude between
 * feeds, so a number may be split across reads; finishing emits one that input ended on.
 */
#include "console/console_parser.h"

#include <climits>

namespace {

// One above 2147483648, the magnitude of INT_MIN, so that value still parses exactly. A magnitude
// at or past the bound is out of int range with either sign.
const int64_t value_bound = int64_t{INT_MAX} + 2;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void emit_number(console_parser_t* parser, console_command_fn emit, void* context)
{
    int64_t value = parser->negative ? -parser->value : parser->value;
    if (value >= INT_MIN && value <= INT_MAX && emit != nullptr) {
        emit(static_cast<int>(value), context);
    }
}

}  // namespace

void console_parser_feed(console_parser_t* parser, const char* bytes, int len, console_command_fn emit,
                         void* context)
{
    if (parser == nullptr || bytes == nullptr) {
        return;
    }
    for (int i = 0; i < len; i++) {
        char c = bytes[i];
        bool digit = c >= '0' && c <= '9';
        switch (parser->state) {
        case 0:
            if (is_blank(c)) {
                break;
            }
            parser->negative = 0;
            parser->value = 0;
            if (c == '+' || c == '-') {
                parser->negative = c == '-';
                parser->state = 1;
            } else if (digit) {
                parser->value = c - '0';
                parser->state = 2;
            } else {
                parser->state = 3;
            }
            break;
        case 1:
            if (digit) {
                parser->value = c - '0';
                parser->state = 2;
            } else {
                // A lone sign is dropped: "- 5" gives 5, while "-x5" gives nothing.
                parser->state = is_blank(c) ? 0 : 3;
            }
            break;
        case 2:
            if (digit) {
                // Further digits are ignored once out of range, so the 64-bit value cannot
                // overflow however long the number.
                if (parser->value < value_bound) {
                    parser->value = parser->value * 10 + (c - '0');
                }
                break;
            }
            emit_number(parser, emit, context);
            // "12ab3" emits 12, then skips to the next blank.
            parser->state = is_blank(c) ? 0 : 3;
            break;
        default:
            if (is_blank(c)) {
                parser->state = 0;
            }
            break;
        }
    }
}

void console_parser_finish(console_parser_t* parser, console_command_fn emit, void* context)
{
    if (parser == nullptr) {
        return;
    }
    if (parser->state == 2) {
        emit_number(parser, emit, context);
    }
    parser->state = 0;
}

