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

#include "cli/options.h"
#include "output/orient.h"
#include "quillet.h"
#include "quillet/internal/palettes.h"

// The view's own options, beside the command line's common ones and the measurement options
// (cli_options_t::measure).
struct view_options_t {
    view_orientation_t orientation;
    bool fahrenheit = false;
    bool range_given = false; // --range LOW,HIGH: the range locked from the start
    double range_low = 0;     // in the unit of --unit
    double range_high = 0;
    bool isotherm_given = false; // --isotherm LOW,HIGH: shown from the start
    double isotherm_low = 0;
    double isotherm_high = 0;
};

// The rows of the view's own options (--rotate, --mirror, --flip, --unit, --range, --isotherm)
// for the command table: each checks its value as it is read and keeps it in
// cli_options_t::extra.
const std::vector<const cli_option_spec_t*>& view_option_rows(void);

// Every row of the view's command: the shared ones, --palette, --scale, the view's own and the
// measurement options, in the order its help lists them.
const std::vector<const cli_option_spec_t*>& view_command_rows(void);

// The view's own options from what the command line read: 0, or -1 with the reason in *error.
int view_options_from(const cli_options_t& options, view_options_t* view, std::string* error);

// The paragraphs of "quillet view --help" (its keys among them), one logical line each.
const char* view_command_help(void);

// The largest scale at most wanted whose window fits a screen (or work area) of screen_width x
// screen_height, room left for the window's frame: wanted itself when it fits.
double view_fitting_scale(const view_orientation_t& o, double wanted, int screen_width,
                          int screen_height);

// Runs the view; returns the exit status: 0 quit by a key, by closing the window, or by SIGINT
// or SIGTERM (a recording completed first), 1 the camera failed, 2 an output folder that cannot
// be written.
int run_view(const cli_options_t& options);

#endif
