/*
 * Parses the publish command line, and the config files it names, into a publish_options_t.
 * publish_parse_options splits each argument into name and value, and apply_option carries out one
 * option whether it came from the command line or from a file. A config option leads from
 * apply_option to read_config and back for each of its lines, so a file takes effect at the place
 * where it is named. Later single values replace earlier ones, while cameras and regions
 * accumulate. Rules that involve several options are checked after the whole command line is read;
 * the password file is read by a separate call.
 */
#include "publish_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "publish_payload.h"

const char* publish_usage(void)
{
    return "usage: quillet publish --broker mqtt://HOST[:PORT] --camera CAMERA[=ID] [--camera ...]\n"
           "                       [--topic PREFIX] [--rate HZ] [--frames-every S] [--seconds S]\n"
           "                       [--mqtt-version 5|3.1.1] [--client-id ID]\n"
           "                       [--username NAME --password-file FILE] [--tls-ca FILE]\n"
           "                       [--home-assistant] [--config FILE] [--library PATH]\n"
           "                       [measurement and region options, as capture takes them]\n"
           "\n"
           "publish   makes every camera an MQTT device under PREFIX/ID (PREFIX default\n"
           "          quillet/HOSTNAME; ID default sim-N, a replay's file stem, usb-BUS-PORT):\n"
           "            PREFIX/ID/status          retained: online with the camera's modes,\n"
           "                                      settings and regions; offline at the end\n"
           "                                      (also as the broker's last will)\n"
           "            PREFIX/ID/measurement     HZ a second (default 1): extremes, mean,\n"
           "                                      every region's results, missed\n"
           "            PREFIX/ID/alarm/REGION    retained, on every change: above, below, clear\n"
           "            PREFIX/ID/frame           every S seconds: the temperature frame as a\n"
           "                                      16-bit grey PNG (raw 1/16 K)\n"
           "            PREFIX/ID/set             settings and regions as JSON, answered on\n"
           "                                      PREFIX/ID/set/result\n"
           "          --broker mqtts://HOST[:PORT] connects with TLS (default port 8883), the\n"
           "          broker's certificate checked against --tls-ca FILE or the system's CAs.\n"
           "          --password-file: the password is the file's first line (never given on\n"
           "          the command line). --config FILE: the same long options, one a line as\n"
           "          name = value, # comments. --home-assistant: discovery configs under\n"
           "          homeassistant/. --seconds 0 (default): until Ctrl-C or SIGTERM.\n"
           "\n"
           "exit status: 0 done, 1 a camera failed or could not be opened, 2 a usage error, a\n"
           "refused login or a certificate refused\n";
}

namespace {

// A finite decimal number in [low, high], nothing after it.
bool parse_number(const std::string& text, double low, double high, double* value)
{
    // strtod would skip a leading space and accept a plus sign, so both are refused before it
    // runs.
    if (text.empty() || text[0] == ' ' || text[0] == '+') {
        return false;
    }
    // strtod sets errno on a range error but does not clear it on success; an old value left there
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // end shows how far strtod got: at the start there was no number, and before the terminator
    // something follows it, as in "5s". NaN needs the isfinite test because it would pass both
    // range comparisons.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < low ||
        v > high) {
        return false;
    }
    *value = v;
    return true;
}

std::string trim(const std::string& text)
{
    size_t a = text.find_first_not_of(" \t\r\n");
    // Text of nothing but blanks ends here, so the search from the back below is sure to find a
    // character. Counting \r as blank lets config files with CRLF line ends work.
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
    // The scheme decides both TLS and the default port, which an explicit port replaces further
    // down. Both are set for either scheme, so a second --broker leaves no TLS setting behind from
    // the first.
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
    // One closing slash is tolerated; a path, or a second slash, is caught by the host test below.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    std::string host = rest, port;
    // The brackets separate the colons of an IPv6 address from the one before the port: [::1]:1884
    // gives the host ::1, without brackets, and the port 1884.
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
        // parse_number accepts fractions, so 1883.5 is within the range and is turned away by the
        // floor comparison.
        if (!parse_number(port, 1, 65535, &p) || p != std::floor(p)) {
            *error = "--broker: the port must be a whole number from 1 to 65535 in '" + url + "'";
            return false;
        }
        o->port = static_cast<int>(p);
    }
    // Host and URL are stored after the last test. The host stays empty until a broker has been
    // accepted, and publish_parse_options relies on that to notice a missing one.
    o->host = host;
    o->broker = url;
    return true;
}

bool known_camera(const std::string& camera)
{
    // A prefix needs at least one character behind it: "sim:" alone is refused. What follows is
    // not examined here.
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
        // An id counts when publish_clean_id returns it unchanged. sim:0=oven becomes the camera
        // sim:0 with the id oven. In replay:a=b.png the part after the sign has a dot, so the
        // whole text stays the camera. The file name run=2 does lose its end, as 2 is a valid id;
        // adding an id of its own, replay:run=2=x, keeps it whole.
        if (!id.empty() && publish_clean_id(id) == id) {
            camera->camera = value.substr(0, eq);
            camera->id = id;
        } else if (id.empty() || !known_camera(value)) {
            *error = "--camera: the id after '=' must be of A-Z a-z 0-9 _ - only, not '" + id +
                     "'";
            return false;
        }
    }
    // Tested again because the split may leave something that is no camera: "=oven" has a valid id
    // but an empty camera.
    if (!known_camera(camera->camera)) {
        *error = "--camera must be auto, auto:N, sim, sim:N, sim-fast, v4l2:/dev/videoN, mf:LINK, "
                 "replay:FILE or replay-fast:FILE, not '" +
                 camera->camera + "'";
        return false;
    }
    return true;
}

// The measurement settings and regions, as capture, record and view take them.
bool parse_measurement_option(const std::string& name, const std::string& value,
                              publish_options_t* o, std::string* error);

bool is_flag(const std::string& name)
{
    return name == "home-assistant";
}

bool takes_value(const std::string& name)
{
    // Both readers ask this list before they call apply_option. A new option with a value needs
    // its name here as well as a branch in apply_option or parse_measurement_option; with the
    // branch alone it is reported as unknown.
    for (const char* known : {"broker", "topic", "camera", "rate", "frames-every", "seconds",
                              "mqtt-version", "client-id", "username", "password-file", "tls-ca",
                              "config", "library", "emissivity", "reflected", "air", "humidity",
                              "distance", "window", "planck", "region"}) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

int apply_option(const std::string& name, const std::string& value, publish_options_t* o,
                 int depth, std::string* error);

// Reads a --config file: each line name = value (or a flag's name alone, or name = true /
// false), blank lines and # comments skipped.
int read_config(const std::string& file, publish_options_t* o, int depth, std::string* error)
{
    // A file named on the command line has depth 1 and each file it names one more, so four levels
    // are read and a fifth is refused. This also ends the recursion when a file names itself.
    if (depth > 4) {
        *error = "--config files include each other too deeply (at " + file + ")";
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
        // A # starts a comment wherever it stands in the line, and there is no quoting, so a value
        // cannot contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        std::string name = line, value;
        // Splits at the first sign, so that "camera = sim:0=oven" keeps sim:0=oven as its value
        // and parse_camera can find the id in it.
        size_t eq = line.find('=');
        bool has_value = eq != std::string::npos;
        if (has_value) {
            name = trim(line.substr(0, eq));
            value = trim(line.substr(eq + 1));
        }
        // Lines may be written with or without the leading dashes; the name is compared without
        // them.
        if (name.rfind("--", 0) == 0) {
            name = name.substr(2);
        }
        // Caught ahead of the general test for unknown names, so that the message can point to
        // password-file.
        if (name == "password") {
            *error = where + "no password in a config file: use password-file";
            return -1;
        }
        if (is_flag(name)) {
            if (has_value && value != "true" && value != "false" && value != "yes" &&
                value != "no" && value != "1" && value != "0") {
                *error = where + name + " takes true or false, not '" + value + "'";
                return -1;
            }
            // apply_option can only switch the flag on, so switching it off is done here, and it
            // undoes an earlier --home-assistant. The field is named directly, which is right
            // while is_flag knows one flag; another flag would need its own assignment.
            if (has_value && (value == "false" || value == "no" || value == "0")) {
                o->home_assistant = false;
                continue;
            }
            if (apply_option(name, "", o, depth, error) != 0) {
                *error = where + *error;
                return -1;
            }
            continue;
        }
        if (!takes_value(name)) {
            *error = where + "unknown option '" + name + "'";
            return -1;
        }
        if (!has_value || value.empty()) {
            *error = where + name + " needs a value (name = value)";
            return -1;
        }
        // The place is put in front of the reason at each level, so an error in a nested file
        // reads like a trail: outer file and line, inner file and line, then the reason.
        if (apply_option(name, value, o, depth, error) != 0) {
            *error = where + *error;
            return -1;
        }
    }
    return 0;
}

int apply_option(const std::string& name, const std::string& value, publish_options_t* o,
                 int depth, std::string* error)
{
    // The name arrives without dashes. Returns 0, or -1 with the reason in *error; a name that
    // none of these branches knows falls through to parse_measurement_option, which reports it if
    // it is unknown there too.
    if (name == "home-assistant") {
        o->home_assistant = true;
    } else if (name == "broker") {
        if (!parse_broker(value, o, error)) {
            return -1;
        }
    } else if (name == "topic") {
        // + and # are MQTT's wildcards and are not allowed in a topic that is published to. A
        // slash at either end would create an empty topic level. The empty test has to come first,
        // as front() and back() need a character.
        if (value.empty() || value.find_first_of("+#") != std::string::npos ||
            value.front() == '/' || value.back() == '/') {
            *error = "--topic must be a topic prefix without + or # and without a / at either "
                     "end, not '" +
                     value + "'";
            return -1;
        }
        o->topic = value;
    } else if (name == "camera") {
        publish_camera_option_t camera;
        if (!parse_camera(value, &camera, error)) {
            return -1;
        }
        o->cameras.push_back(camera);
    } else if (name == "rate") {
        // Rates run from 0.001, one measurement in 1000 seconds, to 1000 a second. On failure
        // parse_number leaves the field as it was.
        if (!parse_number(value, 0.001, 1000, &o->rate) || o->rate <= 0) {
            *error = "--rate must be a number of measurements a second above 0, not '" + value +
                     "'";
            return -1;
        }
    } else if (name == "frames-every") {
        if (!parse_number(value, 0, 86400, &o->frames_every)) {
            *error = "--frames-every must be a number of seconds, 0 (no frames) to 86400, not '" +
                     value + "'";
            return -1;
        }
    } else if (name == "seconds") {
        if (!parse_number(value, 0, 31536000, &o->seconds)) {
            *error = "--seconds must be a number of seconds, 0 (until stopped) or more, not '" +
                     value + "'";
            return -1;
        }
    } else if (name == "mqtt-version") {
        if (value == "5") {
            o->mqtt_version = 5;
        } else if (value == "3.1.1") {
            // MQTT 3.1.1 identifies itself by protocol level 4 when connecting, just as MQTT 5
            // does by 5; the field holds the level and not the version's name.
            o->mqtt_version = 4;
        } else {
            *error = "--mqtt-version must be 5 or 3.1.1, not '" + value + "'";
            return -1;
        }
    } else if (name == "client-id") {
        if (value.empty() || value.size() > 64) {
            *error = "--client-id must be 1 to 64 characters";
            return -1;
        }
        o->client_id = value;
    } else if (name == "username") {
        o->username = value;
    } else if (name == "password-file") {
        o->password_file = value;
    } else if (name == "tls-ca") {
        o->tls_ca = value;
    } else if (name == "library") {
        o->library = value;
    } else if (name == "config") {
        // The extra level is what read_config counts to limit nesting; options given directly on
        // the command line run at depth 0.
        return read_config(value, o, depth + 1, error);
    } else if (!parse_measurement_option(name, value, o, error)) {
        return -1;
    }
    return 0;
}

} // namespace

int publish_parse_options(const std::vector<std::string>& args, publish_options_t* options,
                          std::string* error)
{
    *options = publish_options_t{};
    // The defaults have to be in place before the first option is applied, since setting them
    // later would overwrite what the user gave.
    publish_measurement_defaults(&options->measurement);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // A result of its own, apart from 0 and -1. The checks after the loop are skipped, so
            // --help works without a broker or camera, though an error in an argument before it is
            // reported first.
            return 1;
        }
        if (arg == "--password") {
            *error = "no password on the command line (other users see it): put it in a file "
                     "and give --password-file FILE";
            return -1;
        }
        if (arg.rfind("--", 0) != 0) {
            *error = "unexpected '" + arg + "' for publish";
            return -1;
        }
        std::string name = arg.substr(2), value;
        // The first sign ends the name, so --camera=sim:0=oven gives the name camera and the value
        // sim:0=oven.
        size_t eq = name.find('=');
        bool inline_value = eq != std::string::npos;
        if (inline_value) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (is_flag(name) && !inline_value) {
            // The result can be ignored because the branch for this flag has no way to fail.
            apply_option(name, "", options, 0, error);
            continue;
        }
        // The message quotes the name alone, without the text after the equals sign.
        if (!takes_value(name)) {
            *error = "unknown option '--" + name + "' for publish";
            return -1;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                *error = "--" + name + " needs a value";
                return -1;
            }
            // The next argument is taken as the value whatever it begins with, which lets negative
            // numbers through, as in --air -10. Advancing i keeps it from being read again as an
            // option.
            value = args[++i];
        }
        if (apply_option(name, value, options, 0, error) != 0) {
            return -1;
        }
    }
    // From here on the checks look at the finished record, so the order of the options is free:
    // --tls-ca may stand before the --broker it depends on.
    if (options->host.empty()) {
        *error = "publish needs --broker mqtt://HOST[:PORT]";
        return -1;
    }
    if (options->cameras.empty()) {
        *error = "publish needs at least one --camera";
        return -1;
    }
    if (!options->tls_ca.empty() && !options->tls) {
        *error = "--tls-ca needs an mqtts:// broker";
        return -1;
    }
    if (!options->password_file.empty() && options->username.empty()) {
        *error = "--password-file needs --username";
        return -1;
    }
    // Compares each pair once. Cameras are compared as text without their ids, so sim:0=a and
    // sim:0=b are the same camera twice. Empty ids are passed over, because several cameras may
    // leave theirs to the default.
    for (size_t a = 0; a < options->cameras.size(); ++a) {
        for (size_t b = a + 1; b < options->cameras.size(); ++b) {
            if (options->cameras[a].camera == options->cameras[b].camera) {
                *error = "--camera " + options->cameras[a].camera + " is given twice";
                return -1;
            }
            if (!options->cameras[a].id.empty() &&
                options->cameras[a].id == options->cameras[b].id) {
                *error = "two cameras with the id " + options->cameras[a].id;
                return -1;
            }
        }
    }
    return 0;
}

int publish_read_password(const std::string& file, std::string* password, std::string* error)
{
    // Binary mode hands over the bytes unchanged on each platform; the carriage return of a CRLF
    // line is therefore removed by hand below.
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
    // Only the first line counts, and spaces in it are kept as part of the password. An empty
    // first line is an error even when more lines follow, and *password is then left alone.
    if (line.empty()) {
        *error = "the password file " + file + " is empty";
        return -1;
    }
    *password = line;
    return 0;
}

// ---- Measurement options ---------------------------------------------------------------------

namespace {

bool split_numbers(const std::string& text, size_t count, std::vector<double>* out)
{
    out->clear();
    size_t at = 0;
    while (true) {
        size_t comma = text.find(',', at);
        double v = 0;
        // Without a further comma, comma - at is a huge length, which substr cuts to the rest of
        // the text. An empty field, as in "1,,2", fails in parse_number.
        if (!parse_number(text.substr(at, comma - at), -1e12, 1e12, &v)) {
            return false;
        }
        out->push_back(v);
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    // The count is compared at the end, so too few and too many numbers both fail. out may hold
    // values even when the result is false.
    return out->size() == count;
}

// NAME:spot:X,Y | NAME:box:X0,Y0,X1,Y1 | NAME:line:X0,Y0,X1,Y1, then :e=E :above=C :below=C.
bool parse_region(const std::string& value, quillet_region_t* r, std::string* error)
{
    // Comes first so that an emissivity or alarm limit the text does not mention keeps its
    // default.
    publish_region_defaults(r);
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t colon = value.find(':', at);
        // oven:box:1,2,30,40:e=0.9 gives four parts: the name, the kind, the coordinates and one
        // option. For the last part substr again cuts the oversized length.
        parts.push_back(value.substr(at, colon - at));
        if (colon == std::string::npos) {
            break;
        }
        at = colon + 1;
    }
    std::string usage = "--region must be NAME:spot:X,Y, NAME:box:X0,Y0,X1,Y1 or "
                        "NAME:line:X0,Y0,X1,Y1 with optional :e=E :above=C :below=C, not '" +
                        value + "'";
    if (parts.size() < 3) {
        *error = usage;
        return false;
    }
    const std::string& name = parts[0];
    // A length equal to the array size is refused too, which leaves room for the terminating zero,
    // so the snprintf below does not shorten the name.
    if (name.empty() || name.size() >= QUILLET_REGION_NAME_BYTES ||
        publish_clean_id(name) != name) {
        *error = "--region: the name must be 1 to 31 characters of A-Z a-z 0-9 _ -, not '" +
                 name + "'";
        return false;
    }
    std::snprintf(r->name, sizeof r->name, "%s", name.c_str());
    std::vector<double> xy;
    if (parts[1] == "spot" && split_numbers(parts[2], 2, &xy)) {
        r->kind = QUILLET_REGION_SPOT;
        // A spot repeats its point as the second corner: 10,20 becomes 10,20,10,20. The limits and
        // assignments below then treat the three kinds alike.
        xy.push_back(xy[0]);
        xy.push_back(xy[1]);
    } else if ((parts[1] == "box" || parts[1] == "line") && split_numbers(parts[2], 4, &xy)) {
        r->kind = parts[1] == "box" ? QUILLET_REGION_BOX : QUILLET_REGION_LINE;
    } else {
        *error = usage;
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        // Even positions are columns and odd ones rows. With whole numbers inside these limits the
        // casts below are exact.
        double limit = i % 2 == 0 ? 255 : 191;
        if (xy[i] != std::floor(xy[i]) || xy[i] < 0 || xy[i] > limit) {
            *error = "--region " + name + ": columns are 0 to 255 and rows 0 to 191";
            return false;
        }
    }
    r->x0 = static_cast<int32_t>(xy[0]);
    r->y0 = static_cast<int32_t>(xy[1]);
    r->x1 = static_cast<int32_t>(xy[2]);
    r->y1 = static_cast<int32_t>(xy[3]);
    // Just the box needs ordered corners; a line may run in either direction.
    if (r->kind == QUILLET_REGION_BOX && (r->x0 > r->x1 || r->y0 > r->y1)) {
        *error = "--region " + name + ": a box needs X0 <= X1 and Y0 <= Y1";
        return false;
    }
    // The options may come in any order, and a repeated one replaces the earlier value. A number
    // out of range, such as e=2, matches none of the branches and ends in the usage message. The
    // lower limit, -273.15, is absolute zero in Celsius.
    for (size_t i = 3; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        double v = 0;
        if (p.rfind("e=", 0) == 0 && parse_number(p.substr(2), 0.01, 1, &v)) {
            r->emissivity = v;
        } else if (p.rfind("above=", 0) == 0 && parse_number(p.substr(6), -273.15, 5000, &v)) {
            r->above_c = v;
        } else if (p.rfind("below=", 0) == 0 && parse_number(p.substr(6), -273.15, 5000, &v)) {
            r->below_c = v;
        } else {
            *error = usage;
            return false;
        }
    }
    return true;
}

bool parse_measurement_option(const std::string& name, const std::string& value,
                              publish_options_t* o, std::string* error)
{
    quillet_measurement_t& m = o->measurement;
    // Ties each plain number option to its field and range, so another of this kind needs a row
    // here and its name in takes_value. The field pointers lead straight into the record, and
    // parse_number writes through them only when the value is good.
    struct range_t {
        const char* name;
        double* field;
        double low, high;
    } ranges[] = {
        {"emissivity", &m.emissivity, 0.01, 1},  {"reflected", &m.reflected_c, -100, 2000},
        {"air", &m.air_c, -100, 2000},          {"humidity", &m.humidity, 0, 1},
        {"distance", &m.distance_m, 0, 10000},
    };
    for (const auto& r : ranges) {
        if (name == r.name) {
            if (!parse_number(value, r.low, r.high, r.field)) {
                *error = "--" + name + " must be a number from " + json_number(r.low, 2) +
                         " to " + json_number(r.high, 2) + ", not '" + value + "'";
                return false;
            }
            return true;
        }
    }
    if (name == "window") {
        size_t at = value.find('@');
        // c stays NaN when no @C is given, and that NaN is stored in window_c. "0.9@25" gives 0.9
        // and 25, while "0.9@" is refused for its empty temperature. Both go into locals first, so
        // a bad second half does not leave the first one applied.
        double t = 0, c = std::nan("");
        if (!parse_number(value.substr(0, at), 0.01, 1, &t) ||
            (at != std::string::npos && !parse_number(value.substr(at + 1), -100, 2000, &c))) {
            *error = "--window must be T or T@C (transmission 0.01 to 1, temperature -100 to "
                     "2000), not '" +
                     value + "'";
            return false;
        }
        m.window_transmission = t;
        m.window_c = c;
        return true;
    }
    if (name == "planck") {
        // The five numbers are stored in the order written. They are gathered in a list first, so
        // a faulty value leaves the settings in m.planck as they were.
        std::vector<double> v;
        if (!split_numbers(value, 5, &v)) {
            *error = "--planck must be R1,R2,B,F,O, not '" + value + "'";
            return false;
        }
        for (int i = 0; i < 5; ++i) {
            m.planck[i] = v[static_cast<size_t>(i)];
        }
        return true;
    }
    if (name == "region") {
        quillet_region_t r{};
        if (!parse_region(value, &r, error)) {
            return false;
        }
        // Unlike the single settings, a region given again under the same name is an error and not
        // a replacement. Regions from config files and the command line share this list, so names
        // and the maximum are checked across both.
        for (const auto& other : o->regions) {
            if (std::string(other.name) == r.name) {
                *error = std::string("--region ") + r.name + " is given twice";
                return false;
            }
        }
        if (o->regions.size() >= QUILLET_MAX_REGIONS) {
            *error = "at most " + std::to_string(QUILLET_MAX_REGIONS) + " regions";
            return false;
        }
        o->regions.push_back(r);
        return true;
    }
    *error = "unknown option '--" + name + "' for publish";
    return false;
}

} // namespace
