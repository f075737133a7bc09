/*
 * Turns camera frames into degrees Celsius, statistics and CSV text, row by row. Raw statistics go
 * through the Celsius ones: frame_stats converts the frame, lets celsius_stats find the extremes,
 * then reads the raw values back at those pixels. Nothing is kept between calls, and each frame
 * pointer must cover a whole frame.
 */
#include "output/frame.h"

#include <cmath>
#include <cstdio>
#include <vector>

double raw_to_celsius(uint16_t raw)
{
    // Raw counts sixteenths of a kelvin: 4768 / 16 is 298 K, or 24.85 degrees.
    return raw / 16.0 - 273.15;
}

void fill_sentinel(uint16_t* temperature)
{
    for (size_t i = 0; i < temperature_values; ++i) {
        temperature[i] = temperature_sentinel;
    }
}

bool is_sentinel(const uint16_t* temperature)
{
    // One differing value is enough to make the answer false.
    for (size_t i = 0; i < temperature_values; ++i) {
        if (temperature[i] != temperature_sentinel) {
            return false;
        }
    }
    return true;
}

pixel_t camera_to_picture(pixel_t camera)
{
    // A quarter turn clockwise: the camera's row 0, column 0 lands in the picture's top right
    // corner, and rows and columns swap their ranges.
    return pixel_t{camera.column, camera_rows - 1 - camera.row};
}

frame_stats_t frame_stats(const uint16_t* temperature)
{
    std::vector<float> celsius(temperature_values);
    raw_frame_to_celsius(temperature, celsius.data());
    const celsius_stats_t c = celsius_stats(celsius.data());
    // a raw value always has a temperature, and raw_to_celsius keeps their order
    frame_stats_t s{};
    s.min_at = c.min_at;
    s.max_at = c.max_at;
    s.min_raw = temperature[static_cast<size_t>(c.min_at.row) * camera_columns + c.min_at.column];
    s.max_raw = temperature[static_cast<size_t>(c.max_at.row) * camera_columns + c.max_at.column];
    s.centre_raw =
        temperature[static_cast<size_t>(camera_rows / 2) * camera_columns + camera_columns / 2];
    return s;
}

void raw_frame_to_celsius(const uint16_t* temperature, float* celsius)
{
    for (size_t i = 0; i < temperature_values; ++i) {
        // Float still separates neighbouring raw values, which lie 0.0625 degrees apart, so the
        // extremes stay exact.
        celsius[i] = static_cast<float>(raw_to_celsius(temperature[i]));
    }
}

std::string frame_csv(const uint16_t* temperature)
{
    std::string out;
    out.reserve(temperature_values * 7);
    char cell[32];
    for (int r = 0; r < camera_rows; ++r) {
        for (int c = 0; c < camera_columns; ++c) {
            double celsius =
                raw_to_celsius(temperature[static_cast<size_t>(r) * camera_columns + c]);
            int n = std::snprintf(cell, sizeof cell, c == 0 ? "%.2f" : ",%.2f", celsius);
            out.append(cell, static_cast<size_t>(n));
        }
        out.push_back('\n');
    }
    return out;
}

celsius_stats_t celsius_stats(const float* celsius)
{
    celsius_stats_t s{};
    double sum = 0;
    size_t count = 0;
    for (int r = 0; r < camera_rows; ++r) {
        const float* row = celsius + static_cast<size_t>(r) * camera_columns;
        for (int c = 0; c < camera_columns; ++c) {
            const double v = row[c];
            // A NaN taken as the first minimum would stay, since no comparison with it is true,
            // and it would spoil the sum.
            if (std::isnan(v)) {
                continue;
            }
            // The first number sets both extremes whatever the initial values; of equal values the
            // first in row order stays.
            if (!s.any || v < s.min) {
                s.min = v;
                s.min_at = pixel_t{r, c};
            }
            if (!s.any || v > s.max) {
                s.max = v;
                s.max_at = pixel_t{r, c};
            }
            s.any = true;
            sum += v;
            ++count;
        }
    }
    s.centre = celsius[static_cast<size_t>(camera_rows / 2) * camera_columns + camera_columns / 2];
    // With no number in the frame the mean is NaN and any stays false, so check any before using
    // the extremes.
    s.mean = count > 0 ? sum / static_cast<double>(count) : NAN;
    return s;
}

std::string celsius_csv(const float* celsius)
{
    std::string out;
    out.reserve(temperature_values * 7);
    char cell[32];
    for (int r = 0; r < camera_rows; ++r) {
        for (int c = 0; c < camera_columns; ++c) {
            const double v = celsius[static_cast<size_t>(r) * camera_columns + c];
            // NaN is spelled out because printf may print it with a sign.
            int n = std::isnan(v) ? std::snprintf(cell, sizeof cell, c == 0 ? "nan" : ",nan")
                                  : std::snprintf(cell, sizeof cell, c == 0 ? "%.2f" : ",%.2f", v);
            out.append(cell, static_cast<size_t>(n));
        }
        out.push_back('\n');
    }
    return out;
}
