// The options of a camera's RTSP side (quillet serve): their rows of the command table and the
// checked record they become.
#ifndef QUILLET_TOOLS_RTSP_OPTIONS_H
#define QUILLET_TOOLS_RTSP_OPTIONS_H

#include <string>
#include <vector>

#include "cli/options.h"
#include "quillet/internal/palettes.h"

struct rtsp_options_t {
    std::string address;                     // --rtsp as given; "" no RTSP at all
    std::string host = "127.0.0.1";          // from it
    int port = 8554;                         // 0: any free port (the one taken is printed)
    bool loopback = true;                    // host is 127.x.x.x
    view_palette_t palette = VIEW_LIBRARY_1; // --rtsp-palette; the view's default
    int viewers = 16;                        // --rtsp-viewers: of each camera at once
};

// The rows of --rtsp, --rtsp-palette and --rtsp-viewers, for a command's own list; each checks its
// value as it is read.
const std::vector<const cli_option_spec_t*>& rtsp_option_rows(void);

// Reads what the rows kept: 0, or -1 with the reason in *error. An address other than loopback
// needs the password the web has (has_password) or the web's explicit no_password, as the web's
// own address does; a build without an RTSP server refuses --rtsp here.
int rtsp_options_from(const cli_options_t& cli, bool has_password, bool no_password,
                      rtsp_options_t* options, std::string* error);

// ADDR:PORT, ADDR an IPv4 address or localhost, PORT 0 - 65535, into *options: true, or false
// with the reason in *error.
bool rtsp_parse_address(const std::string& text, rtsp_options_t* options, std::string* error);

#endif
