// The measurement settings and regions as JSON text, the one form in which they travel: the
// recording tag QUILLET_MEASUREMENT, the live view's sidecar, MQTT. The keys are the C field
// names of quillet_measurement_t ("emissivity", "reflected_c", "air_c", "humidity",
// "distance_m", "window_transmission", "window_c", "planck" as an array of five), and "regions",
// an array of objects with "name", "kind" ("spot", "box", "line", "mask"), "x0", "y0", "x1",
// "y1", "emissivity", "above_c", "below_c", "hysteresis_k", and the rules "warn_above_c",
// "warn_below_c", "dwell_s", "rise_k_per_min", "rise_window_s", "value" ("max", "min", "mean",
// "default") and "reference" (a region's name or "air"), each written only where it is in use.
// NaN is null. Numbers are written so that
// they read back to the same double, whatever the process's locale (nlohmann's JSON library
// reads and writes the text; it stays inside measurement_json.cpp).
//
// Depends on quillet.h and measurement_settings only (no libirtemp), so that the host programs
// can build these two sources in. Keeps nothing; any thread.
#ifndef QUILLET_TEMPERATURE_MEASUREMENT_JSON_H
#define QUILLET_TEMPERATURE_MEASUREMENT_JSON_H

#include <cstddef>
#include <string>

#include "quillet.h"

// One object with every field of *m and, when regions is not NULL, "regions" with count of them
// (an empty array for 0). m may be NULL for the regions alone.
std::string measurement_to_json(const quillet_measurement_t* m, const quillet_region_t* regions,
                                int count);

// Reads an object of the keys above onto existing settings: each measurement key present
// replaces that field of *m and leaves the others as they are; "regions", when present,
// replaces the whole list (regions: room for QUILLET_MAX_REGIONS, *count set), a region's
// missing keys taking region_defaults. m or regions may be NULL when that part is not wanted
// (its keys are then refused). A key given twice in one object is refused. The result is checked
// as a host's setting would be. 0, or -1 with a one-line reason naming the key
// ("emissivity: a number or null expected", "regions[0].x0: a whole number expected"), or
// for text that is no JSON the byte ("at byte 17: syntax error ..."); nothing is changed then.
// *regions_given (may be NULL) is set to 1 when the text had "regions".
int measurement_from_json(const char* text, quillet_measurement_t* m, quillet_region_t* regions,
                          int* count, int* regions_given, char* reason, size_t reason_size);

// As measurement_from_json, for a recording's settings (its tag, a change of its track), which
// a newer writer may give keys this reader does not know: such keys are skipped and named in
// *skipped (may be NULL) as the text has them, joined by ", " ("lens_id, regions[0].colour";
// empty when none); every other fault is refused alike.
int measurement_from_recorded_json(const char* text, quillet_measurement_t* m,
                                   quillet_region_t* regions, int* count, int* regions_given,
                                   std::string* skipped, char* reason, size_t reason_size);

// One field from text, as an option or an MQTT topic gives it: key one of the measurement keys,
// value its JSON ("0.95", "null", "[1,2,3,4,5]"), read on its own. 0, or -1 with the reason
// ("humidity=1.5: humidity 1.5 is outside 0 - 1"); *m unchanged then.
int measurement_field_from_json(const char* key, const char* value, quillet_measurement_t* m,
                                char* reason, size_t reason_size);

// The JSON library's message (the text of its exception) as a one-line reason: without its
// exception tag and line/column prefix, bytes that are not printable ASCII as \xNN, at most
// limit bytes of it (then "..."). For every reader of JSON text in the project.
std::string json_parser_reason(const char* what, size_t limit);

#endif
