// A capture's measurement: the settings and regions a host set, compiled into lookup tables, and
// what they give for each frame cut (every region's results and its alarm state) and for each
// frame a host copies (the object temperatures).
//
// Threads: a host sets (measurement_frame_set, measurement_frame_set_regions) from any thread;
// the acquisition thread measures each cut as writer of the frame guard; the export reads the
// results as reader of the guard. The state's own lock orders a setting against a cut: a cut
// takes the settings once, so a frame is measured with one set throughout, and a setting takes
// effect from the next cut.
#ifndef QUILLET_TEMPERATURE_MEASUREMENT_FRAME_H
#define QUILLET_TEMPERATURE_MEASUREMENT_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "quillet.h"

struct capture_t;

// Checks and compiles the settings, to be used from the next cut: QUILLET_OK, or
// QUILLET_E_ARGUMENT (with a line on standard error saying why) and nothing changed.
int measurement_frame_set(capture_t* c, const quillet_measurement_t* m);

// Checks and compiles the regions (count 0 clears them; an array is read with the stride of
// regions[0].size; a region keeps its state by name, a new one starts clear), to be used
// from the next cut: QUILLET_OK, or QUILLET_E_ARGUMENT (with a line saying why) and nothing
// changed.
int measurement_frame_set_regions(capture_t* c, const quillet_region_t* regions, int count);

// Changes the settings and regions in force in one step, for a source that brings settings of
// its own (a recording): edit gets the ones in force now (set false when none were ever set:
// the defaults and no regions), changes them in place and returns whether it changed anything;
// the result is checked, compiled and swapped in whole, for the next cut, with no host setting
// between the look and the change. edit runs under the setting lock: it must not print.
// QUILLET_OK (also when edit changed nothing), or QUILLET_E_ARGUMENT with the reason in reason
// (nothing changed then). Prints nothing.
typedef bool (*measurement_edit_t)(void* arg, bool set, quillet_measurement_t* m,
                                   quillet_region_t* regions, int* count);
int measurement_frame_edit(capture_t* c, measurement_edit_t edit, void* arg, char* reason,
                           size_t reason_size);

// Checks and compiles both together (m NULL keeps the measurement, count -1 keeps the regions,
// 0 clears them), to be used from the next cut as one: QUILLET_OK, or QUILLET_E_ARGUMENT (with a
// line saying why) and nothing changed.
int measurement_frame_set_settings(capture_t* c, const quillet_measurement_t* m,
                                   const quillet_region_t* regions, int count);

// The acquisition thread, as writer of the frame guard, for each frame cut: measures its regions
// with the settings in force now and steps their states, at the sequence and time it has stored
// for the cut.
void measurement_frame_cut(capture_t* c, const uint16_t* temps);

// The acquisition thread, as writer of the frame guard, when it keeps the last frame: its results
// and settings are kept with it.
void measurement_frame_keep(capture_t* c);

// Readers of the frame guard: the object temperatures of the published frame (kept: of the kept
// frame) into out (256 x 192 floats, NaN where none), and its region results into out (at most
// capacity; out may be null); the latter returns how many regions the frame was measured with.
void measurement_frame_object_celsius(capture_t* c, bool kept, const uint16_t* temps, float* out);
// The results are written result_size bytes each: sizeof(quillet_region_result_t), or
// QUILLET_REGION_RESULT_SIZE_V1 for a host's older, shorter records.
int measurement_frame_results(capture_t* c, bool kept, quillet_region_result_t* out, int capacity,
                              size_t result_size);

#endif
