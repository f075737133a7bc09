/*
 * Measures temperatures over a whole frame and over regions of it. view_summarise finds the
 * extremes and mean of a Celsius frame. view_measure_apparent converts raw values to Celsius, has
 * view_region_pixels list each region's pixels, and derives its extremes, mean and alarm from
 * them. NaN pixels are skipped throughout, and alarm states carry over from call to call in the
 * caller's vector.
 */
#include "view_measure.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frame.h"

view_summary_t view_summarise(const float* celsius)
{
    // These values stay if every pixel is NaN: no temperature, position -1.
    view_summary_t s{NAN, NAN, NAN, -1, -1, -1, -1};
    double sum = 0;
    size_t n = 0;
    for (int y = 0; y < camera_rows; ++y) {
        for (int x = 0; x < camera_columns; ++x) {
            const float t = celsius[static_cast<size_t>(y) * camera_columns + x];
            if (std::isnan(t)) {
                continue;
            }
            // The n == 0 test is needed because comparing with the initial NaN is false. Strict
            // comparisons keep the first of equal pixels, in row order.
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

void view_region_pixels(const quillet_region_t& region, std::vector<int>* xs, std::vector<int>* ys)
{
    xs->clear();
    ys->clear();
    // Both corners are included: (2,3) to (4,3) gives three pixels. A box with x1 < x0 or y1 < y0
    // gives none.
    if (region.kind == QUILLET_REGION_BOX) {
        for (int y = region.y0; y <= region.y1; ++y) {
            for (int x = region.x0; x <= region.x1; ++x) {
                xs->push_back(x);
                ys->push_back(y);
            }
        }
        return;
    }
    // Any kind other than box or line counts as a single point at (x0, y0).
    if (region.kind != QUILLET_REGION_LINE) {
        xs->push_back(region.x0);
        ys->push_back(region.y0);
        return;
    }
    // Bresenham's line, from the first point to the second
    int x = region.x0;
    int y = region.y0;
    const int dx = std::abs(region.x1 - region.x0);
    const int dy = -std::abs(region.y1 - region.y0);
    const int step_x = region.x0 < region.x1 ? 1 : -1;
    const int step_y = region.y0 < region.y1 ? 1 : -1;
    // dy is held negative, so error weighs steps in x against steps in y. From (0,0) to (3,1) it
    // starts at 2, and the pixels are (0,0), (1,0), (2,1), (3,1). Equal end points give one pixel.
    int error = dx + dy;
    while (true) {
        xs->push_back(x);
        ys->push_back(y);
        if (x == region.x1 && y == region.y1) {
            break;
        }
        const int e2 = 2 * error;
        if (e2 >= dy) {
            error += dy;
            x += step_x;
        }
        if (e2 <= dx) {
            error += dx;
            y += step_y;
        }
    }
}

void view_measure_apparent(const uint16_t* temperature, const quillet_region_t* regions, int count,
                           std::vector<int32_t>* alarms, float* celsius,
                           quillet_region_result_t* results)
{
    for (size_t i = 0; i < temperature_values; ++i) {
        celsius[i] = static_cast<float>(raw_to_celsius(temperature[i]));
    }
    // Resizing keeps existing states and starts new ones at none. States are matched by index, so
    // an index must mean the same region from call to call.
    alarms->resize(static_cast<size_t>(count > 0 ? count : 0), QUILLET_ALARM_NONE);
    std::vector<int> xs;
    std::vector<int> ys;
    for (int i = 0; i < count; ++i) {
        const quillet_region_t& region = regions[i];
        quillet_region_result_t& r = results[i];
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        std::memcpy(r.name, region.name, sizeof r.name);
        r.min_c = r.max_c = r.mean_c = NAN;
        r.min_x = r.min_y = r.max_x = r.max_y = -1;
        view_region_pixels(region, &xs, &ys);
        double sum = 0;
        size_t n = 0;
        for (size_t k = 0; k < xs.size(); ++k) {
            // The pixels index the frame directly, so regions must lie inside it.
            const float t = celsius[static_cast<size_t>(ys[k]) * camera_columns + xs[k]];
            if (std::isnan(t)) {
                continue;
            }
            if (n == 0 || t < r.min_c) {
                r.min_c = t;
                r.min_x = xs[k];
                r.min_y = ys[k];
            }
            if (n == 0 || t > r.max_c) {
                r.max_c = t;
                r.max_x = xs[k];
                r.max_y = ys[k];
            }
            sum += t;
            n++;
        }
        int32_t& alarm = (*alarms)[static_cast<size_t>(i)];
        // With no readable pixel, the alarm keeps its previous state.
        if (n > 0) {
            r.mean_c = sum / static_cast<double>(n);
            const double h = std::isnan(region.hysteresis_k) ? 0.5 : region.hysteresis_k;
            // An alarm clears only once the reading is back past the limit by the hysteresis, 0.5
            // if unset. With above_c 60, 60.1 raises it, 59.8 holds it and 59.5 clears it.
            if (alarm == QUILLET_ALARM_ABOVE && !(r.max_c > region.above_c - h)) {
                alarm = QUILLET_ALARM_NONE;
            } else if (alarm == QUILLET_ALARM_BELOW && !(r.min_c < region.below_c + h)) {
                alarm = QUILLET_ALARM_NONE;
            }
            // Runs after the clearing, so a region can go from one alarm to the other in one
            // frame; above wins if both apply. A NaN limit never raises an alarm, as comparisons
            // with it are false.
            if (alarm == QUILLET_ALARM_NONE && r.max_c > region.above_c) {
                alarm = QUILLET_ALARM_ABOVE;
            } else if (alarm == QUILLET_ALARM_NONE && r.min_c < region.below_c) {
                alarm = QUILLET_ALARM_BELOW;
            }
        }
        r.alarm = alarm;
    }
}
