// Measurements of fixed regions of a temperature frame, printed in degrees Celsius, and the
// rule that turns a raw temperature value into degrees Celsius. The routines keep nothing
// between calls and allocate nothing, so any thread that holds a stable frame may call them.
#ifndef QUILLET_TEMPERATURE_REGION_QUERIES_H
#define QUILLET_TEMPERATURE_REGION_QUERIES_H

#include <cstdint>

#include "sdk/irtemp.h"

// Degrees Celsius of a raw value in 1/16 kelvin, worked in double and rounded to float.
float raw_temp_to_celsius(uint16_t raw);

// Measures the rectangle at 50, 50 of 20 x 20 pixels and prints its maximum, minimum and
// average; prints nothing when the library refuses the query.
void measure_rect_temp(const uint16_t* frame, image_res_t temp_res);

// The two halves of measure_rect_temp, for a caller that holds a lock or guard over the frame:
// measure under it, release, then print, so that a blocked standard output never holds the
// guard. query_rect_temp returns 0 with *info filled, or the library's refusal code (and
// prints nothing); print_rect_temp prints the line of a measurement.
int query_rect_temp(const uint16_t* frame, image_res_t temp_res, temp_info_t* info);
void print_rect_temp(const temp_info_t* info);

// Measures the line from 20, 50 to 128, 30 and prints as measure_rect_temp does.
void measure_line_temp(const uint16_t* frame, image_res_t temp_res);

// Measures the point 128, 96 and prints its coordinates and temperature.
void measure_point_temp(const uint16_t* frame, image_res_t temp_res);

#endif
