// A camera's measurement settings and regions as records: their defaults and the one check that
// every way in (host interface, recording tags, command line, MQTT) applies before a setting is
// taken. Depends on quillet.h only, so the host programs can build it in as it stands.
//
// The checks keep nothing and may run on any thread.
#ifndef QUILLET_TEMPERATURE_MEASUREMENT_SETTINGS_H
#define QUILLET_TEMPERATURE_MEASUREMENT_SETTINGS_H

#include <cstddef>
#include <cstdint>

#include "quillet.h"

enum {
    MEASUREMENT_WIDTH = 256,       // columns of a temperature frame
    MEASUREMENT_HEIGHT = 192,      // rows
    MEASUREMENT_REASON_BYTES = 160 // room for any reason below, NUL included
};

// Size and defaults: emissivity 1, reflected 20, air 20, humidity 0.5, distance 0, window 1 at
// NaN (the air's), planck all 0.
void measurement_defaults(quillet_measurement_t* m);

// Size and defaults: an unnamed spot at (0, 0), the camera's emissivity, no thresholds, a
// hysteresis of 0.5 K, no dwell, no rise (its window 60 s), the default value, no reference.
void region_defaults(quillet_region_t* r);

// 0 when *m may be set; otherwise -1 and a one-line reason (no line end) in reason, which says
// which field is wrong and why ("emissivity 1.5 is outside 0.01 - 1").
int measurement_check(const quillet_measurement_t* m, char* reason, size_t reason_size);

// 0 when the count regions may be set together (count 0 clears); otherwise -1 and a reason that
// names the region and what is wrong with it ("region 2 \"pipe\": box x0 40 > x1 10"). Each
// record is whole (size sizeof(quillet_region_t)): regions_read makes them so. References are
// checked against the same set: unknown, its own, a mask, a circle.
int regions_check(const quillet_region_t* regions, int count, char* reason, size_t reason_size);

// A host's array of count regions, read with the stride of regions[0].size (sizeof or
// QUILLET_REGION_SIZE_V1, the same in every record), into whole records in out (room for
// QUILLET_MAX_REGIONS); the fields a shorter record lacks take region_defaults. 0, or -1 with the
// reason (a count out of range, no array, a size that is neither, or differs from the first).
// The records are not checked otherwise: regions_check does that.
int regions_read(const quillet_region_t* regions, int count, quillet_region_t* out, char* reason,
                 size_t reason_size);

// "spot", "box", "line", "mask" for a QUILLET_REGION_* kind; NULL for another value.
const char* region_kind_name(int32_t kind);

// The QUILLET_REGION_* kind of a name, or -1.
int32_t region_kind_from_name(const char* name);

// The one set of words for a region's state, in every text the library and its JSON write:
// "clear", "above", "below", "warning", "rising" for QUILLET_ALARM_*; NULL for another value.
const char* region_alarm_name(int32_t alarm);

// The QUILLET_ALARM_* state of a word, or -2.
int32_t region_alarm_from_name(const char* name);

// "default", "max", "min", "mean" for QUILLET_VALUE_*; NULL for another value.
const char* region_value_name(int32_t value);

// The QUILLET_VALUE_* of a word, or -1.
int32_t region_value_from_name(const char* name);

#endif
