/*
 * Turns MQTT settings, from the command line or a config file, into a checked mqtt_options_t. The
 * table of rows says which options exist, and their text values gather in cli_options_t::extra,
 * where mqtt_config_read appends its own in the same form. mqtt_options_from then takes the last
 * value of each option and checks it alone, and mqtt_options_check afterwards compares options
 * with each other. The password stays out of the record, which holds only its file's name;
 * mqtt_read_password fetches it separately. Functions that can fail on their input explain why in
 * *error.
 */
#include "mqtt/mqtt_options.h"

#include <cmath>

namespace {

// A plain decimal number in [low, high].
bool parse_number(const std::string& text, double low, double high, double* value)
{
    // Parsed into a local first, so *value keeps its old content when the text is refused. Both
    // bounds are included.
    double v = 0;
    if (!cli_parse_decimal(text, &v) || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

std::string trim(const std::string& text)
{
    size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) {
        return "";
    }
    // Cannot fail here, since a character other than a blank was found above. For "  a b " a is 2
    // and b is 4, so three characters are kept, the inner blank among them.
    size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], HOST a name, an IPv4 address or [IPv6].
bool parse_broker(const std::string& url, mqtt_options_t* o, std::string* error)
{
    std::string rest;
    // rfind with position 0 tests the prefix only. The two schemes cannot be confused: the fifth
    // character is ':' in one and 's' in the other.
    if (url.rfind("mqtt://", 0) == 0) {
        o->tls = false;
        o->port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        o->tls = true;
        o->port = 8883;
        rest = url.substr(8);
    } else {
        *error = "--broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT], not '" + url + "'";
        return false;
    }
    // One closing slash is tolerated. A second one stays in the host and is refused below.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    std::string host = rest, port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            *error = "--broker: an IPv6 address needs its closing ] in '" + url + "'";
            return false;
        }
        // "[fe80::1]:1884" gives the host fe80::1 without brackets and ":1884" as the text after,
        // hence port 1884.
        host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                *error = "--broker: unexpected text after the address in '" + url + "'";
                return false;
            }
            port = after.substr(1);
        }
    } else {
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
    }
    // The '@' also refuses a login written into the URL; the user name and password have options
    // of their own.
    if (host.empty() || host.find_first_of("/@?# ") != std::string::npos) {
        *error = "--broker needs a host name or address in '" + url + "'";
        return false;
    }
    if (!port.empty() || rest.find(':') != std::string::npos) {
        double p = 0;
        // The number is read as a decimal, so the comparison with floor is what refuses 1883.5.
        if (!parse_number(port, 1, 65535, &p) || p != std::floor(p)) {
            *error = "--broker: the port must be a whole number from 1 to 65535 in '" + url + "'";
            return false;
        }
        o->port = static_cast<int>(p);
    }
    // Host and broker are set only once everything has passed, but tls and port may already have
    // changed when -1 follows, so a refused record must not be used.
    o->host = host;
    o->broker = url;
    return true;
}

// The store function of the --password row. It ignores the value and fails, so the password is
// neither kept nor repeated in the message.
int store_password(const std::string&, cli_options_t*, std::string* error)
{
    *error = "no password on the command line (other users see it): put it in a file and give "
             "--password-file FILE";
    return -1;
}

// Each row holds the name, the value's name, the help text and a store function. A null value name
// marks a flag; a null store means that the value is simply kept in extra under the option's name.
const cli_option_spec_t rows[] = {
    {"--broker", "URL",
     "mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT] (TLS, "
     "default port 8883)",
     nullptr},
    {"--topic", "PREFIX", "the topics' prefix (default quillet/HOSTNAME)", nullptr},
    {"--rate", "HZ", "measurements a second (default 1, at most the camera's frame rate)", nullptr},
    {"--frames-every", "S", "seconds between two frames (default 0: no frames)", nullptr},
    {"--pictures-every", "S",
     "seconds between two colour pictures, JPEG on PREFIX/ID/picture (default 0: none)", nullptr},
    {"--mqtt-version", "V", "5 (default) or 3.1.1", nullptr},
    {"--client-id", "ID", "the MQTT client id (with several cameras, ID-CAMERAID each)", nullptr},
    {"--username", "NAME", "the broker login's user", nullptr},
    {"--password-file", "FILE", "the password: the file's first line", nullptr},
    {"--password", "X", "refused: a password on the command line is seen by other users",
     store_password},
    {"--tls-ca", "FILE",
     "the CA that the broker's certificate must chain to (mqtts://; default "
     "the system's CAs)",
     nullptr},
    {"--home-assistant", nullptr,
     "discovery configs under homeassistant/: the frame's sensors, each region's, and a binary "
     "sensor for each threshold",
     nullptr},
};

// The last value given of an option, or nullptr.
const std::string* last(const cli_options_t& cli, const char* name)
{
    // The pointer leads into cli, so it holds only while cli lives and that option's values are
    // not changed.
    auto it = cli.extra.find(name);
    return it == cli.extra.end() || it->second.empty() ? nullptr : &it->second.back();
}

// How deep --config files name further --config files; a loop ends here.
thread_local int config_depth = 0;

} // namespace

// The row returned belongs to the static table: it stays valid for the whole run and is not to be
// freed. name must not be null.
const cli_option_spec_t* mqtt_option_row(const char* name)
{
    for (const auto& row : rows) {
        if (std::string(name) == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// An option not given keeps the default of mqtt_options_t. The first bad value ends the reading
// with the record partly filled, so it is usable only after 0.
int mqtt_options_from(const cli_options_t& cli, mqtt_options_t* o, std::string* error)
{
    *o = mqtt_options_t{};
    if (const std::string* v = last(cli, "--broker")) {
        if (!parse_broker(*v, o, error)) {
            return -1;
        }
    }
    if (const std::string* v = last(cli, "--topic")) {
        // The emptiness test must come first, as front and back need a character. + and # are
        // wildcards in MQTT and not allowed in a topic published to; a slash at an end would make
        // an empty topic level.
        if (v->empty() || v->find_first_of("+#") != std::string::npos || v->front() == '/' ||
            v->back() == '/') {
            *error = "--topic must be a topic prefix without + or # and without a / at either "
                     "end, not '" +
                     *v + "'";
            return -1;
        }
        o->topic = *v;
    }
    if (const std::string* v = last(cli, "--rate")) {
        // The range includes 0, so the second test shuts it out: the publisher divides the frame
        // rate by this. At 25 frames a second, a rate of 0.5 gives a measurement every 50 frames.
        if (!parse_number(*v, 0, 1000, &o->rate) || o->rate <= 0) {
            *error = "--rate must be a number of measurements a second above 0, not '" + *v + "'";
            return -1;
        }
    }
    if (const std::string* v = last(cli, "--frames-every")) {
        if (!parse_number(*v, 0, 86400, &o->frames_every)) {
            *error = "--frames-every must be a number of seconds, 0 (no frames) to 86400, not '" +
                     *v + "'";
            return -1;
        }
    }
    if (const std::string* v = last(cli, "--pictures-every")) {
        if (!parse_number(*v, 0, 86400, &o->pictures_every)) {
            *error = "--pictures-every must be a number of seconds, 0 (no pictures) to 86400, "
                     "not '" +
                     *v + "'";
            return -1;
        }
#if !defined(QUILLET_HAVE_SERVE)
        // An explicit 0 is still accepted in such a build, as it asks for no pictures.
        if (o->pictures_every > 0) {
            *error = "--pictures-every needs a build with libjpeg-turbo, which this one lacks";
            return -1;
        }
#endif
    }
    if (const std::string* v = last(cli, "--mqtt-version")) {
        if (*v == "5") {
            o->mqtt_version = 5;
        } else if (*v == "3.1.1") {
            o->mqtt_version = 4;
        } else {
            *error = "--mqtt-version must be 5 or 3.1.1, not '" + *v + "'";
            return -1;
        }
    }
    if (const std::string* v = last(cli, "--client-id")) {
        // The limit is in bytes and covers the option alone; with several cameras the publisher
        // appends a dash and the camera's id.
        if (v->empty() || v->size() > 64) {
            *error = "--client-id must be 1 to 64 characters";
            return -1;
        }
        o->client_id = *v;
    }
    if (const std::string* v = last(cli, "--username")) {
        o->username = *v;
    }
    if (const std::string* v = last(cli, "--password-file")) {
        o->password_file = *v;
    }
    if (const std::string* v = last(cli, "--tls-ca")) {
        o->tls_ca = *v;
    }
    if (const std::string* v = last(cli, "--home-assistant")) {
        // A flag that is on is kept as an empty text, so anything but "false" means on.
        o->home_assistant = *v != "false";
    }
    return 0;
}

int mqtt_options_check(const mqtt_options_t& o, std::string* error)
{
    if (!o.tls_ca.empty() && !o.tls) {
        *error = "--tls-ca needs an mqtts:// broker";
        return -1;
    }
    if (!o.password_file.empty() && o.username.empty()) {
        *error = "--password-file needs --username";
        return -1;
    }
    return 0;
}

int mqtt_read_password(const std::string& file, std::string* password, std::string* error)
{
    std::vector<std::string> lines;
    if (cli_read_text_file(file, "the password file", &lines, error) != 0) {
        return -1;
    }
    std::string line = lines.empty() ? std::string() : lines[0];
    // An empty file and an empty first line are treated alike, whatever later lines hold. The line
    // is not trimmed here, so blanks in it count as part of the password.
    if (line.empty()) {
        *error = "the password file " + file + " is empty";
        return -1;
    }
    *password = line;
    return 0;
}

// Lines take effect as they are read: after -1, those before the bad line remain in options.
int mqtt_config_read(const std::string& file, const std::vector<const cli_option_spec_t*>& rows,
                     cli_options_t* options, std::string* error)
{
    // The outermost file is read at depth 0, so four levels are allowed and a fifth is refused.
    if (config_depth >= 4) {
        *error = "--config files name each other too deeply (at " + file + ")";
        return -1;
    }
    std::vector<std::string> lines;
    if (cli_read_text_file(file, "the config file", &lines, error) != 0) {
        return -1;
    }
    int number = 0;
    for (std::string line : lines) {
        // Counted before blank and comment lines are skipped, so that messages give the line an
        // editor shows.
        ++number;
        std::string where = file + ":" + std::to_string(number) + ": ";
        // a comment is a whole line: '#' is a character like any other in a value (a file
        // name, a topic's text)
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::string name = line, value;
        // Only the first = separates, so a value may contain more of them: "topic = a=b" gives
        // a=b.
        size_t eq = line.find('=');
        bool has_value = eq != std::string::npos;
        if (has_value) {
            name = trim(line.substr(0, eq));
            value = trim(line.substr(eq + 1));
        }
        // Names work with or without the dashes; messages show them without.
        if (name.rfind("--", 0) != 0) {
            name = "--" + name;
        }
        const cli_option_spec_t* row = nullptr;
        // These are the calling command's own rows, so an option that another command has is
        // unknown here.
        for (const cli_option_spec_t* r : rows) {
            if (name == r->name) {
                row = r;
            }
        }
        if (row == nullptr) {
            *error = where + "unknown option '" + name.substr(2) + "'";
            return -1;
        }
        if (name == "--password") {
            *error = where + "no password in a config file: use password-file";
            return -1;
        }
        if (row->value_name == nullptr) {
            if (has_value && value != "true" && value != "false" && value != "yes" &&
                value != "no") {
                *error = where + name.substr(2) + " takes true or false, not '" + value + "'";
                return -1;
            }
            bool on = !has_value || value == "true" || value == "yes";
            // "no" is also stored as "false", the one text that mqtt_options_from reads as off.
            // Being appended, it overrides an earlier "on".
            options->extra[name].push_back(on ? "" : "false");
            continue;
        }
        if (!has_value || value.empty()) {
            *error = where + name.substr(2) + " needs a value (name = value)";
            return -1;
        }
        int rc = 0;
        if (row->store == nullptr) {
            options->extra[name].push_back(value);
        } else {
            // A store function may itself read another config file, so the depth is raised around
            // it, and lowered before the result is looked at so that a failure leaves it balanced.
            ++config_depth;
            rc = row->store(value, options, error);
            --config_depth;
        }
        // Errors from nested files collect one FILE:LINE: prefix per level, the outermost first.
        if (rc != 0) {
            *error = where + *error;
            return -1;
        }
    }
    return 0;
}
