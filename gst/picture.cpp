#include "picture.h"

#include <cstring>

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
            const uint8_t* in = exported_bgr + (static_cast<size_t>(x) * rows + c) * 3;
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 0xFF;
            out += 4;
        }
    }
}

void picture_orient(const uint8_t* frame_bgrx, const view_orientation_t& o, uint8_t* out)
{
    if (o.rotate == 0 && !o.mirror && !o.flip) {
        std::memcpy(out, frame_bgrx, picture_bgrx_bytes);
        return;
    }
    view_orient_pixels(frame_bgrx, 4, o, out);
}
