// The operator console: command numbers 0..9 read from standard input while capture streams,
// each performed as device commands of the camera library.
#ifndef QUILLET_CONSOLE_CONSOLE_H
#define QUILLET_CONSOLE_CONSOLE_H

#include <stdint.h>

// Prepares the camera library's device-command channel; once, before the console thread starts.
void cmd_init(void);

// Thread routine; its argument is ignored. Reads and performs commands while is_streaming is
// set, then prints "cmd thread exit!!". It never blocks in a read: it waits for input with a
// time-out, so it leaves soon after the stream ends or cmd_request_stop is called.
void* cmd_thread(void* arg);

// Asks the console thread to leave at its next wake-up, whatever the stream does.
void cmd_request_stop(void);

// Performs one command number and prints what it did; numbers outside 0..9 do nothing.
void dispatch_cmd(int cmd);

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
