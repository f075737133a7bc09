/*
 * Turns serve's command line into a checked serve_options_t. The option table joins this command's
 * own rows with those of orientation, MQTT, Modbus, RTSP and measurement, and --config reads its
 * file against that same table. serve_options_from converts the single values first and then tests
 * the rules between options, returning at the first failure with the reason in *error. Where an
 * option is repeated the last value counts, except for --camera, which keeps them all. serve_check
 * runs the same conversion and drops the result, so the table's check and the real run apply the
 * same rules.
 */
#include "serve/serve_options.h"

#include <cmath>
#include <fstream>

#include "cli/listen_address.h"
#include "cli/measure_options.h"
#include "cli/orientation.h"
#include "modbus/modbus_options.h"
#include "mqtt/mqtt_options.h"
#include "output/publish_payload.h"
#include "rtsp/rtsp_options.h"

namespace {

// Both bounds are allowed values. On failure *value keeps what it had, so a default stored there
// survives.
bool parse_number(const std::string& text, double low, double high, double* value)
{
    double v = 0;
    if (!cli_parse_decimal(text, &v) || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

// Declared ahead because of a cycle: own_rows points to this function, and the function needs
// all_rows, which is built from own_rows.
int store_config(const std::string& value, cli_options_t* options, std::string* error);

// Fails for whatever value is given and does not repeat that value in the message.
int store_no_password_on_line(const std::string&, cli_options_t*, std::string* error)
{
    *error = "no password on the command line (other users see it): put it in a file and give "
             "--http-password-file FILE";
    return -1;
}

// The names are the keys by which serve_options_from looks the values up in cli.extra, so a name
// changed here has to change there too.
const cli_option_spec_t own_rows[] = {
    {"--camera", "C[=ID]",
     "a camera (auto, auto:N, sim, sim:N, v4l2:/dev/videoN, mf:LINK, usb:BUS-PORT, replay:FILE, "
     "replay-fast:FILE) and its id; repeatable",
     nullptr},
    {"--http", "ADDR:PORT",
     "where the page and its API listen (default 127.0.0.1:8080; port 0 takes a free one); an "
     "address other than loopback needs --http-password-file or --no-password",
     nullptr},
    {"--http-user", "NAME", "the user of the page's password (default quillet)", nullptr},
    {"--http-password-file", "FILE", "the page's password (HTTP Basic): the file's first line",
     nullptr},
    {"--http-password", "X", "refused: a password on the command line is seen by other users",
     store_no_password_on_line},
    {"--no-password", nullptr, "serve another address than loopback without a password", nullptr},
    {"--tls-cert", "FILE", "the server's certificate (PEM, with its chain): HTTPS and WSS",
     nullptr},
    {"--tls-key", "FILE", "the certificate's private key (PEM)", nullptr},
    {"--viewers", "N", "streams and live pages at once (default 16, 1 - 256); more get 503",
     nullptr},
    {"--history", "MIN", "minutes of each region's trend kept for the page (default 60)", nullptr},
    {"--seconds", "S", "how long to serve (default 0: until Ctrl-C or SIGTERM)", nullptr},
    {"--no-reconnect", nullptr,
     "a camera that is lost (unplugged, or three fetches in a row failed) ends; by default it is "
     "waited for, its status reconnecting meanwhile",
     nullptr},
    {"--config", "FILE",
     "more of these options, one a line as name = value (# a comment), read in its place",
     store_config},
};

// Built on the first call and kept for the life of the program. The pointers to own_rows stay
// valid because that array is static as well, so callers may hold on to the list.
const std::vector<const cli_option_spec_t*>& all_rows(void)
{
    static const std::vector<const cli_option_spec_t*> list = [] {
        std::vector<const cli_option_spec_t*> out;
        for (const auto& row : own_rows) {
            out.push_back(&row);
        }
        out.insert(out.end(), cli_orientation_rows().begin(), cli_orientation_rows().end());
        // MQTT as publish has it, when --broker is given
        for (const char* name : {"--broker", "--topic", "--rate", "--frames-every",
                                 "--pictures-every", "--mqtt-version", "--client-id", "--username",
                                 "--password-file", "--password", "--tls-ca", "--home-assistant"}) {
            // Rows are picked by name here, while Modbus and RTSP below give their whole lists; a
            // new MQTT option reaches serve only when its name is added to this loop.
            out.push_back(mqtt_option_row(name));
        }
        out.insert(out.end(), modbus_option_rows().begin(), modbus_option_rows().end());
        out.insert(out.end(), rtsp_option_rows().begin(), rtsp_option_rows().end());
        out.push_back(&cli_opt_library);
        return cli_with_measurement(out);
    }();
    return list;
}

int store_config(const std::string& file, cli_options_t* options, std::string* error)
{
    return mqtt_config_read(file, all_rows(), options, error);
}

// The last value given of an option, or nullptr.
const std::string* last(const cli_options_t& cli, const char* name)
{
    // The pointer leads into cli.extra, so it holds only while cli lives and that option's values
    // are unchanged. An option that is present with an empty list counts as not given.
    auto it = cli.extra.find(name);
    return it == cli.extra.end() || it->second.empty() ? nullptr : &it->second.back();
}

// Only tries to open the file; its content is not looked at, so a malformed certificate passes
// here and is found when the server loads it.
bool readable(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return static_cast<bool>(in);
}

} // namespace

const char* const serve_help =
    "Runs the cameras once and offers them to browsers: the live page at http://ADDR:PORT/, and "
    "its API under /api/cameras (each camera's measurement, frame.png, picture.jpg, stream.mjpg, "
    "celsius, the live WebSocket and settings by POST of JSON). Settings and regions belong to "
    "the camera: the page, the API and MQTT (--broker, as publish has it) see each other's "
    "changes at once.\n"
    "It listens on loopback unless told otherwise; any other address needs a password "
    "(--http-password-file) or an explicit --no-password.";

const std::vector<const cli_option_spec_t*>& serve_option_rows(void)
{
    return all_rows();
}

bool serve_parse_camera(const std::string& value, serve_camera_option_t* camera, std::string* error)
{
    return cli_parse_camera(value, true, camera, error);
}

bool serve_parse_http(const std::string& text, std::string* host, int* port, bool* loopback,
                      std::string* error)
{
    listen_address_t address;
    // The outputs are written only after the whole text was accepted, so a refused address leaves
    // host, port and loopback alone.
    if (!cli_parse_listen_address("--http", text, false, "127.0.0.1:8080, 0.0.0.0:8080", &address,
                                  error)) {
        return false;
    }
    *host = address.host;
    *port = address.port;
    *loopback = address.loopback;
    return true;
}

// Starts by resetting *o to the defaults, so nothing from an earlier call remains. After a return
// of -1 the record is partly filled and should not be used.
int serve_options_from(const cli_options_t& cli, serve_options_t* o, std::string* error)
{
    *o = serve_options_t{};
    // These were already parsed into cli by the shared options, so they are copied without another
    // check.
    o->measurement = cli.measure.measurement;
    o->regions = cli.measure.regions;
    o->library = cli.library;
    auto cameras = cli.extra.find("--camera");
    if (cameras != cli.extra.end()) {
        // The cameras keep the order they were given in. Checks that concern the list as a whole
        // wait for cli_check_cameras below.
        for (const auto& value : cameras->second) {
            serve_camera_option_t camera;
            if (!serve_parse_camera(value, &camera, error)) {
                return -1;
            }
            o->cameras.push_back(camera);
        }
    }
    if (const std::string* v = last(cli, "--http")) {
        if (!serve_parse_http(*v, &o->http_host, &o->http_port, &o->loopback, error)) {
            return -1;
        }
        o->http = *v;
    }
    if (const std::string* v = last(cli, "--http-user")) {
        // HTTP Basic sends user and password joined by a colon and splits them at the first one,
        // so a user name holding a colon could not be told from its password.
        if (v->empty() || v->find(':') != std::string::npos || v->size() > 64) {
            *error = "--http-user must be 1 to 64 characters without ':', not '" + *v + "'";
            return -1;
        }
        o->http_user = *v;
    }
    if (const std::string* v = last(cli, "--http-password-file")) {
        o->http_password_file = *v;
    }
    if (const std::string* v = last(cli, "--no-password")) {
        // The exact text false leaves the switch off and other values turn it on, which lets a
        // later false undo an earlier --no-password.
        o->no_password = *v != "false";
    }
    if (const std::string* v = last(cli, "--tls-cert")) {
        o->tls_cert = *v;
    }
    if (const std::string* v = last(cli, "--tls-key")) {
        o->tls_key = *v;
    }
    if (const std::string* v = last(cli, "--viewers")) {
        long n = 0;
        // The range check comes before the narrowing to int, so the cast cannot lose anything.
        if (!cli_parse_whole(*v, 1, 256, &n)) {
            *error = "--viewers must be a whole number from 1 to 256, not '" + *v + "'";
            return -1;
        }
        o->viewers = static_cast<int>(n);
    }
    if (const std::string* v = last(cli, "--history")) {
        // Written straight into the record: the default of 60 stays when the option is absent, and
        // 0 is accepted and means no history.
        if (!parse_number(*v, 0, 10080, &o->history_min)) {
            *error = "--history must be a number of minutes, 0 (none) to 10080 (a week), not '" +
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
    if (const std::string* v = last(cli, "--no-reconnect")) {
        o->no_reconnect = *v != "false";
    }
    if (orientation_from(cli, &o->orientation, error) != 0) {
        return -1;
    }
    if (mqtt_options_from(cli, &o->mqtt, error) != 0) {
        return -1;
    }
    // Without a broker the host is empty and the MQTT check is skipped, so serve runs with MQTT
    // simply off.
    if (!o->mqtt.host.empty() && mqtt_options_check(o->mqtt, error) != 0) {
        return -1;
    }
    // Parsed only so that a bad Modbus option is refused here with the others. The result is
    // dropped because serve_modbus_start reads the same options from cli again.
    modbus_options_t modbus;
    if (modbus_options_from(cli, &modbus, error) != 0) {
        return -1;
    }
    if (o->cameras.empty()) {
        *error = "serve needs at least one --camera";
        return -1;
    }
    if (cli_check_cameras(o->cameras, error) != 0) {
        return -1;
    }
    // True when exactly one of the two is given: both empty means plain HTTP, both set means
    // HTTPS.
    if (o->tls_cert.empty() != o->tls_key.empty()) {
        *error = "--tls-cert and --tls-key go together";
        return -1;
    }
    // Tested now so that a wrong path is reported as an option error, before anything is started.
    // Names left empty are skipped.
    for (const std::string* file : {&o->tls_cert, &o->tls_key, &o->http_password_file}) {
        if (!file->empty() && !readable(*file)) {
            *error = "cannot read " + *file;
            return -1;
        }
    }
    if (o->no_password && !o->http_password_file.empty()) {
        *error = "--no-password and --http-password-file contradict each other";
        return -1;
    }
    if (!o->loopback && !o->no_password && o->http_password_file.empty()) {
        *error = "--http " + o->http +
                 " is not loopback: give the page a password (--http-password-file FILE) or say "
                 "--no-password";
        return -1;
    }
    // Comes after the password rules because it is told whether a password file was given and
    // whether --no-password was said, and by then the two are known not to contradict each other.
    if (rtsp_options_from(cli, !o->http_password_file.empty(), o->no_password, &o->rtsp, error) !=
        0) {
        return -1;
    }
    return 0;
}

// Leaves *options unchanged; only the verdict and *error come out.
int serve_check(cli_options_t* options, std::string* error)
{
    serve_options_t checked;
    return serve_options_from(*options, &checked, error);
}
