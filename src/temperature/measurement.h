// Object temperatures of a camera's frames: the compiled measurement (the lookup tables of its
// settings and regions), the regions of a frame with their alarms, and a whole frame in degrees
// Celsius. The mathematics is libirtemp's radiometric model (sdk/irtemp.h); a frame costs one
// table lookup a pixel.
//
// Threads: nothing here is shared or locked. A compiled measurement is built by whoever sets the
// settings (a rebuild takes milliseconds: build it outside any frame lock) and read by the
// thread that measures; the alarm record belongs to the one thread that steps it once a frame.
#ifndef QUILLET_TEMPERATURE_MEASUREMENT_H
#define QUILLET_TEMPERATURE_MEASUREMENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quillet.h"
#include "temperature/measurement_settings.h"

// One table: raw value (1/16 K) -> object temperature in degrees Celsius, NaN where none.
struct measurement_table_t {
    double emissivity;          // the emissivity it was built for
    std::vector<float> celsius; // IRTEMP_TABLE_ENTRIES entries
};

// A camera's settings and regions, ready for frames: the camera's table and one table for each
// distinct region emissivity other than the camera's. All zero (value-initialised) is empty:
// measurement_compile fills it.
struct compiled_measurement_t {
    bool built;                           // false until the first successful compile
    quillet_measurement_t settings;       // what the tables were built from
    std::vector<double> signals;          // the apparent signal of each raw value (settings.planck)
    measurement_table_t camera;           // the camera's emissivity
    std::vector<measurement_table_t> own; // the regions' own emissivities
    int region_count;
    quillet_region_t regions[QUILLET_MAX_REGIONS];
    int table_of[QUILLET_MAX_REGIONS]; // -1: the camera's table, else an index into own
    int rebuilt_tables;                // tables the last compile built (0: all were kept)
};

// Checks settings and regions (measurement_check, regions_check) and makes *c their compiled
// form, rebuilding only the tables whose settings changed: new regions with emissivities that
// have tables already cost nothing. 0, or -1 with the reason; *c is unchanged then.
int measurement_compile(compiled_measurement_t* c, const quillet_measurement_t* m,
                        const quillet_region_t* regions, int count, char* reason,
                        size_t reason_size);

// The table a region's pixels go through (index < c->region_count), or the camera's for -1.
const float* measurement_table(const compiled_measurement_t* c, int region);

// A whole temperature frame (MEASUREMENT_WIDTH x MEASUREMENT_HEIGHT raw values) as object
// temperatures through the camera's table, in the same layout.
void measurement_frame_celsius(const compiled_measurement_t* c, const uint16_t* frame,
                               float* celsius);

// The alarm state of a camera's regions, by name, stepped once a frame.
struct region_alarms_t {
    int count;
    char name[QUILLET_MAX_REGIONS][QUILLET_REGION_NAME_BYTES];
    int32_t alarm[QUILLET_MAX_REGIONS]; // QUILLET_ALARM_*
};

// Makes *alarms follow a new set of regions: a region of a name that was set before keeps its
// alarm (so that moving a threshold clears or raises it by the rules, not by a reset); a new
// name starts with none.
void region_alarms_follow(region_alarms_t* alarms, const compiled_measurement_t* c);

// Measures every region of c on one raw temperature frame into results[0 .. c->region_count)
// (the caller's array of QUILLET_MAX_REGIONS) and steps each alarm once: "above" raises when
// the maximum is above above_c and clears when it is back at or below above_c - hysteresis_k;
// "below" raises when the minimum is below below_c and clears at or above below_c +
// hysteresis_k; an above alarm takes precedence. NaN pixels are left out; a region with no
// other pixel has NaN results, positions -1, and keeps its alarm. *alarms must follow c.
void measurement_regions(const compiled_measurement_t* c, const uint16_t* frame,
                         region_alarms_t* alarms, quillet_region_result_t* results);

#endif
