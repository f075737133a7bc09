// The measurement options of capture, record and view: --emissivity, --reflected, --air,
// --humidity, --distance, --window, --planck and --region, read into the host interface's
// records (include/quillet.h). Which fields were given is kept, so that they can replace the
// settings of a recording field by field.
#ifndef QUILLET_TOOLS_MEASURE_OPTIONS_H
#define QUILLET_TOOLS_MEASURE_OPTIONS_H

#include <string>
#include <vector>

#include "quillet.h"

// The fields of quillet_measurement_t an option sets, as bits of measure_options_t::given.
enum measure_field_t {
    MEASURE_EMISSIVITY = 1,
    MEASURE_REFLECTED = 2,
    MEASURE_AIR = 4,
    MEASURE_HUMIDITY = 8,
    MEASURE_DISTANCE = 16,
    MEASURE_WINDOW = 32,   // window_transmission
    MEASURE_WINDOW_C = 64, // window_c (the @C of --window)
    MEASURE_PLANCK = 128,
};

// The header's defaults, filled here: the command line reads its options before (and whether
// or not) the library it loads offers quillet_measurement_defaults.
quillet_measurement_t measure_defaults(void);
quillet_region_t measure_region_defaults(void);

struct measure_options_t {
    quillet_measurement_t measurement = measure_defaults();
    unsigned given = 0;                    // measure_field_t bits of the fields set by options
    std::vector<quillet_region_t> regions; // --region, in the order given
};

// The option names this file reads ("--emissivity" ...), and a help text for all of them.
const std::vector<std::string>& measure_option_names(void);
// The help of the measurement options, its first line in the words of command ("capture").
std::string measure_options_help(const std::string& command);

// Reads one option (name as in measure_option_names) into *options: 0, or -1 with a reason
// that names the option and the value. The ranges are the header's; a region is checked
// whole (its name, its points inside the frame, a box not inverted, no name twice).
int measure_option_parse(const std::string& name, const std::string& value,
                         measure_options_t* options, std::string* error);

// The --region options checked together once all are read (the references between them): 0, or
// -1 with the library's reason, "--region: region 0 \"a\": reference \"b\" is no region ...".
int measure_regions_check(const measure_options_t& options, std::string* error);

// True when any measurement option or region was given.
bool measure_options_any(const measure_options_t& options);

// The fields given in options written over *base, the others left as they are.
void measure_options_overlay(const measure_options_t& options, quillet_measurement_t* base);

// What a camera is to measure with: the settings and the regions.
struct measure_settings_t {
    quillet_measurement_t measurement = measure_defaults();
    std::vector<quillet_region_t> regions;
    bool from_recording = false; // a recording's settings are in them
};

// The settings of a run: the defaults, then the recording's (its QUILLET_MEASUREMENT JSON, ""
// for none), then the options field by field; the options' regions replace the recording's
// when any is given. 0, or -1 with a reason (a recording's tag that does not read).
int measure_settings_resolve(const measure_options_t& options, const std::string& recorded_json,
                             measure_settings_t* settings, std::string* error);

// The settings a command measures a camera with, the same for every command: for a replay
// camera ("replay:FILE", "replay-fast:FILE") its file is checked and its recording's settings
// resolved under the options (as measure_settings_resolve), for any other camera the options'.
// 0, or -1 with one line in *error (a file that is no recording, a tag that does not read).
int measure_settings_for(const measure_options_t& options, const std::string& camera,
                         measure_settings_t* settings, std::string* error);

// The settings as the JSON of a recording's tag.
std::string measure_settings_json(const measure_settings_t& settings);

// The settings that differ from the defaults, as a progress line names them ("emissivity 0.95,
// reflected 25 C"), or "no correction".
std::string measure_settings_text(const quillet_measurement_t& m);

// Why pixels have no object temperature under these settings, and which options to look at.
std::string measure_missing_reason(const quillet_measurement_t& m);

struct host_library_t;

// Sets the settings on the library's default camera (before it starts: they hold from its first
// frame). Nothing is asked of a library when the settings are all defaults and there are no
// regions. 0, or -1 with one line in *error: the library lacks the functions, or refused.
int measure_settings_apply(const host_library_t& library, const measure_settings_t& settings,
                           std::string* error);

#endif
