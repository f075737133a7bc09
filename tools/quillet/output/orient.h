// How the view turns the temperature frame for the screen: a quarter turn clockwise (0, 90, 180
// or 270 degrees), then a mirror (left and right swapped), then a flip (top and bottom swapped),
// in that order. The frame itself is never turned: temperatures, regions and the hottest and
// coldest spots keep the frame's own coordinates (column 0-255, row 0-191), and these helpers
// map between them and the picture on the screen.
#ifndef QUILLET_TOOLS_VIEW_ORIENT_H
#define QUILLET_TOOLS_VIEW_ORIENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct view_orientation_t {
    int rotate = 0;      // degrees clockwise: 0, 90, 180 or 270
    bool mirror = false; // after the turn: left and right swapped
    bool flip = false;   // after the mirror: top and bottom swapped
};

// True for 0, 90, 180 and 270.
bool view_rotation_valid(int degrees);

// The next quarter turn clockwise (270 goes back to 0).
int view_next_rotation(int degrees);

// The width and height of the frame's picture as shown: 256 x 192, or 192 x 256 after a
// quarter turn.
void view_shown_size(const view_orientation_t& o, int* width, int* height);

// Where frame pixel (x, y) (column, row) is shown.
void view_frame_to_shown(const view_orientation_t& o, int x, int y, int* shown_x, int* shown_y);

// The frame pixel shown at (shown_x, shown_y), which must lie inside the shown picture.
void view_shown_to_frame(const view_orientation_t& o, int shown_x, int shown_y, int* x, int* y);

// Copies the 256 x 192 frame-laid-out picture src (pixel_bytes a pixel, no gap between rows)
// into dst in its shown orientation (view_shown_size, no gap between rows).
void view_orient_pixels(const void* src, size_t pixel_bytes, const view_orientation_t& o,
                        void* dst);

// The library's exported picture (BGR, 192 columns by 256 rows: the sensor's picture turned
// right) in orientation o: *out gets *width x *height BGR pixels, 256 x 192 unless o turns it
// by a quarter (rotate 90 gives back the exported picture itself).
void view_orient_exported(const uint8_t* exported, const view_orientation_t& o,
                          std::vector<uint8_t>* out, int* width, int* height);

#endif
