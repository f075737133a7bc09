/*
 * Turns the measurement options of a command line into settings and hands them to the camera
 * library. Options are parsed one at a time into a measure_options_t, whose given bits record
 * which fields were set. Resolving starts from the defaults or a recording's JSON, lays the given
 * fields over that and lets the command line's regions replace the recorded list. Applying then
 * passes the result to the library, and the text functions word it for people. The functions that
 * can fail return -1 with the reason in *error.
 */
#include "cli/measure_options.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cli/options.h"
#include "host/cameras.h"
#include "host/host_library.h"
#include "quillet/internal/measurement.h"

namespace {

// Stands for a window temperature that was not given. NaN is unequal even to itself, so it has to
// be tested with std::isnan and not with ==.
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Splits text at every separator.
std::vector<std::string> split(const std::string& text, char separator)
{
    // Empty parts are kept, so that the callers' counts notice a gap: "1,,2" gives three parts
    // with an empty one in the middle, and an empty text gives one empty part.
    std::vector<std::string> parts;
    size_t from = 0;
    while (true) {
        size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            return parts;
        }
        from = at + 1;
    }
}

// A plain decimal number in [low, high].
bool number_in(const std::string& text, double low, double high, double* value)
{
    // Parsing goes into a local, so *value keeps what it held when the text is refused. Both ends
    // of the range are allowed.
    double v = 0.0;
    if (!cli_parse_decimal(text, &v) || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

// "X,Y" with X a column 0-255 and Y a row 0-191, into *x and *y.
bool point(const std::string& x_text, const std::string& y_text, int32_t* x, int32_t* y)
{
    long column = 0;
    long row = 0;
    // Both texts are parsed before either output is written: a good column with a bad row, such as
    // 10,192, changes neither *x nor *y.
    if (!cli_parse_whole(x_text, 0, 255, &column) || !cli_parse_whole(y_text, 0, 191, &row)) {
        return false;
    }
    *x = static_cast<int32_t>(column);
    *y = static_cast<int32_t>(row);
    return true;
}

bool name_allowed(const std::string& name)
{
    // The length stays below QUILLET_REGION_NAME_BYTES to leave a byte for the terminating zero
    // that parse_region copies along with the name.
    if (name.empty() || name.size() >= QUILLET_REGION_NAME_BYTES) {
        return false;
    }
    for (char ch : name) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Builds the region in a local and appends it only after its parts and the joint check have
// passed, so a refused value leaves options->regions as it was. hall:box:10,20,30,40:above=60
// splits into the name, the kind, the points and one extra. The extras start at index 3 and may
// come in any order.
int parse_region(const std::string& value, measure_options_t* options, std::string* error)
{
    auto refuse = [&](const std::string& why) {
        *error = "--region " + cli_shown(value) + ": " + why;
        return -1;
    };
    std::vector<std::string> parts = split(value, ':');
    if (parts.size() < 3) {
        return refuse("give NAME:spot:X,Y, NAME:box:X0,Y0,X1,Y1, NAME:line:X0,Y0,X1,Y1 or "
                      "NAME:mask:X0,Y0,X1,Y1");
    }
    quillet_region_t r = measure_region_defaults();
    const std::string& name = parts[0];
    if (!name_allowed(name)) {
        return refuse("a name is 1 to 31 characters of A-Z a-z 0-9 _ -");
    }
    // Regions already accepted are compared here, before the count is looked at, so a repeated
    // name gets its own message even when the list is full.
    for (const quillet_region_t& other : options->regions) {
        if (name == other.name) {
            return refuse("the name " + name + " is given twice");
        }
    }
    if (options->regions.size() >= QUILLET_MAX_REGIONS) {
        return refuse("at most 32 regions");
    }
    // name_allowed has bounded the length, which is what lets this copy take the terminating zero
    // without a further check.
    std::memcpy(r.name, name.c_str(), name.size() + 1);
    const std::string& kind = parts[1];
    std::vector<std::string> numbers = split(parts[2], ',');
    const char* where = "columns are 0 to 255 and rows 0 to 191, whole numbers";
    if (kind == "spot") {
        r.kind = QUILLET_REGION_SPOT;
        if (numbers.size() != 2) {
            return refuse("a spot is X,Y");
        }
        if (!point(numbers[0], numbers[1], &r.x0, &r.y0)) {
            return refuse(where);
        }
        // A spot fills both corners with the same pixel: 12,34 is stored as 12,34 to 12,34, so the
        // second corner is set for every kind of region.
        r.x1 = r.x0;
        r.y1 = r.y0;
    } else if (kind == "box" || kind == "line" || kind == "mask") {
        r.kind = kind == "box"    ? QUILLET_REGION_BOX
                 : kind == "line" ? QUILLET_REGION_LINE
                                  : QUILLET_REGION_MASK;
        if (numbers.size() != 4) {
            return refuse(kind == "mask" ? "a mask is a box, X0,Y0,X1,Y1 (not a spot)"
                                         : "a " + kind + " is X0,Y0,X1,Y1");
        }
        if (!point(numbers[0], numbers[1], &r.x0, &r.y0) ||
            !point(numbers[2], numbers[3], &r.x1, &r.y1)) {
            return refuse(where);
        }
        // A line may run in any direction, so 200,10,5,90 is accepted for a line and refused for a
        // box or a mask. Equal corners pass, which allows a box of a single pixel.
        if (r.kind != QUILLET_REGION_LINE && (r.x0 > r.x1 || r.y0 > r.y1)) {
            return refuse("a " + kind +
                          " goes from its top left corner to its bottom right (X0 <= X1, "
                          "Y0 <= Y1)");
        }
    } else {
        return refuse("the kind is spot, box or line (or mask: a box whose pixels are left "
                      "out), not " +
                      cli_shown(kind));
    }
    for (size_t i = 3; i < parts.size(); ++i) {
        const std::string& extra = parts[i];
        // Without an '=' the whole part becomes the key and the number stays empty. A trailing ':'
        // in the value gives an empty part, which matches no key and ends in the refusal at the
        // bottom of the chain.
        size_t equals = extra.find('=');
        std::string key = extra.substr(0, equals);
        std::string number = equals == std::string::npos ? "" : extra.substr(equals + 1);
        if (key == "e") {
            if (!number_in(number, 0.01, 1.0, &r.emissivity)) {
                return refuse("e= is an emissivity from 0.01 to 1");
            }
        } else if (key == "above" || key == "below") {
            double* threshold = key == "above" ? &r.above_c : &r.below_c;
            if (!number_in(number, -273.15, 2000.0, threshold)) {
                return refuse(key + "= is a temperature in degrees Celsius");
            }
        } else if (key == "hysteresis") {
            if (!number_in(number, 0.0, 100.0, &r.hysteresis_k)) {
                return refuse("hysteresis= is 0 to 100 kelvin");
            }
        } else if (key == "warn_above" || key == "warn_below") {
            const bool above = key == "warn_above";
            if (!number_in(number, -273.15, 2000.0, above ? &r.warn_above_c : &r.warn_below_c)) {
                return refuse(key + "= is a temperature in degrees Celsius");
            }
            // The level and its flag are set together, and |= lets one region carry both
            // warn_above and warn_below.
            r.warn |= above ? QUILLET_WARN_ABOVE : QUILLET_WARN_BELOW;
        } else if (key == "value") {
            // the words of the settings' JSON, "default" left to the absence of the key
            const int32_t v = number == "default" ? -1 : region_value_from_name(number.c_str());
            if (v < 0) {
                return refuse("value= is max, min or mean");
            }
            r.value = v;
        } else if (key == "dwell" || key == "rise" || key == "rise_window") {
            // the ranges are the library's, which words the refusal
            double* field = key == "dwell"  ? &r.dwell_s
                            : key == "rise" ? &r.rise_k_per_min
                                            : &r.rise_window_s;
            // The number goes straight into r without a range test. A failure here returns before
            // r is appended, so a half-filled region is never stored.
            if (!cli_parse_decimal(number, field)) {
                return refuse(key + (key == "rise" ? "= is kelvin a minute" : "= is seconds") +
                              ", a plain decimal number");
            }
        } else if (key == "ref") {
            if (number.empty() || number.size() >= QUILLET_REGION_NAME_BYTES) {
                return refuse("ref= is another region's name, or air");
            }
            // Only the length is checked at this point; whether a region of that name exists is
            // settled later. The length test above is what keeps this copy within bounds.
            std::memcpy(r.reference, number.c_str(), number.size() + 1);
        } else {
            return refuse("unknown part " + cli_shown(extra) +
                          " (e=E, above=C, below=C, hysteresis=K, warn_above=C, warn_below=C, "
                          "value=max|min|mean, dwell=S, rise=K, rise_window=S, ref=NAME|air)");
        }
    }
    // the check every way in applies (names, points, emissivity, hysteresis, rules); a
    // reference may name a region given later, so the references are checked once all are
    // given (measure_settings_resolve)
    std::vector<quillet_region_t> all = options->regions;
    // The check runs on a copy because references that do not resolve yet are blanked in it. For a
    // region a with ref=b given before b, the copy of a loses its reference for this check, while
    // the stored one keeps it for measure_regions_check.
    all.push_back(r);
    for (quillet_region_t& each : all) {
        // The list holds the new region as well, so a reference to a region's own name counts as
        // known and reaches regions_check unchanged.
        bool known = std::strcmp(each.reference, QUILLET_REFERENCE_AIR) == 0;
        for (const quillet_region_t& other : all) {
            known = known || std::strcmp(each.reference, other.name) == 0;
        }
        if (!known) {
            each.reference[0] = '\0';
        }
    }
    char reason[MEASUREMENT_REASON_BYTES] = "";
    if (regions_check(all.data(), static_cast<int>(all.size()), reason, sizeof reason) != 0) {
        return refuse(reason);
    }
    // What is stored is r and not its entry in the copy, whose reference may have been blanked.
    options->regions.push_back(r);
    return 0;
}

} // namespace

quillet_measurement_t measure_defaults(void)
{
    quillet_measurement_t m{};
    measurement_defaults(&m);
    return m;
}

quillet_region_t measure_region_defaults(void)
{
    quillet_region_t r{};
    region_defaults(&r);
    return r;
}

const std::vector<std::string>& measure_option_names(void)
{
    // Each name here has a branch in measure_option_parse, and a new option needs both: a name
    // without a branch would end in that function's "not a measurement option". The list is built
    // on the first call, and the reference returned stays valid for later ones.
    static const std::vector<std::string> names = {"--emissivity", "--reflected", "--air",
                                                   "--humidity",   "--distance",  "--window",
                                                   "--planck",     "--region"};
    return names;
}

// Only record, view and publish are told apart; any other command name gets the last intro, about
// the CSV and the raw PNG, so a command with other outputs needs a case of its own. The ranges and
// defaults in the text are written out by hand and have to be changed along with the checks in
// measure_option_parse and parse_region.
std::string measure_options_help(const std::string& command)
{
    // what the settings correct, in the words of the command they are given to
    const char* intro =
        command == "record"
            ? "measurement: the settings go into the recording (its tag QUILLET_MEASUREMENT) for "
              "whatever replays it; the frames keep the camera's values:\n"
        : command == "view"
            ? "measurement: every temperature the view shows, and its snapshots' sidecars hold, "
              "is the object's, corrected for these settings (the raw frames keep the camera's "
              "values):\n"
        : command == "publish"
            ? "measurement: the measurements and alarms published are the object's, corrected "
              "for these settings (the published frames keep the camera's values):\n"
            : "measurement: the temperatures of the CSV, of regions.csv and of the progress "
              "lines are the object's, corrected for these settings (the raw PNG keeps the "
              "camera's values):\n";
    return std::string(intro) +
           "Of a replayed recording, each option given replaces its field of the recording's "
           "settings, and any --region all of its regions.\n"
           "  --emissivity E        the object's emissivity, 0.01 to 1 (default 1)\n"
           "  --reflected C         the reflected apparent temperature in degrees Celsius "
           "(default 20)\n"
           "  --air C               the air's temperature (default 20)\n"
           "  --humidity H          the air's relative humidity, 0 to 1 (default 0.5)\n"
           "  --distance M          metres of air between camera and object, 0 to 10000 "
           "(default 0)\n"
           "  --window T[@C]        an external window's transmission, 0.01 to 1, at C degrees "
           "(default 1, no window; without @C at the air's temperature)\n"
           "  --planck R1,R2,B,F,O  the camera's calibration constants in place of the 8-14 um "
           "band (R1, R2, B above 0, F 0 or more)\n"
           "  --region NAME:spot:X,Y | NAME:box:X0,Y0,X1,Y1 | NAME:line:X0,Y0,X1,Y1 | "
           "NAME:mask:X0,Y0,X1,Y1\n"
           "                        a region in temperature-frame coordinates (column 0-255, row "
           "0-191), with optional :e=E (its own emissivity), :above=C and :below=C (alarm "
           "thresholds), :hysteresis=K (default 0.5), :warn_above=C and :warn_below=C (warning "
           "levels below the alarm), :value=max|min|mean (the statistic the thresholds apply "
           "to; default the maximum above, the minimum below), :dwell=S (0 to 3600 s the "
           "condition must hold before the state changes, either way), :rise=K (rising when "
           "the value climbs faster than K degrees a minute) with :rise_window=S (1 to 600 s, "
           "default 60), :ref=NAME|air (thresholds on the difference from that region's mean, "
           "or from --air); a mask is a box whose pixels every other region and the frame "
           "leave out (no rules); repeatable, at most 32 with the masks, each name of A-Z a-z "
           "0-9 _ - and unique, none named air\n";
}

// Stores a value and then sets its bit in options->given; a refused value sets no bit. The bit and
// not the value decides what measure_options_overlay copies, so --emissivity 1 still replaces a
// recorded 0.9 although 1 is the default. Regions have no bit, as their list shows whether one was
// given.
int measure_option_parse(const std::string& name, const std::string& value,
                         measure_options_t* options, std::string* error)
{
    quillet_measurement_t& m = options->measurement;
    auto refuse = [&](const char* what) {
        *error = name + " must be " + what + ", not " + cli_shown(value);
        return -1;
    };
    if (name == "--emissivity") {
        if (!number_in(value, 0.01, 1.0, &m.emissivity)) {
            return refuse("an emissivity from 0.01 to 1");
        }
        options->given |= MEASURE_EMISSIVITY;
    } else if (name == "--reflected") {
        if (!number_in(value, -100.0, 2000.0, &m.reflected_c)) {
            return refuse("degrees Celsius from -100 to 2000");
        }
        options->given |= MEASURE_REFLECTED;
    } else if (name == "--air") {
        if (!number_in(value, -100.0, 2000.0, &m.air_c)) {
            return refuse("degrees Celsius from -100 to 2000");
        }
        options->given |= MEASURE_AIR;
    } else if (name == "--humidity") {
        if (!number_in(value, 0.0, 1.0, &m.humidity)) {
            return refuse("a relative humidity from 0 to 1 (0.5 for 50 %)");
        }
        options->given |= MEASURE_HUMIDITY;
    } else if (name == "--distance") {
        if (!number_in(value, 0.0, 10000.0, &m.distance_m)) {
            return refuse("metres from 0 to 10000");
        }
        options->given |= MEASURE_DISTANCE;
    } else if (name == "--window") {
        // 0.8@35 is read as transmission 0.8 and temperature 35. Both go into locals first, so a
        // bad temperature leaves the stored transmission alone. Without an '@', substr(0, at) is
        // the whole text.
        size_t at = value.find('@');
        double transmission = 0.0;
        double window_c = nan_value;
        if (!number_in(value.substr(0, at), 0.01, 1.0, &transmission) ||
            (at != std::string::npos &&
             !number_in(value.substr(at + 1), -100.0, 2000.0, &window_c))) {
            return refuse("a transmission from 0.01 to 1, with @C its temperature (0.8@35)");
        }
        m.window_transmission = transmission;
        options->given |= MEASURE_WINDOW;
        if (at != std::string::npos) {
            m.window_c = window_c;
            options->given |= MEASURE_WINDOW_C;
        }
    } else if (name == "--planck") {
        std::vector<std::string> parts = split(value, ',');
        double c[5] = {0, 0, 0, 0, 0};
        // Anything but five parts makes ok false before the loop starts, so parts[i] is not read
        // past its end. The first number that does not parse stops the loop too.
        bool ok = parts.size() == 5;
        for (size_t i = 0; ok && i < 5; ++i) {
            ok = cli_parse_decimal(parts[i], &c[i]);
        }
        // Five zeros pass as a set, although R1, R2 and B must otherwise be above 0. This lets
        // --planck 0,0,0,0,0 overwrite the constants of a recording, while 0,1,1,0,0 is refused.
        // The last number, O, may have either sign.
        bool band = ok && c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0 && c[4] == 0;
        if (!ok || (!band && (c[0] <= 0 || c[1] <= 0 || c[2] <= 0 || c[3] < 0))) {
            return refuse("five numbers R1,R2,B,F,O with R1, R2, B above 0 and F 0 or more");
        }
        std::memcpy(m.planck, c, sizeof c);
        options->given |= MEASURE_PLANCK;
    } else if (name == "--region") {
        return parse_region(value, options, error);
    } else {
        *error = "not a measurement option: " + name;
        return -1;
    }
    return 0;
}

// Meant for the point where all options have been read. parse_region blanks references to regions
// not given so far, so this pass, with every reference intact, is the one that covers a ref= whose
// region never came. No regions at all is a success.
int measure_regions_check(const measure_options_t& options, std::string* error)
{
    char reason[MEASUREMENT_REASON_BYTES] = "";
    if (!options.regions.empty() &&
        regions_check(options.regions.data(), static_cast<int>(options.regions.size()), reason,
                      sizeof reason) != 0) {
        *error = std::string("--region: ") + reason;
        return -1;
    }
    return 0;
}

bool measure_options_any(const measure_options_t& options)
{
    // Regions set no bit in given, so their list has to be asked separately.
    return options.given != 0 || !options.regions.empty();
}

void measure_options_overlay(const measure_options_t& options, quillet_measurement_t* base)
{
    const quillet_measurement_t& m = options.measurement;
    const unsigned g = options.given;
    // Fields without a bit keep what base holds: emissivity 0.9 and humidity 0.3 in base, overlaid
    // with --emissivity 0.95, end as 0.95 and 0.3. Regions are not touched here;
    // measure_settings_resolve replaces them.
    if (g & MEASURE_EMISSIVITY) {
        base->emissivity = m.emissivity;
    }
    if (g & MEASURE_REFLECTED) {
        base->reflected_c = m.reflected_c;
    }
    if (g & MEASURE_AIR) {
        base->air_c = m.air_c;
    }
    if (g & MEASURE_HUMIDITY) {
        base->humidity = m.humidity;
    }
    if (g & MEASURE_DISTANCE) {
        base->distance_m = m.distance_m;
    }
    if (g & MEASURE_WINDOW) {
        base->window_transmission = m.window_transmission;
        // a window given without @C sits at the air's temperature, whatever was set before
        base->window_c = (g & MEASURE_WINDOW_C) ? m.window_c : nan_value;
    }
    if (g & MEASURE_PLANCK) {
        std::memcpy(base->planck, m.planck, sizeof m.planck);
    }
}

// The order matters: the recording is read first, the options go over it, and the checks come
// after the merge, so they judge the values that will be used. On failure *settings may already be
// partly filled and should not be used.
int measure_settings_resolve(const measure_options_t& options, const std::string& recorded_json,
                             measure_settings_t* settings, std::string* error)
{
    *settings = measure_settings_t{};
    if (!recorded_json.empty()) {
        // The buffer is sized for the largest list allowed before parsing, since the reader gets
        // only a pointer to it; count then says how many entries were filled, and the resize below
        // cuts off the rest.
        std::vector<quillet_region_t> regions(QUILLET_MAX_REGIONS);
        int count = 0;
        int regions_given = 0;
        char reason[MEASUREMENT_REASON_BYTES] = "";
        // a newer writer's keys are no reason to refuse its recording: they are named, and
        // the rest of the settings hold
        std::string skipped;
        if (measurement_from_recorded_json(recorded_json.c_str(), &settings->measurement,
                                           regions.data(), &count, &regions_given, &skipped, reason,
                                           sizeof reason) != 0) {
            *error = std::string("the recording's measurement settings do not read: ") + reason;
            return -1;
        }
        if (!skipped.empty()) {
            std::fprintf(stderr,
                         "quillet: the recording's measurement settings have keys this version "
                         "does not know, skipped: %s\n",
                         cli_printable(skipped).c_str());
        }
        // The flag is separate from the count, so a recording whose settings name an empty list of
        // regions can be told from one that does not mention regions.
        if (regions_given) {
            regions.resize(static_cast<size_t>(count));
            settings->regions = regions;
        }
        settings->from_recording = true;
    }
    measure_options_overlay(options, &settings->measurement);
    char reason[MEASUREMENT_REASON_BYTES] = "";
    // A single --region drops the whole recorded list: three recorded regions and one given leave
    // one. References are therefore checked within the given regions alone.
    if (!options.regions.empty()) {
        settings->regions = options.regions;
        if (regions_check(settings->regions.data(), static_cast<int>(settings->regions.size()),
                          reason, sizeof reason) != 0) {
            *error = std::string("--region: ") + reason;
            return -1;
        }
    }
    // This covers recorded values as well as given ones, so the message names the settings and not
    // an option.
    if (measurement_check(&settings->measurement, reason, sizeof reason) != 0) {
        *error = std::string("the measurement settings: ") + reason;
        return -1;
    }
    return 0;
}

std::string measure_settings_json(const measure_settings_t& settings)
{
    return measurement_to_json(&settings.measurement, settings.regions.data(),
                               static_cast<int>(settings.regions.size()));
}

int measure_settings_apply(const host_library_t& library, const measure_settings_t& settings,
                           std::string* error)
{
    const quillet_measurement_t defaults = measure_defaults();
    const quillet_measurement_t& m = settings.measurement;
    // A window temperature counts as default only when it is NaN, which == could not find out. The
    // planck constants are compared byte for byte, so 0 and -0 would count as different.
    const bool all_defaults =
        m.emissivity == defaults.emissivity && m.reflected_c == defaults.reflected_c &&
        m.air_c == defaults.air_c && m.humidity == defaults.humidity &&
        m.distance_m == defaults.distance_m &&
        m.window_transmission == defaults.window_transmission && std::isnan(m.window_c) &&
        std::memcmp(m.planck, defaults.planck, sizeof m.planck) == 0;
    // Returning before the function pointers are looked at lets a command without measurement
    // options run with a library that lacks these functions.
    if (all_defaults && settings.regions.empty()) {
        return 0;
    }
    // Both functions are required before either is called, so a library with just one of them is
    // refused with nothing set. When both are absent, the message names quillet_set_measurement.
    if (library.set_measurement == nullptr || library.set_regions == nullptr) {
        *error = host_library_missing(library, library.set_measurement == nullptr
                                                   ? "quillet_set_measurement"
                                                   : "quillet_set_regions");
        return -1;
    }
    int rc = library.set_measurement(&m);
    if (rc != QUILLET_OK) {
        *error =
            std::string("the library refused the measurement settings: ") + library.error_text(rc);
        return -1;
    }
    // This is reached with an empty list too, when only the measurement differs from the defaults;
    // the count is then 0.
    rc = library.set_regions(settings.regions.data(), static_cast<int>(settings.regions.size()));
    if (rc != QUILLET_OK) {
        *error = std::string("the library refused the regions: ") + library.error_text(rc);
        return -1;
    }
    return 0;
}

namespace {

std::string decimal(double v)
{
    char text[32];
    // %g keeps six significant digits and drops trailing zeros: 0.95 stays 0.95, and 21106.77
    // becomes 21106.8. The result is for messages, not for restoring a value exactly.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

std::string measure_settings_text(const quillet_measurement_t& m)
{
    const quillet_measurement_t d = measure_defaults();
    std::string text;
    // The comma goes before every part but the first, so the calls below need not know which of
    // them comes first.
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (m.emissivity != d.emissivity) {
        add("emissivity " + decimal(m.emissivity));
    }
    if (m.reflected_c != d.reflected_c) {
        add("reflected " + decimal(m.reflected_c) + " C");
    }
    if (m.air_c != d.air_c) {
        add("air " + decimal(m.air_c) + " C");
    }
    if (m.humidity != d.humidity) {
        add("humidity " + decimal(m.humidity));
    }
    if (m.distance_m != d.distance_m) {
        add("distance " + decimal(m.distance_m) + " m");
    }
    // The window's temperature is mentioned only beside a transmission that differs from the
    // default, and only when it was given: "window 0.8 at 35 C", or "window 0.8" when it is NaN.
    if (m.window_transmission != d.window_transmission) {
        add("window " + decimal(m.window_transmission) +
            (std::isnan(m.window_c) ? "" : " at " + decimal(m.window_c) + " C"));
    }
    if (std::memcmp(m.planck, d.planck, sizeof m.planck) != 0) {
        add("planck " + decimal(m.planck[0]) + "," + decimal(m.planck[1]) + "," +
            decimal(m.planck[2]) + "," + decimal(m.planck[3]) + "," + decimal(m.planck[4]));
    }
    return text.empty() ? "no correction" : text;
}

std::string measure_missing_reason(const quillet_measurement_t& m)
{
    const quillet_measurement_t d = measure_defaults();
    std::string why = "at emissivity " + decimal(m.emissivity) + " the reflection of " +
                      decimal(m.reflected_c) + " C";
    // The same condition guards the clause here and the hint at the end, so the options named
    // match the causes named. With distance and window at their defaults, the text speaks of
    // emissivity and reflection alone.
    if (m.distance_m != d.distance_m || m.window_transmission != d.window_transmission) {
        why += ", with what the air (distance " + decimal(m.distance_m) + " m) and the window " +
               "(transmission " + decimal(m.window_transmission) + ") add,";
    }
    why += " is brighter than these pixels receive in all; check --emissivity and --reflected";
    if (m.distance_m != d.distance_m || m.window_transmission != d.window_transmission) {
        why += " (and --distance, --window)";
    }
    return why;
}

int measure_settings_for(const measure_options_t& options, const std::string& camera,
                         measure_settings_t* settings, std::string* error)
{
    std::string recorded;
    // This has to run before resolving, because it is the step that fills recorded. If that stays
    // empty, the settings come from the defaults and the options alone.
    if (check_replay_camera(camera, &recorded, error) != 0) {
        return -1;
    }
    return measure_settings_resolve(options, recorded, settings, error);
}
