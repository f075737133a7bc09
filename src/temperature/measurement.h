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
// distinct region emissivity other than the camera's, the pixels the masks take out, and each
// region's reference. All zero (value-initialised) is empty: measurement_compile fills it.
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
    // MEASUREMENT_WIDTH x MEASUREMENT_HEIGHT bytes, 1 under a mask; empty when there is none
    std::vector<uint8_t> masked;
    // MEASUREMENT_REFERENCE_NONE, MEASUREMENT_REFERENCE_AIR or the index of the reference region
    int reference_of[QUILLET_MAX_REGIONS];
};

enum { MEASUREMENT_REFERENCE_NONE = -1, MEASUREMENT_REFERENCE_AIR = -2 };

// Checks settings and regions (measurement_check, regions_check) and makes *c their compiled
// form, rebuilding only the tables whose settings changed: new regions with emissivities that
// have tables already cost nothing. 0, or -1 with the reason; *c is unchanged then.
int measurement_compile(compiled_measurement_t* c, const quillet_measurement_t* m,
                        const quillet_region_t* regions, int count, char* reason,
                        size_t reason_size);

// The table a region's pixels go through (index < c->region_count), or the camera's for -1.
const float* measurement_table(const compiled_measurement_t* c, int region);

// A whole temperature frame (MEASUREMENT_WIDTH x MEASUREMENT_HEIGHT raw values) as object
// temperatures through the camera's table, in the same layout; NaN under a mask.
void measurement_frame_celsius(const compiled_measurement_t* c, const uint16_t* frame,
                               float* celsius);

// The value a rate of rise is taken of, kept over the last rise_window_s of frame timestamps
// in buckets of a 1024th of the window, so that the least-squares slope costs the same at any
// frame rate (exact while no two frames share a bucket). Sums are whole numbers (microseconds,
// 1/10000 K) so that adding and taking away frames for days loses nothing.
__extension__ typedef __int128 measurement_wide_t; // GCC's and Clang's on every target here
struct rise_bucket_t {
    int64_t last_us; // the bucket's newest frame: it leaves the window with it
    int64_t index;   // which 1024th of the time since origin_ns
    int64_t n;
    measurement_wide_t t, v, tt, tv;
};
struct rise_series_t {
    int64_t window_us = 0;
    int64_t width_us = 1;
    int64_t origin_ns = 0; // the times below count from here
    int64_t first_us = 0;  // the first frame since the series began: a full window after it
    bool started = false;
    std::vector<rise_bucket_t> buckets; // a ring, oldest at head
    size_t head = 0, size = 0;
    rise_bucket_t total{}; // the sums over every bucket in the ring
};

// The state of a camera's regions, by name, stepped once a frame: the state, the change that
// led to it, a condition waiting out its dwell, and the series of a rise rule.
struct region_track_t {
    char name[QUILLET_REGION_NAME_BYTES];
    int32_t alarm;             // QUILLET_ALARM_*
    int32_t previous_alarm;    // before the last change
    uint64_t changed_sequence; // the frame of the last change, 0 none
    int32_t pending;           // the state whose condition holds now, when not alarm
    bool pending_set;
    int64_t pending_since_ns; // the frame at which it began to hold without a break
    bool warned_above;        // the last warning was raised by warn_above_c (else warn_below_c)
    quillet_region_t rule;    // what the series was taken with: a new rule starts it again
    rise_series_t rise;
};

struct region_alarms_t {
    int count;
    region_track_t track[QUILLET_MAX_REGIONS];
};

// Makes *alarms follow a new set of regions: a region of a name that was set before keeps its
// state (so that moving a threshold clears or raises it by the rules, not by a reset), and its
// rise series while the value it is taken of stays the same; a new name starts clear.
void region_alarms_follow(region_alarms_t* alarms, const compiled_measurement_t* c);

// Measures every region of c on one raw temperature frame into results[0 .. c->region_count)
// (the caller's array of QUILLET_MAX_REGIONS whole records) and steps each state once, at the
// frame's time (ns, any steady origin) and sequence:
//  - the value: the region's maximum for above_c, warn_above_c and the rise, its minimum for
//    below_c and warn_below_c (value: one statistic for all), less the reference's mean or air_c;
//  - "above" holds when the value is above above_c, and once raised until it is back at or below
//    above_c - hysteresis_k; "below" the same way round; "warning" as either with the warning
//    levels; "rising" when the slope over a full window is above rise_k_per_min, and once raised
//    until it falls below half of it; above or below wins over rising, rising over warning;
//  - the state changes at the first frame whose time is dwell_s or more after another state's
//    condition began to hold without a break.
// NaN pixels and masked ones are left out; a region with no other pixel (or a reference without
// one) has NaN results, positions -1, keeps its state and breaks a pending condition. A mask has
// NaN results and stays clear. *alarms must follow c.
void measurement_regions(const compiled_measurement_t* c, const uint16_t* frame, int64_t time_ns,
                         uint64_t sequence, region_alarms_t* alarms,
                         quillet_region_result_t* results);

// The same for a frame without time or sequence (every frame at time 0): dwell and rise wait.
void measurement_regions(const compiled_measurement_t* c, const uint16_t* frame,
                         region_alarms_t* alarms, quillet_region_result_t* results);

#endif
