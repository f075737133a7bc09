// The frame's extremes and mean, from the object temperatures the library measured (its frame's
// celsius), as the view's readout, colour range and marks use them.
#ifndef QUILLET_TOOLS_VIEW_MEASURE_H
#define QUILLET_TOOLS_VIEW_MEASURE_H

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

#endif
