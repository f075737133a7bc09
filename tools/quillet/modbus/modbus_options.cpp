#include "modbus/modbus_options.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace {

const cli_option_spec_t rows[] = {
    {"--modbus", "[ADDR:]PORT",
     "serve Modbus TCP there (default off; loopback unless an address is given; port 0 takes a "
     "free one): a unit per camera, 1, 2, ... in --camera order",
     nullptr},
    {"--modbus-writable", nullptr,
     "take writes of the holding registers on an address other than loopback (Modbus has no "
     "login)",
     nullptr},
};

const std::string* last(const cli_options_t& cli, const char* name)
{
    auto it = cli.extra.find(name);
    return it == cli.extra.end() || it->second.empty() ? nullptr : &it->second.back();
}

} // namespace

const std::vector<const cli_option_spec_t*>& modbus_option_rows(void)
{
    static const std::vector<const cli_option_spec_t*> list = {&rows[0], &rows[1]};
    return list;
}

int modbus_options_from(const cli_options_t& cli, modbus_options_t* o, std::string* error)
{
    *o = modbus_options_t{};
    if (const std::string* v = last(cli, "--modbus-writable")) {
        o->writable = *v != "false";
    }
    const std::string* v = last(cli, "--modbus");
    if (v == nullptr) {
        if (o->writable) {
            *error = "--modbus-writable needs --modbus [ADDR:]PORT";
            return -1;
        }
        return 0;
    }
    o->on = true;
    size_t colon = v->rfind(':');
    std::string address = colon == std::string::npos ? "" : v->substr(0, colon);
    std::string port = colon == std::string::npos ? *v : v->substr(colon + 1);
    long p = 0;
    if (!cli_parse_whole(port, 0, 65535, &p)) {
        *error = "--modbus: the port must be a whole number from 0 to 65535 in '" + *v + "'";
        return -1;
    }
    in_addr parsed{};
    if (address.empty() || address == "localhost") {
        address = "127.0.0.1";
    } else if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        *error = "--modbus: the address must be an IPv4 address or localhost in '" + *v + "'";
        return -1;
    }
    o->host = address;
    o->port = static_cast<int>(p);
    o->loopback = address.rfind("127.", 0) == 0;
    return 0;
}

bool modbus_options_writable(const modbus_options_t& options)
{
    return options.loopback || options.writable;
}
