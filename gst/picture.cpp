/*
 * Builds a 256 x 192 BGRx picture in the temperature frame's layout, either by rearranging the
 * exported BGR picture or by colouring object temperatures through a palette, then turns it into
 * the output buffer. Both builders write the same layout, so picture_orient can follow either.
 * Nothing is kept between calls; the caller supplies a buffer of picture_bgrx_bytes for each step.
 */
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

void picture_size(const view_orientation_t& o, int* width, int* height)
{
    view_shown_size(o, width, height);
}

void picture_from_exported(const uint8_t* exported_bgr, uint8_t* frame_bgrx)
{
    // exported pixel (r, c) shows frame pixel (x = r, y = 191 - c): a frame row is an exported
    // column read from the bottom up
    constexpr int columns = 256;
    constexpr int rows = 192;
    for (int y = 0; y < rows; ++y) {
        const int c = rows - 1 - y;
        uint8_t* out = frame_bgrx + static_cast<size_t>(y) * columns * 4;
        for (int x = 0; x < columns; ++x) {
            // Frame pixel (0, 0) reads exported row 0, column 191, at byte 573; each step in x
            // then moves one exported row, 576 bytes.
            const uint8_t* in = exported_bgr + (static_cast<size_t>(x) * rows + c) * 3;
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 0xFF;
            out += 4;
        }
    }
}

void picture_from_celsius(const float* celsius, const uint8_t* bgr_palette, uint8_t* frame_bgrx)
{
    constexpr size_t values = 256 * 192;
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < values; ++i) {
        const float c = celsius[i];
        if (!std::isnan(c)) {
            low = std::min<double>(low, c);
            high = std::max<double>(high, c);
        }
    }
    if (!(low <= high)) {
        low = 0; // no pixel has a temperature: all black below
        high = 1;
    }
    // A uniform frame at 20 degrees would divide by zero below; here it spans 19.5 to 20.5, so its
    // pixels take entry 128 (127.5 rounded).
    if (high - low < 0.1) {
        const double middle = (low + high) / 2;
        low = middle - 0.5;
        high = middle + 0.5;
    }
    const double per_entry = 255.0 / (high - low);
    for (size_t i = 0; i < values; ++i) {
        const float c = celsius[i];
        uint8_t* p = frame_bgrx + 4 * i;
        // Without this test a NaN would leave std::max as 0 and take the coldest colour.
        if (std::isnan(c)) {
            p[0] = p[1] = p[2] = 0;
        } else {
            const double at = std::round((c - low) * per_entry);
            const int entry = static_cast<int>(std::min(255.0, std::max(0.0, at)));
            p[0] = bgr_palette[3 * entry];
            p[1] = bgr_palette[3 * entry + 1];
            p[2] = bgr_palette[3 * entry + 2];
        }
        p[3] = 0xFF;
    }
}

void picture_orient(const uint8_t* frame_bgrx, const view_orientation_t& o, uint8_t* out)
{
    // This case is a plain memcpy, so out must not overlap frame_bgrx.
    if (o.rotate == 0 && !o.mirror && !o.flip) {
        std::memcpy(out, frame_bgrx, picture_bgrx_bytes);
        return;
    }
    view_orient_pixels(frame_bgrx, 4, o, out);
}
