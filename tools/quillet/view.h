// "quillet view": a live window of the camera (OpenCV highgui) with a readout, the hottest and
// coldest spots marked, the temperature under the mouse, palettes, snapshots, recording and
// freeze.
#ifndef QUILLET_TOOLS_VIEW_H
#define QUILLET_TOOLS_VIEW_H

#include <cstdint>
#include <vector>

#include "options.h"

// The view's palettes, in the order the p key steps through them.
enum view_palette_t {
    VIEW_LIBRARY_1, // the picture exactly as the library exports it
    VIEW_LIBRARY_2, // the library's second palette
    VIEW_WHITE_HOT,
    VIEW_BLACK_HOT,
    VIEW_IRON,
    VIEW_RAINBOW,
    VIEW_PALETTES
};

// The palette called name (as --palette takes it), or VIEW_PALETTES.
view_palette_t view_palette_from_name(const char* name);
const char* view_palette_name(view_palette_t palette);

// The 256 colours (blue, green, red) of a palette other than VIEW_LIBRARY_1, darkest first.
std::vector<uint8_t> view_palette_colours(view_palette_t palette);

// The temperature (raw, 1/16 K) under window pixel (x, y) of a view scaled scale times: the
// picture is turned right, so picture (r, c) shows camera pixel (191 - c, r). -1 outside the
// picture.
int view_raw_at(const uint16_t* temperature, int x, int y, int scale);

// Runs the view; returns the exit status: 0 quit by a key or by closing the window, 1 the camera
// failed, 2 an output folder that cannot be written.
int run_view(const cli_options_t& options);

#endif
