#include "publish/publish_options.h"

#include <cmath>
#include <fstream>

#include "cli/measure_options.h"
#include "output/publish_payload.h"

const char* const publish_help =
    "Makes every camera an MQTT device under PREFIX/ID (PREFIX by default quillet/HOSTNAME; ID "
    "by default sim-N for sim:N, a replay's file stem, usb-BUS-PORT for a V4L2 camera, "
    "usb-VID-PID-N for a Media Foundation one). Each camera has its own connection, whose last "
    "will marks it offline:\n"
    "  PREFIX/ID/status       retained: online, with the camera's modes, settings, regions, the "
    "version and alarms_dropped; offline at the end\n"
    "  PREFIX/ID/measurement  HZ a second: sequence, time, the frame's extremes and mean, every "
    "region's results and alarm, missed (measurements not delivered since the last that was)\n"
    "  PREFIX/ID/alarm/NAME   retained, on every change of region NAME: above, below or clear, the value, the "
    "threshold, time, sequence\n"
    "  PREFIX/ID/frame        every S seconds of --frames-every: the temperature frame as a "
    "16-bit grey PNG (raw 1/16 K), its sequence and time in text chunks (and user properties "
    "under MQTT 5)\n"
    "  PREFIX/ID/set          a JSON object of settings and regions (and an optional id), "
    "applied from the next frame; the answer on PREFIX/ID/set/result\n"
    "While the broker is away capture goes on, the alarm changes are kept (the last 1000 a "
    "camera) and delivered in order after the reconnect. The measurement and region options "
    "apply to every camera of the command. A refused login or a refused certificate is exit "
    "status 2, with the broker's reason.\n";

namespace {

// A plain decimal number in [low, high].
bool parse_number(const std::string& text, double low, double high, double* value)
{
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
    size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], HOST a name, an IPv4 address or [IPv6].
bool parse_broker(const std::string& url, publish_options_t* o, std::string* error)
{
    std::string rest;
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
    if (host.empty() || host.find_first_of("/@?# ") != std::string::npos) {
        *error = "--broker needs a host name or address in '" + url + "'";
        return false;
    }
    if (!port.empty() || rest.find(':') != std::string::npos) {
        double p = 0;
        if (!parse_number(port, 1, 65535, &p) || p != std::floor(p)) {
            *error = "--broker: the port must be a whole number from 1 to 65535 in '" + url + "'";
            return false;
        }
        o->port = static_cast<int>(p);
    }
    o->host = host;
    o->broker = url;
    return true;
}

bool known_camera(const std::string& camera)
{
    auto has_rest = [&](const char* prefix) {
        size_t n = std::char_traits<char>::length(prefix);
        return camera.rfind(prefix, 0) == 0 && camera.size() > n;
    };
    return camera == "auto" || camera == "sim" || camera == "sim-fast" || has_rest("auto:") ||
           has_rest("sim:") || has_rest("v4l2:") || has_rest("mf:") || has_rest("replay:") ||
           has_rest("replay-fast:");
}

// --camera C[=ID]. A replay's file may hold '=' itself: only an id of the allowed characters
// after the last '=' counts as one.
bool parse_camera(const std::string& value, publish_camera_option_t* camera, std::string* error)
{
    camera->camera = value;
    camera->id.clear();
    size_t eq = value.rfind('=');
    if (eq != std::string::npos) {
        std::string id = value.substr(eq + 1);
        if (!id.empty() && publish_clean_id(id) == id) {
            camera->camera = value.substr(0, eq);
            camera->id = id;
        } else if (id.empty() || !known_camera(value)) {
            *error = "--camera: the id after '=' must be of A-Z a-z 0-9 _ - only, not '" + id +
                     "'";
            return false;
        }
    }
    if (!known_camera(camera->camera)) {
        *error = "--camera must be auto, auto:N, sim, sim:N, sim-fast, v4l2:/dev/videoN, mf:LINK, "
                 "replay:FILE or replay-fast:FILE, not '" +
                 camera->camera + "'";
        return false;
    }
    return true;
}

// The rows, all through the store functions below or into options->extra by name.
int store_password(const std::string&, cli_options_t*, std::string* error)
{
    *error = "no password on the command line (other users see it): put it in a file and give "
             "--password-file FILE";
    return -1;
}

int store_config(const std::string& value, cli_options_t* options, std::string* error);

#define MEASURE_STORE(function, option)                                                            \
    int function(const std::string& value, cli_options_t* options, std::string* error)             \
    {                                                                                              \
        return measure_option_parse(option, value, &options->measure, error);                      \
    }
MEASURE_STORE(store_emissivity, "--emissivity")
MEASURE_STORE(store_reflected, "--reflected")
MEASURE_STORE(store_air, "--air")
MEASURE_STORE(store_humidity, "--humidity")
MEASURE_STORE(store_distance, "--distance")
MEASURE_STORE(store_window, "--window")
MEASURE_STORE(store_planck, "--planck")
MEASURE_STORE(store_region, "--region")
#undef MEASURE_STORE

const cli_option_spec_t rows[] = {
    {"--broker", "URL", "mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT] (TLS, "
                        "default port 8883)", nullptr},
    {"--camera", "C[=ID]",
     "a camera (auto, auto:N, sim, sim:N, v4l2:/dev/videoN, mf:LINK, replay:FILE, "
     "replay-fast:FILE) and its id; repeatable", nullptr},
    {"--topic", "PREFIX", "the topics' prefix (default quillet/HOSTNAME)", nullptr},
    {"--rate", "HZ", "measurements a second (default 1, at most the camera's frame rate)",
     nullptr},
    {"--frames-every", "S", "seconds between two frames (default 0: no frames)", nullptr},
    {"--seconds", "S", "how long to publish (default 0: until Ctrl-C or SIGTERM)", nullptr},
    {"--mqtt-version", "V", "5 (default) or 3.1.1", nullptr},
    {"--client-id", "ID", "the MQTT client id (with several cameras, ID-CAMERAID each)", nullptr},
    {"--username", "NAME", "the broker login's user", nullptr},
    {"--password-file", "FILE", "the password: the file's first line", nullptr},
    {"--password", "X", "refused: a password on the command line is seen by other users",
     store_password},
    {"--tls-ca", "FILE", "the CA that the broker's certificate must chain to (mqtts://; default "
                         "the system's CAs)", nullptr},
    {"--home-assistant", nullptr, "discovery configs under homeassistant/ for each region",
     nullptr},
    {"--config", "FILE",
     "more of these options, one a line as name = value (# a comment), read in its place",
     store_config},
    {"--library", "PATH", "the libquillet to load (default QUILLET_LIBRARY, else the installed one)",
     nullptr},
    {"--emissivity", "E", nullptr, store_emissivity},
    {"--reflected", "C", nullptr, store_reflected},
    {"--air", "C", nullptr, store_air},
    {"--humidity", "H", nullptr, store_humidity},
    {"--distance", "M", nullptr, store_distance},
    {"--window", "T[@C]", nullptr, store_window},
    {"--planck", "R1,R2,B,F,O", nullptr, store_planck},
    {"--region", "NAME:KIND:POINTS", nullptr, store_region},
};

const cli_option_spec_t* find_row(const std::string& name)
{
    for (const auto& row : rows) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// How deep --config files name further --config files; a loop ends here.
thread_local int config_depth = 0;

// A --config file: each line name = value (or a flag's name alone, or name = true / false),
// blank lines and # comments skipped, each applied as the option would be in its place.
int store_config(const std::string& file, cli_options_t* options, std::string* error)
{
    if (config_depth >= 4) {
        *error = "--config files name each other too deeply (at " + file + ")";
        return -1;
    }
    std::ifstream in(file);
    if (!in) {
        *error = "cannot read the config file " + file;
        return -1;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string where = file + ":" + std::to_string(number) + ": ";
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        std::string name = line, value;
        size_t eq = line.find('=');
        bool has_value = eq != std::string::npos;
        if (has_value) {
            name = trim(line.substr(0, eq));
            value = trim(line.substr(eq + 1));
        }
        if (name.rfind("--", 0) != 0) {
            name = "--" + name;
        }
        const cli_option_spec_t* row = find_row(name);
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
            ++config_depth;
            rc = row->store(value, options, error);
            --config_depth;
        }
        if (rc != 0) {
            *error = where + *error;
            return -1;
        }
    }
    return 0;
}

// The last value given of an option, or nullptr.
const std::string* last(const cli_options_t& cli, const char* name)
{
    auto it = cli.extra.find(name);
    return it == cli.extra.end() || it->second.empty() ? nullptr : &it->second.back();
}

} // namespace

const std::vector<const cli_option_spec_t*>& publish_option_rows(void)
{
    static const std::vector<const cli_option_spec_t*> list = [] {
        std::vector<const cli_option_spec_t*> out;
        for (const auto& row : rows) {
            out.push_back(&row);
        }
        return out;
    }();
    return list;
}

int publish_options_from(const cli_options_t& cli, publish_options_t* o, std::string* error)
{
    *o = publish_options_t{};
    o->measurement = cli.measure.measurement;
    o->regions = cli.measure.regions;
    if (const std::string* v = last(cli, "--broker")) {
        if (!parse_broker(*v, o, error)) {
            return -1;
        }
    }
    if (const std::string* v = last(cli, "--topic")) {
        if (v->empty() || v->find_first_of("+#") != std::string::npos || v->front() == '/' ||
            v->back() == '/') {
            *error = "--topic must be a topic prefix without + or # and without a / at either "
                     "end, not '" +
                     *v + "'";
            return -1;
        }
        o->topic = *v;
    }
    auto cameras = cli.extra.find("--camera");
    if (cameras != cli.extra.end()) {
        for (const auto& value : cameras->second) {
            publish_camera_option_t camera;
            if (!parse_camera(value, &camera, error)) {
                return -1;
            }
            o->cameras.push_back(camera);
        }
    }
    if (const std::string* v = last(cli, "--rate")) {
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
    if (const std::string* v = last(cli, "--seconds")) {
        if (!parse_number(*v, 0, 31536000, &o->seconds)) {
            *error = "--seconds must be a number of seconds, 0 (until stopped) or more, not '" +
                     *v + "'";
            return -1;
        }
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
    if (const std::string* v = last(cli, "--library")) {
        o->library = *v;
    }
    if (const std::string* v = last(cli, "--home-assistant")) {
        o->home_assistant = *v != "false";
    }
    if (o->host.empty()) {
        *error = "publish needs --broker mqtt://HOST[:PORT]";
        return -1;
    }
    if (o->cameras.empty()) {
        *error = "publish needs at least one --camera";
        return -1;
    }
    if (!o->tls_ca.empty() && !o->tls) {
        *error = "--tls-ca needs an mqtts:// broker";
        return -1;
    }
    if (!o->password_file.empty() && o->username.empty()) {
        *error = "--password-file needs --username";
        return -1;
    }
    for (size_t a = 0; a < o->cameras.size(); ++a) {
        for (size_t b = a + 1; b < o->cameras.size(); ++b) {
            if (o->cameras[a].camera == o->cameras[b].camera) {
                *error = "--camera " + o->cameras[a].camera + " is given twice";
                return -1;
            }
            if (!o->cameras[a].id.empty() && o->cameras[a].id == o->cameras[b].id) {
                *error = "two cameras with the id " + o->cameras[a].id;
                return -1;
            }
        }
    }
    return 0;
}

int publish_check(cli_options_t* options, std::string* error)
{
    publish_options_t checked;
    return publish_options_from(*options, &checked, error);
}

int publish_read_password(const std::string& file, std::string* password, std::string* error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot read the password file " + file;
        return -1;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        *error = "the password file " + file + " is empty";
        return -1;
    }
    *password = line;
    return 0;
}

