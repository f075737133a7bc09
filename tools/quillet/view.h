// "quillet view": a live window of the camera (OpenCV highgui) in which a thermographer
// measures: the picture in the sensor's own orientation (or turned, mirrored, flipped), a colour
// bar with its temperatures, spots, boxes and lines drawn by mouse with their readouts in object
// temperatures, the hottest and coldest marks, an isotherm, the measurement settings, snapshots
// of what is shown with their raw frame and a JSON sidecar, and recordings (the raw FFV1 file and
// a coloured MP4 beside it).
#ifndef QUILLET_TOOLS_VIEW_H
#define QUILLET_TOOLS_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "quillet.h"
#include "view_orient.h"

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

// The view's own options, beside the command line's common ones.
struct view_options_t {
    view_orientation_t orientation;
    bool fahrenheit = false;
    bool range_given = false; // --range LOW,HIGH: the range locked from the start
    double range_low = 0;     // in the unit of --unit
    double range_high = 0;
    bool isotherm_given = false; // --isotherm LOW,HIGH: shown from the start
    double isotherm_low = 0;
    double isotherm_high = 0;
    // the measurement settings and the regions to start with
    quillet_measurement_t measurement{};
    std::vector<quillet_region_t> regions;
    view_options_t();
};

// Reads one of the view's own options, name with its value: 1 when it was one (and valid), 0
// when name is not the view's, -1 with the reason in *error for a bad value.
int view_parse_option(const std::string& name, const std::string& value, view_options_t* options,
                      std::string* error);

// Takes the view's own options (--rotate, --mirror, --flip, --unit, --range, --isotherm, as
// "--name value" or "--name=value") out of args (the command's words after its name) into
// *options, leaving the rest for the common options. 0, or -1 with the reason in *error.
int view_take_options(std::vector<std::string>* args, view_options_t* options, std::string* error);

// The lines of --help about the view's options and keys.
const char* view_help_text(void);

// The largest scale at most wanted whose window fits a screen (or work area) of screen_width x
// screen_height, room left for the window's frame: wanted itself when it fits.
double view_fitting_scale(const view_orientation_t& o, double wanted, int screen_width,
                          int screen_height);

// Runs the view; returns the exit status: 0 quit by a key, by closing the window, or by SIGINT
// or SIGTERM (a recording completed first), 1 the camera failed, 2 an output folder that cannot
// be written.
int run_view(const cli_options_t& options, const view_options_t& view);

#endif
