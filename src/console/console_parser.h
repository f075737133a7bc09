// The reader of the console's command numbers, apart from the console so that it can be tested
// and fuzzed on its own.
#ifndef QUILLET_CONSOLE_CONSOLE_PARSER_H
#define QUILLET_CONSOLE_CONSOLE_PARSER_H

#include <stdint.h>

// The reader of command numbers, as the console uses it: white space (line ends included)
// separates tokens; a token that starts with an optional sign and decimal digits yields that
// number, and whatever follows it up to the next white space is skipped; a token that does not
// start so is skipped whole. A number beyond the range of int is out of range of the commands
// and yields nothing. Fed in pieces of any size; the state lives in the record.
typedef struct console_parser_t {
    int state;          // 0 between tokens, 1 after a sign, 2 in digits, 3 skipping a token
    int negative;       // the sign of the number being read
    int64_t value;      // its magnitude so far, held at a bound once beyond int
} console_parser_t;

// Called with each number read.
typedef void (*console_command_fn)(int cmd, void* context);

// Feeds len bytes; calls emit for every number they complete.
void console_parser_feed(console_parser_t* parser, const char* bytes, int len, console_command_fn emit,
                         void* context);

// The end of input: completes a number that was still being read.
void console_parser_finish(console_parser_t* parser, console_command_fn emit, void* context);

#endif
