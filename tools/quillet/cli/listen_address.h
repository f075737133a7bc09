// The address a server of the command line listens on, as --http, --rtsp and --modbus take it.
#ifndef QUILLET_TOOLS_CLI_LISTEN_ADDRESS_H
#define QUILLET_TOOLS_CLI_LISTEN_ADDRESS_H

#include <string>

struct listen_address_t {
    std::string host;      // a dotted IPv4 address; localhost is 127.0.0.1
    int port = 0;          // 0 - 65535; 0 takes a free port
    bool loopback = false; // host is 127.x.x.x
};

// Reads text, given to option: ADDR:PORT with ADDR an IPv4 address or localhost. With
// port_alone, PORT (or :PORT) alone is loopback's; without it, the refusal of a text with no
// address names examples ("127.0.0.1:8080, 0.0.0.0:8080"). True and *out, or false with the
// reason in *error, which names option and text.
bool cli_parse_listen_address(const char* option, const std::string& text, bool port_alone,
                              const char* examples, listen_address_t* out, std::string* error);

#endif
