// The options of "quillet publish": its rows of the command table (options.h), the reading of
// --config files in their place, and the checked record run_publish works from.
#ifndef QUILLET_TOOLS_PUBLISH_OPTIONS_H
#define QUILLET_TOOLS_PUBLISH_OPTIONS_H

#include <string>
#include <vector>

#include "cli/camera_option.h"
#include "cli/options.h"
#include "mqtt/mqtt_options.h"
#include "quillet.h"

// One --camera C[=ID]: the camera as options.camera names it, and its id ("" the default).
using publish_camera_option_t = cli_camera_option_t;

// What the command line said: the MQTT side's options (mqtt_options.h) and the command's own.
struct publish_options_t : mqtt_options_t {
    std::vector<publish_camera_option_t> cameras;
    double seconds = 0;        // 0: until SIGINT or SIGTERM
    std::string library;       // --library
    bool no_reconnect = false; // --no-reconnect: a lost camera ends, as three failed fetches
    // The measurement settings and regions every camera starts with.
    quillet_measurement_t measurement{};
    std::vector<quillet_region_t> regions;
};

// publish's row parts for the command table: its options, its help, its check.
const std::vector<const cli_option_spec_t*>& publish_option_rows(void);
extern const char* const publish_help;
int publish_check(cli_options_t* options, std::string* error);

// The record of what the command line (and its --config files) said: 0, or -1 with the reason
// in *error.
int publish_options_from(const cli_options_t& cli, publish_options_t* options, std::string* error);

// Reads the password file (as mqtt_read_password).
int publish_read_password(const std::string& file, std::string* password, std::string* error);

#endif
