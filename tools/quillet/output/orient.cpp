/*
 * Maps pixel positions between the 256 x 192 frame and its turned, mirrored and flipped picture,
 * and moves whole pictures by the same mapping. view_shown_to_frame undoes view_frame_to_shown
 * step by step, and view_orient_pixels copies each pixel to where the forward mapping puts it, so
 * pictures and separately computed positions agree. Nothing is kept between calls.
 */
#include "output/orient.h"

#include <cstdint>
#include <cstring>

#include "output/frame.h"

bool view_rotation_valid(int degrees)
{
    return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270;
}

int view_next_rotation(int degrees)
{
    // 270 gives 360 % 360 = 0; an angle that is not valid also restarts at 0.
    return view_rotation_valid(degrees) ? (degrees + 90) % 360 : 0;
}

void view_shown_size(const view_orientation_t& o, int* width, int* height)
{
    const bool quarter = o.rotate == 90 || o.rotate == 270;
    *width = quarter ? camera_rows : camera_columns;
    *height = quarter ? camera_columns : camera_rows;
}

void view_frame_to_shown(const view_orientation_t& o, int x, int y, int* shown_x, int* shown_y)
{
    const int w = camera_columns;
    const int h = camera_rows;
    int sx = x;
    int sy = y;
    // With rotate 90, frame pixel (10, 0) goes to sx = 191 - 0 = 191, sy = 10.
    switch (o.rotate) {
    case 90: // the frame's top row becomes the right-hand column
        sx = h - 1 - y;
        sy = x;
        break;
    case 180:
        sx = w - 1 - x;
        sy = h - 1 - y;
        break;
    case 270:
        sx = y;
        sy = w - 1 - x;
        break;
    // Any other angle counts as no turn, as it does in view_shown_size and the inverse.
    default:
        break;
    }
    // Mirror and flip act on the turned picture, so they need its size: after a quarter turn the
    // mirror counts from column 191, not 255.
    int width = 0;
    int height = 0;
    view_shown_size(o, &width, &height);
    if (o.mirror) {
        sx = width - 1 - sx;
    }
    if (o.flip) {
        sy = height - 1 - sy;
    }
    *shown_x = sx;
    *shown_y = sy;
}

void view_shown_to_frame(const view_orientation_t& o, int shown_x, int shown_y, int* x, int* y)
{
    const int w = camera_columns;
    const int h = camera_rows;
    int width = 0;
    int height = 0;
    view_shown_size(o, &width, &height);
    // the steps undone in the opposite order: flip, mirror, then the turn
    int sx = o.mirror ? width - 1 - shown_x : shown_x;
    int sy = o.flip ? height - 1 - shown_y : shown_y;
    // The example of the forward mapping comes back here: shown (191, 10) at 90 gives x = 10, y =
    // 191 - 191 = 0.
    switch (o.rotate) {
    case 90:
        *x = sy;
        *y = h - 1 - sx;
        break;
    case 180:
        *x = w - 1 - sx;
        *y = h - 1 - sy;
        break;
    case 270:
        *x = w - 1 - sy;
        *y = sx;
        break;
    default:
        *x = sx;
        *y = sy;
        break;
    }
}

void view_orient_pixels(const void* src, size_t pixel_bytes, const view_orientation_t& o, void* dst)
{
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    int width = 0;
    int height = 0;
    view_shown_size(o, &width, &height);
    // The mapping is one to one, so each pixel of dst is written exactly once; src and dst must
    // not overlap, or pixels still to be read would be overwritten.
    for (int y = 0; y < camera_rows; ++y) {
        for (int x = 0; x < camera_columns; ++x) {
            int sx = 0;
            int sy = 0;
            view_frame_to_shown(o, x, y, &sx, &sy);
            std::memcpy(out + (static_cast<size_t>(sy) * width + sx) * pixel_bytes,
                        in + (static_cast<size_t>(y) * camera_columns + x) * pixel_bytes,
                        pixel_bytes);
        }
    }
}

void view_orient_exported(const uint8_t* exported, const view_orientation_t& o,
                          std::vector<uint8_t>* out, int* width, int* height)
{
    // export pixel (row r, column c) shows frame pixel (x = r, y = 191 - c)
    std::vector<uint8_t> upright(temperature_values * 3);
    // The export is first laid out as the frame again, because view_orient_pixels expects that
    // layout: frame pixel (0, 0) comes from export row 0, column 191.
    for (int y = 0; y < camera_rows; ++y) {
        for (int x = 0; x < camera_columns; ++x) {
            const uint8_t* from =
                exported + (static_cast<size_t>(x) * camera_rows + (camera_rows - 1 - y)) * 3;
            std::memcpy(&upright[(static_cast<size_t>(y) * camera_columns + x) * 3], from, 3);
        }
    }
    view_shown_size(o, width, height);
    out->resize(temperature_values * 3);
    view_orient_pixels(upright.data(), 3, o, out->data());
}
