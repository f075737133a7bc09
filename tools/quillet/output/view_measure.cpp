#include "output/view_measure.h"

#include <cmath>

#include "output/frame.h"

view_summary_t view_summarise(const float* celsius)
{
    view_summary_t s{NAN, NAN, NAN, -1, -1, -1, -1};
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < camera_rows; ++y) {
        for (int x = 0; x < camera_columns; ++x) {
            const float t = celsius[static_cast<size_t>(y) * camera_columns + x];
            if (std::isnan(t)) {
                continue;
            }
            if (n == 0 || t < s.min_c) {
                s.min_c = t;
                s.min_x = x;
                s.min_y = y;
            }
            if (n == 0 || t > s.max_c) {
                s.max_c = t;
                s.max_x = x;
                s.max_y = y;
            }
            sum += t;
            n++;
        }
    }
    if (n > 0) {
        s.mean_c = sum / static_cast<double>(n);
    }
    return s;
}
