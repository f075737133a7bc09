// The options of "quillet serve --modbus": their rows of the command table and the checked
// record they become.
#ifndef QUILLET_TOOLS_MODBUS_OPTIONS_H
#define QUILLET_TOOLS_MODBUS_OPTIONS_H

#include <string>
#include <vector>

#include "cli/options.h"

struct modbus_options_t {
    bool on = false; // --modbus was given
    std::string host = "127.0.0.1";
    int port = 502;        // 0: any free port (the one taken is printed)
    bool loopback = true;  // host is 127.x.x.x
    bool writable = false; // --modbus-writable
    int clients = 16;      // connections at once; more are closed at once
};

// The rows of --modbus and --modbus-writable, for the command's list.
const std::vector<const cli_option_spec_t*>& modbus_option_rows(void);

// Reads them from the command line: 0, or -1 with the reason in *error.
int modbus_options_from(const cli_options_t& cli, modbus_options_t* options, std::string* error);

// Whether a write to the holding registers is taken: on loopback always, elsewhere only with
// --modbus-writable (Modbus has no login).
bool modbus_options_writable(const modbus_options_t& options);

#endif
