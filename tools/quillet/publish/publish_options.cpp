/*
 * Supplies the option rows and help text of the publish command and turns the parsed command line
 * into a checked record. Rows without a store function leave their values in cli.extra under the
 * option's name, and publish_options_from collects them from there. It copies the measurement
 * settings first, then reads the MQTT side, the cameras and the remaining options, and checks
 * combinations last, when the record is full. publish_check runs the same conversion on a scratch
 * record, so that the check and the later use apply the same rules.
 */
#include "publish/publish_options.h"

#include "cli/options.h"
#include "output/publish_payload.h"

// The extern declaration in the header has to be seen before this definition: a const at namespace
// scope otherwise has internal linkage, and other sources could not link to it.
const char* const publish_help =
    "Makes every camera an MQTT device under PREFIX/ID (PREFIX by default quillet/HOSTNAME; ID "
    "by default sim-N for sim:N, a replay's file stem, usb-BUS-PORT for a V4L2 camera or "
    "usb:BUS-PORT, "
    "usb-VID-PID-N for a Media Foundation one). Each camera has its own connection, whose last "
    "will marks it offline:\n"
    "  PREFIX/ID/status       retained: online, with the camera's modes, settings, regions, the "
    "version, alarms_dropped and reconnects; reconnecting while the camera is lost and waited "
    "for; offline at the end\n"
    "  PREFIX/ID/measurement  HZ a second: sequence, time, the frame's extremes and mean, every "
    "region's results and alarm, missed (measurements not delivered since the last that was)\n"
    "  PREFIX/ID/alarm/NAME   retained, on every change of region NAME: its state (clear, warning, "
    "above, below, rising), the "
    "value, the "
    "threshold, time, sequence\n"
    "  PREFIX/ID/frame        every S seconds of --frames-every: the temperature frame as a "
    "16-bit grey PNG (raw 1/16 K), its sequence and time in text chunks (and user properties "
    "under MQTT 5)\n"
    "  PREFIX/ID/picture      every S seconds of --pictures-every: the colour picture as a JPEG "
    "(the view's default palette over the frame's range, upright as the sensor sees it)\n"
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

// The rows, all through the store functions below or into options->extra by name.
int store_config(const std::string& value, cli_options_t* options, std::string* error);

// The names in these rows are also the keys that publish_options_from looks up in cli.extra.
// Renaming a row without its lookup would drop the option's values without an error.
const cli_option_spec_t camera_row = {
    "--camera", "C[=ID]",
    "a camera (auto, auto:N, sim, sim:N, v4l2:/dev/videoN, mf:LINK, usb:BUS-PORT, replay:FILE, "
    "replay-fast:FILE) and its id; repeatable",
    nullptr};
const cli_option_spec_t seconds_row = {
    "--seconds", "S", "how long to publish (default 0: until Ctrl-C or SIGTERM)", nullptr};
// The row needs store_config and store_config needs the list that holds this row; the forward
// declaration above breaks that circle.
const cli_option_spec_t config_row = {"--config", "FILE",
                                      "more of these options, one a line as name = value (a line "
                                      "that begins with # a comment), read in its place",
                                      store_config};
const cli_option_spec_t no_reconnect_row = {
    "--no-reconnect", nullptr,
    "a camera that is lost (unplugged, or three fetches in a row failed) ends; by default it is "
    "waited for, its status reconnecting meanwhile",
    nullptr};
const cli_option_spec_t library_row = {
    "--library", "PATH", "the libquillet to load (default QUILLET_LIBRARY, else the installed one)",
    nullptr};

int store_config(const std::string& file, cli_options_t* options, std::string* error)
{
    return mqtt_config_read(file, publish_option_rows(), options, error);
}

// The last value given of an option, or nullptr.
const std::string* last(const cli_options_t& cli, const char* name)
{
    auto it = cli.extra.find(name);
    // An entry with an empty list counts as not given. The pointer leads into cli.extra, so it
    // holds only while that map is left unchanged.
    return it == cli.extra.end() || it->second.empty() ? nullptr : &it->second.back();
}

} // namespace

const std::vector<const cli_option_spec_t*>& publish_option_rows(void)
{
    // Built on the first call and then shared, which also puts the mqtt_option_row calls after
    // program start instead of among the static initialisers. The list holds pointers, so the rows
    // it names have to outlive it, as the constants above do.
    static const std::vector<const cli_option_spec_t*> list = [] {
        std::vector<const cli_option_spec_t*> out = {mqtt_option_row("--broker"), &camera_row};
        for (const char* name : {"--topic", "--rate", "--frames-every", "--pictures-every"}) {
            out.push_back(mqtt_option_row(name));
        }
        out.push_back(&seconds_row);
        for (const char* name : {"--mqtt-version", "--client-id", "--username", "--password-file",
                                 "--password", "--tls-ca", "--home-assistant"}) {
            out.push_back(mqtt_option_row(name));
        }
        out.push_back(&no_reconnect_row);
        out.push_back(&config_row);
        out.push_back(&library_row);
        return cli_with_measurement(out);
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
        // Repeated --camera values add up in the order given, whereas the options read through
        // last() keep just their final value.
        for (const auto& value : cameras->second) {
            publish_camera_option_t camera;
            if (!cli_parse_camera(value, true, &camera, error)) {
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
    if (const std::string* v = last(cli, "--no-reconnect")) {
        // A last value other than exactly "false" turns the option on. Given true and later false,
        // the record ends with lost cameras being waited for again.
        o->no_reconnect = *v != "false";
    }
    // The required options are tested before the combination checks, so a command that lacks a
    // broker or a camera gets that plain message first.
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
    if (cli_check_cameras(o->cameras, error) != 0) {
        return -1;
    }
    return 0;
}

int publish_check(cli_options_t* options, std::string* error)
{
    // The record is thrown away; what counts is the status and the reason in *error. The options
    // themselves are not changed.
    publish_options_t checked;
    return publish_options_from(*options, &checked, error);
}

int publish_read_password(const std::string& file, std::string* password, std::string* error)
{
    return mqtt_read_password(file, password, error);
}
