// What the command line makes of one exported frame: its geometry, the sentinel that tells an
// untouched buffer from a frame, its temperatures in degrees Celsius, and the CSV text.
#ifndef QUILLET_TOOLS_FRAME_H
#define QUILLET_TOOLS_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

// The camera's temperature frame: 256 columns by 192 rows of raw values (1/16 kelvin).
constexpr int camera_columns = 256;
constexpr int camera_rows = 192;
constexpr size_t temperature_values = static_cast<size_t>(camera_columns) * camera_rows;
constexpr size_t temperature_bytes = temperature_values * 2; // 98304

// The exported picture: the camera picture turned right, 192 columns by 256 rows of BGR.
constexpr int picture_columns = camera_rows;
constexpr int picture_rows = camera_columns;
constexpr size_t picture_bytes = static_cast<size_t>(picture_columns) * picture_rows * 3;

// What the temperature buffer is filled with before ExpData: 0xFFFF is 4095 degrees Celsius,
// which no frame holds everywhere, so a buffer still all sentinel received no frame.
constexpr uint16_t temperature_sentinel = 0xFFFF;

// A pixel position, row then column.
struct pixel_t {
    int row;
    int column;
};

// The extremes and the centre of one temperature frame, raw values and camera positions.
struct frame_stats_t {
    uint16_t min_raw;
    pixel_t min_at; // the first such pixel in row order
    uint16_t max_raw;
    pixel_t max_at;      // the first such pixel in row order
    uint16_t centre_raw; // row 96, column 128
};

// Degrees Celsius of a raw value: value / 16 - 273.15.
double raw_to_celsius(uint16_t raw);

// Fills the temperature buffer with the sentinel.
void fill_sentinel(uint16_t* temperature);

// True when the buffer holds the sentinel everywhere: ExpData had no frame to give.
bool is_sentinel(const uint16_t* temperature);

// The picture pixel that shows camera pixel (row, column): picture (r, c) shows
// camera (191 - c, r), so camera (row, column) is at picture (column, 191 - row).
pixel_t camera_to_picture(pixel_t camera);

// Minimum, maximum and centre of a temperature frame, as celsius_stats finds them in its
// apparent temperatures.
frame_stats_t frame_stats(const uint16_t* temperature);

// The frame as CSV: 192 lines of 256 comma-separated degrees Celsius with two decimals,
// each line ended by a line feed.
std::string frame_csv(const uint16_t* temperature);

// The extremes and the centre of a frame of object temperatures (degrees Celsius), leaving out
// the pixels without one (NaN); any is false when no pixel has one.
struct celsius_stats_t {
    bool any;
    double min;
    pixel_t min_at; // the first such pixel in row order
    double max;
    pixel_t max_at;
    double centre; // row 96, column 128; NaN when it has none
    double mean;   // over the pixels that have one; NaN when none has
};
// The command line's one reckoning of a frame's statistics: the capture's progress lines, the
// view's readout and sidecar, and publish's measurements all take theirs from it.
celsius_stats_t celsius_stats(const float* celsius);

// The frame's apparent temperatures (raw_to_celsius of each value), as celsius_stats reads them.
void raw_frame_to_celsius(const uint16_t* temperature, float* celsius);

// Object temperatures as CSV, laid out as frame_csv: two decimals, "nan" where a pixel has none.
std::string celsius_csv(const float* celsius);

#endif
