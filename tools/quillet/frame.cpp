/*
 * Works on one temperature frame, a flat row-by-row array of raw 16-bit values. The functions take
 * a bare pointer with no length, so the caller must pass a full frame of temperature_values.
 */
#include "frame.h"

#include <cstdio>

double raw_to_celsius(uint16_t raw)
{
    // Sixteenths of a kelvin to Celsius: 4800 / 16.0 is 300 K, giving 26.85. Dividing by 16.0, not
    // 16, keeps the fraction.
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
    for (size_t i = 0; i < temperature_values; ++i) {
        if (temperature[i] != temperature_sentinel) {
            return false;
        }
    }
    return true;
}

pixel_t camera_to_picture(pixel_t camera)
{
    // pixel_t takes the row first, so this is a quarter turn clockwise: with 192 rows, camera row
    // 0, column 0 lands at picture row 0, column 191.
    return pixel_t{camera.column, camera_rows - 1 - camera.row};
}

frame_stats_t frame_stats(const uint16_t* temperature)
{
    frame_stats_t s{};
    s.min_raw = temperature[0];
    s.max_raw = temperature[0];
    for (int r = 0; r < camera_rows; ++r) {
        const uint16_t* row = temperature + static_cast<size_t>(r) * camera_columns;
        for (int c = 0; c < camera_columns; ++c) {
            // Strict comparisons, so on a tie the first pixel in row order keeps the place.
            if (row[c] < s.min_raw) {
                s.min_raw = row[c];
                s.min_at = pixel_t{r, c};
            }
            if (row[c] > s.max_raw) {
                s.max_raw = row[c];
                s.max_at = pixel_t{r, c};
            }
        }
    }
    s.centre_raw =
        temperature[static_cast<size_t>(camera_rows / 2) * camera_columns + camera_columns / 2];
    return s;
}

std::string frame_csv(const uint16_t* temperature)
{
    std::string out;
    // An estimate, not a limit: ",26.85" takes six characters, ",-273.15" eight, and the string
    // grows if needed.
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
