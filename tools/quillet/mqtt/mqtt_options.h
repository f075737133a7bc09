// The options of a camera's MQTT side, for every command that publishes (publish, serve): their
// rows of the command table, the checked record they become, the password file and the reading
// of --config files.
#ifndef QUILLET_TOOLS_MQTT_OPTIONS_H
#define QUILLET_TOOLS_MQTT_OPTIONS_H

#include <string>
#include <vector>

#include "cli/options.h"

struct mqtt_options_t {
    std::string broker;      // as given: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string host;        // from it; an IPv6 address without its brackets
    int port = 1883;         // 1883, or 8883 for mqtts
    bool tls = false;        // mqtts://
    std::string topic;       // --topic PREFIX; "" quillet/HOSTNAME
    double rate = 1.0;       // measurements a second
    double frames_every = 0; // seconds between two frames; 0 none
    double pictures_every = 0; // seconds between two colour pictures (JPEG); 0 none
    int mqtt_version = 5;    // 5 or 4 (3.1.1)
    std::string client_id;
    std::string username;
    std::string password_file;
    std::string tls_ca;
    bool home_assistant = false;
};

// The row of an MQTT option by its name ("--broker", "--topic", "--rate", "--frames-every",
// "--pictures-every",
// "--mqtt-version", "--client-id", "--username", "--password-file", "--password", "--tls-ca",
// "--home-assistant"), for a command's own list in its own order; null for any other name.
const cli_option_spec_t* mqtt_option_row(const char* name);

// Reads the MQTT options of the command line (the values its rows kept), each checked alone: 0,
// or -1 with the reason in *error.
int mqtt_options_from(const cli_options_t& cli, mqtt_options_t* options, std::string* error);

// Checks what the options say together (--tls-ca needs mqtts://, --password-file needs
// --username); the command checks first that a broker was given. 0, or -1 with *error.
int mqtt_options_check(const mqtt_options_t& options, std::string* error);

// Reads the password: the first line of the file, without its line end. 0, or -1 with the
// reason in *error.
int mqtt_read_password(const std::string& file, std::string* password, std::string* error);

// A --config file: each line name = value (or a flag's name alone, or name = true / false),
// blank lines and comment lines (whose first character other than a blank is #) skipped, each
// applied as the option of rows would be in its place. 0, or -1 with FILE:LINE: and the reason in
// *error.
int mqtt_config_read(const std::string& file, const std::vector<const cli_option_spec_t*>& rows,
                     cli_options_t* options, std::string* error);

#endif
