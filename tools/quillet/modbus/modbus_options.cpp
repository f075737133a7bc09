/*
 * Turns the words --modbus and --modbus-writable into a checked modbus_options_t.
 * modbus_option_rows offers the rows to the command's table, modbus_options_from reads the parsed
 * values back by the same names, and modbus_options_writable later decides from the record whether
 * writes are taken.
 */
#include "modbus/modbus_options.h"

#include "cli/listen_address.h"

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
    // An option given more than once keeps its last value. The pointer leads into cli.extra, so it
    // holds only while cli is unchanged.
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
        // Asking for writes without a server is refused; the value "false" leaves writable unset
        // and passes.
        if (o->writable) {
            *error = "--modbus-writable needs --modbus [ADDR:]PORT";
            return -1;
        }
        return 0;
    }
    o->on = true;
    listen_address_t address;
    if (!cli_parse_listen_address("--modbus", *v, true, "", &address, error)) {
        return -1;
    }
    o->host = address.host;
    o->port = address.port;
    o->loopback = address.loopback;
    return 0;
}

bool modbus_options_writable(const modbus_options_t& options)
{
    return options.loopback || options.writable;
}
