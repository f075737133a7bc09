#include "publish/publish_options.h"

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
    "  PREFIX/ID/alarm/NAME   retained, on every change of region NAME: above, below or clear, the "
    "value, the "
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
            *error = "--camera: the id after '=' must be of A-Z a-z 0-9 _ - only, not '" + id + "'";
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

const cli_option_spec_t camera_row = {
    "--camera", "C[=ID]",
    "a camera (auto, auto:N, sim, sim:N, v4l2:/dev/videoN, mf:LINK, replay:FILE, "
    "replay-fast:FILE) and its id; repeatable",
    nullptr};
const cli_option_spec_t seconds_row = {
    "--seconds", "S", "how long to publish (default 0: until Ctrl-C or SIGTERM)", nullptr};
const cli_option_spec_t config_row = {
    "--config", "FILE",
    "more of these options, one a line as name = value (# a comment), read in its place",
    store_config};
const cli_option_spec_t library_row = {
    "--library", "PATH", "the libquillet to load (default QUILLET_LIBRARY, else the installed one)",
    nullptr};

const cli_option_spec_t measure_rows[] = {
    {"--emissivity", "E", nullptr, store_emissivity},
    {"--reflected", "C", nullptr, store_reflected},
    {"--air", "C", nullptr, store_air},
    {"--humidity", "H", nullptr, store_humidity},
    {"--distance", "M", nullptr, store_distance},
    {"--window", "T[@C]", nullptr, store_window},
    {"--planck", "R1,R2,B,F,O", nullptr, store_planck},
    {"--region", "NAME:KIND:POINTS", nullptr, store_region},
};

int store_config(const std::string& file, cli_options_t* options, std::string* error)
{
    return mqtt_config_read(file, publish_option_rows(), options, error);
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
        std::vector<const cli_option_spec_t*> out = {mqtt_option_row("--broker"), &camera_row};
        for (const char* name : {"--topic", "--rate", "--frames-every"}) {
            out.push_back(mqtt_option_row(name));
        }
        out.push_back(&seconds_row);
        for (const char* name : {"--mqtt-version", "--client-id", "--username", "--password-file",
                                 "--password", "--tls-ca", "--home-assistant"}) {
            out.push_back(mqtt_option_row(name));
        }
        out.push_back(&config_row);
        out.push_back(&library_row);
        for (const auto& row : measure_rows) {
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
    if (mqtt_options_from(cli, o, error) != 0) {
        return -1;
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
    if (const std::string* v = last(cli, "--seconds")) {
        if (!parse_number(*v, 0, 31536000, &o->seconds)) {
            *error = "--seconds must be a number of seconds, 0 (until stopped) or more, not '" +
                     *v + "'";
            return -1;
        }
    }
    if (const std::string* v = last(cli, "--library")) {
        o->library = *v;
    }
    if (o->host.empty()) {
        *error = "publish needs --broker mqtt://HOST[:PORT]";
        return -1;
    }
    if (o->cameras.empty()) {
        *error = "publish needs at least one --camera";
        return -1;
    }
    if (mqtt_options_check(*o, error) != 0) {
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
    return mqtt_read_password(file, password, error);
}
