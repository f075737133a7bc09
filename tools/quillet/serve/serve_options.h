// The options of "quillet serve": its rows of the command table (options.h), the reading of
// --config files in their place, and the checked record run_serve works from.
#ifndef QUILLET_TOOLS_SERVE_OPTIONS_H
#define QUILLET_TOOLS_SERVE_OPTIONS_H

#include <string>
#include <vector>

#include "cli/camera_option.h"
#include "cli/options.h"
#include "mqtt/mqtt_options.h"
#include "output/orient.h"
#include "quillet.h"
#include "rtsp/rtsp_options.h"

// One --camera C[=ID]: the camera as options.camera names it, and its id ("" the default).
using serve_camera_option_t = cli_camera_option_t;

struct serve_options_t {
    std::vector<serve_camera_option_t> cameras;
    std::string http = "127.0.0.1:8080"; // as given
    std::string http_host = "127.0.0.1"; // from it
    int http_port = 8080;                // 0: any free port (the one taken is printed)
    bool loopback = true;                // http_host is 127.x.x.x or localhost
    std::string http_user = "quillet";
    std::string http_password_file;
    bool no_password = false;
    std::string tls_cert;
    std::string tls_key;
    int viewers = 16; // streams and WebSockets at once
    double history_min = 60;
    double seconds = 0;             // 0: until SIGINT or SIGTERM
    bool no_reconnect = false;      // a lost camera ends rather than being waited for
    std::string library;            // --library
    view_orientation_t orientation; // the pictures' (--rotate, --mirror, --flip)
    mqtt_options_t mqtt;            // host "" when no --broker was given
    rtsp_options_t rtsp;            // address "" when no --rtsp was given
    // The measurement settings and regions every camera starts with.
    quillet_measurement_t measurement{};
    std::vector<quillet_region_t> regions;
};

// serve's row parts for the command table: its options, its help, its check.
const std::vector<const cli_option_spec_t*>& serve_option_rows(void);
extern const char* const serve_help;
int serve_check(cli_options_t* options, std::string* error);

// The record of what the command line (and its --config files) said: 0, or -1 with the reason
// in *error. Refuses an address other than loopback without --http-password-file or
// --no-password.
int serve_options_from(const cli_options_t& cli, serve_options_t* options, std::string* error);

// --camera C[=ID] read as publish reads it: true, or false with the reason in *error.
bool serve_parse_camera(const std::string& value, serve_camera_option_t* camera,
                        std::string* error);

// ADDR:PORT, ADDR an IPv4 address or localhost, PORT 0 - 65535: true, or false with the reason.
bool serve_parse_http(const std::string& text, std::string* host, int* port, bool* loopback,
                      std::string* error);

#endif
