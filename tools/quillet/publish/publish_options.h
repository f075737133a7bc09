// The options of "quillet publish": its rows of the command table (options.h), the reading of
// --config files in their place, and the checked record run_publish works from.
#ifndef QUILLET_TOOLS_PUBLISH_OPTIONS_H
#define QUILLET_TOOLS_PUBLISH_OPTIONS_H

#include <string>
#include <vector>

#include "cli/options.h"
#include "quillet.h"

// One --camera C[=ID]: the camera as options.camera names it, and its id ("" the default).
struct publish_camera_option_t {
    std::string camera;
    std::string id;
};

struct publish_options_t {
    std::string broker;      // as given: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string host;        // from it; an IPv6 address without its brackets
    int port = 1883;         // 1883, or 8883 for mqtts
    bool tls = false;        // mqtts://
    std::string topic;       // --topic PREFIX; "" quillet/HOSTNAME
    std::vector<publish_camera_option_t> cameras;
    double rate = 1.0;       // measurements a second
    double frames_every = 0; // seconds between two frames; 0 none
    double seconds = 0;      // 0: until SIGINT or SIGTERM
    int mqtt_version = 5;    // 5 or 4 (3.1.1)
    std::string client_id;
    std::string username;
    std::string password_file;
    std::string tls_ca;
    bool home_assistant = false;
    std::string library; // --library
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

// Reads the password: the first line of the file, without its line end. 0, or -1 with the
// reason in *error.
int publish_read_password(const std::string& file, std::string* password, std::string* error);

#endif
