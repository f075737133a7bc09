// The operator console: command numbers 0..9 read from standard input while capture streams,
// each performed as device commands of the camera library.
#ifndef QUILLET_CONSOLE_CONSOLE_H
#define QUILLET_CONSOLE_CONSOLE_H

#include "console/console_parser.h"

// Prepares the camera library's device-command channel; once, before the console thread starts.
void cmd_init(void);

// Thread routine; its argument is the capture record (null: the default camera's). Reads and performs commands while is_streaming is
// set, then prints "cmd thread exit!!". It never blocks in a read: it waits for input with a
// time-out, so it leaves soon after the stream ends or cmd_request_stop is called.
void* cmd_thread(void* arg);

// Asks the console thread to leave at its next wake-up, whatever the stream does.
void cmd_request_stop(void);

// Performs one command number and prints what it did; numbers outside 0..9 do nothing.
void dispatch_cmd(int cmd);

#endif
