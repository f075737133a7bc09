// The palettes of the command line's live view, which a video element colouring the same
// temperatures shares: the library's own two and four of the view's, each 256 colours from the
// coldest to the hottest. Part of the command line's internal library (not installed); keeps
// nothing, any thread.
#ifndef QUILLET_INTERNAL_PALETTES_H
#define QUILLET_INTERNAL_PALETTES_H

#include <cstdint>
#include <string>
#include <vector>

// The view's palettes, in the order the p key steps through them.
enum view_palette_t {
    VIEW_LIBRARY_1, // the library's RGB palette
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

// The 256 colours (blue, green, red) of a palette, coldest first.
std::vector<uint8_t> view_palette_colours(view_palette_t palette);

// The palettes' names in the order p steps through them, as one line of text, and whether name
// is one of them.
const char* view_palette_names(void);
bool view_palette_known(const std::string& name);

#endif
