// "quillet devices": the cameras the command line's copy of the camera library finds
// (host/cameras.h), their stream modes, and the one capture opens.
#ifndef QUILLET_TOOLS_DEVICES_H
#define QUILLET_TOOLS_DEVICES_H

#include <vector>

#include "cli/options.h"
#include "host/cameras.h"

// Prints the list for "quillet devices" on standard output; returns the exit status, 0 when
// capture has a device to open, 1 when not.
int print_devices(const std::vector<camera_device_t>& devices);

// devices' row parts for the command table: its help and its options' rows.
extern const char* const devices_help;
const std::vector<const cli_option_spec_t*>& devices_command_rows(void);

// Runs the devices command: lists and prints; returns the exit status (print_devices's, or 1
// when listing failed).
int run_devices(const cli_options_t& options);

#endif
