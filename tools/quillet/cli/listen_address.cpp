/*
 * Turns the text of a listening option into a host, a port and a loopback flag. The port is read
 * before the address, and *out is written only once both hold.
 */
#include "cli/listen_address.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "cli/options.h"

bool cli_parse_listen_address(const char* option, const std::string& text, bool port_alone,
                              const char* examples, listen_address_t* out, std::string* error)
{
    const size_t colon = text.rfind(':');
    if (!port_alone && (colon == std::string::npos || colon == 0)) {
        *error = std::string(option) + " must be ADDR:PORT (" + examples + "), not '" + text + "'";
        return false;
    }
    // Without a colon the whole text is the port. With port_alone, 8080 and :8080 both leave the
    // address empty and so end at 127.0.0.1.
    std::string address = colon == std::string::npos ? "" : text.substr(0, colon);
    long port = 0;
    if (!cli_parse_whole(colon == std::string::npos ? text : text.substr(colon + 1), 0, 65535,
                         &port)) {
        *error = std::string(option) + ": the port must be a whole number from 0 to 65535 in '" +
                 text + "'";
        return false;
    }
    in_addr parsed{};
    if (address.empty() || address == "localhost") {
        address = "127.0.0.1";
    } else if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        *error = std::string(option) + ": the address must be an IPv4 address or localhost in '" +
                 text + "'";
        return false;
    }
    out->host = address;
    out->port = static_cast<int>(port);
    out->loopback = address.rfind("127.", 0) == 0;
    return true;
}
