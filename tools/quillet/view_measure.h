// What the view measures in one frame: the object temperatures of every pixel, the frame's
// extremes and mean, and the results of its regions. The library measures them (its frame's
// celsius and regions); view_measure_apparent is the stand-in for a library without
// measurement: apparent temperatures and region results computed from the raw frame.
#ifndef QUILLET_TOOLS_VIEW_MEASURE_H
#define QUILLET_TOOLS_VIEW_MEASURE_H

#include <cstdint>
#include <vector>

#include "quillet.h"

// The extremes and mean of the frame's object temperatures, NaN pixels left out.
struct view_summary_t {
    double min_c; // NaN when no pixel has a temperature
    double max_c;
    double mean_c;
    int min_x, min_y; // the first such pixel in row order; -1 when none
    int max_x, max_y;
};

// The summary of a 256 x 192 frame of object temperatures.
view_summary_t view_summarise(const float* celsius);

// The pixels a region covers, in the frame's coordinates: a spot's one pixel, a box's corners
// inclusive, a line's straight pixels from the first point to the second, both ends included.
void view_region_pixels(const quillet_region_t& region, std::vector<int>* xs, std::vector<int>* ys);

// Apparent temperatures of the raw frame (value / 16 - 273.15) into celsius, and the results of
// regions (count of them) into results; alarms[i] holds region i's alarm state between frames
// (resized to count; a region's threshold crossing raises it, and it clears only hysteresis_k
// back past the threshold).
void view_measure_apparent(const uint16_t* temperature, const quillet_region_t* regions, int count,
                           std::vector<int32_t>* alarms, float* celsius,
                           quillet_region_result_t* results);

#endif
