/*
 * Turns the frame's statistics into the view's summary, column becoming x and row y; values fill
 * the fields by position, so order matters.
 */
#include "output/view_measure.h"

#include <cmath>

#include "output/frame.h"

view_summary_t view_summarise(const float* celsius)
{
    const celsius_stats_t c = celsius_stats(celsius);
    if (!c.any) {
        return view_summary_t{NAN, NAN, NAN, -1, -1, -1, -1};
    }
    return view_summary_t{c.min,        c.max,           c.mean,      c.min_at.column,
                          c.min_at.row, c.max_at.column, c.max_at.row};
}
