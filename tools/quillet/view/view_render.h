// The live view's picture, drawn off-screen: the frame's object temperatures coloured by a
// palette over a range, turned as chosen, scaled to a size, with the colour bar and its
// temperatures beside it, the regions and their readouts, the centre spot, the hottest and
// coldest marks, an isotherm, and the readout lines below. It draws into a plain BGR picture and
// touches no window, so the window, the snapshots, the coloured video and the tests share it.
#ifndef QUILLET_TOOLS_VIEW_RENDER_H
#define QUILLET_TOOLS_VIEW_RENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "output/orient.h"
#include "output/view_measure.h"
#include "quillet.h"
#include "quillet/internal/palettes.h"

enum view_unit_t { VIEW_CELSIUS, VIEW_FAHRENHEIT };

// A temperature in degrees Celsius in the unit, and back.
double view_in_unit(double celsius, view_unit_t unit);
double view_from_unit(double value, view_unit_t unit);
const char* view_unit_letter(view_unit_t unit); // "C" or "F"

// Colours that no palette holds (blue, green, red), so a region in alarm and an isotherm stand
// out on every palette.
extern const uint8_t view_alarm_bgr[3];
extern const uint8_t view_isotherm_bgr[3];
// The isotherm's colour on a palette: view_isotherm_bgr, or white where a palette comes near it.
const uint8_t* view_isotherm_colour(view_palette_t palette);
// The colour of a region outline that is not in alarm.
extern const uint8_t view_region_bgr[3];

// What the user chose to see; the options set it and the keys change it.
struct view_settings_t {
    view_palette_t palette = VIEW_LIBRARY_1;
    view_orientation_t orientation;
    view_unit_t unit = VIEW_CELSIUS;
    bool range_locked = false; // false: the range follows each frame's minimum and maximum
    double range_low_c = 0;    // the locked range, degrees Celsius
    double range_high_c = 0;
    bool isotherm = false; // pixels whose temperature lies in [low, high] in one colour
    double isotherm_low_c = 0;
    double isotherm_high_c = 0;
    bool centre_spot = true;
    bool extremes = true; // the hottest and coldest marks
    bool smooth = true;   // scaled smoothly; false: nearest neighbour
    bool help = false;    // the keys over the picture
};

// One frame and what was measured in it.
struct view_scene_t {
    const float* celsius = nullptr; // 256 x 192 object temperatures, the frame's layout
    const quillet_measurement_t* measurement = nullptr; // the settings they were measured with
    const quillet_region_t* regions = nullptr;
    int region_count = 0;
    const quillet_region_result_t* results = nullptr; // region_count of them; null: not yet
};

// The state of the session around the picture.
struct view_status_t {
    double fps = 0;
    bool ended = false;  // capture has ended: no rate, the end said instead
    bool lost = false;   // the camera is lost and waited for: said over the last picture
    uint64_t frames = 0; // frames seen, for the end's line
    bool frozen = false;
    bool recording = false;
    bool mouse_in = false; // the pointer is over the picture, at frame pixel (mouse_x, mouse_y)
    int mouse_x = 0;
    int mouse_y = 0;
    bool dragging = false; // a region being drawn, from (drag_x0, drag_y0) to the pointer
    int drag_kind = QUILLET_REGION_BOX;
    int drag_x0 = 0;
    int drag_y0 = 0;
    std::string message; // the last thing done (a snapshot written, say)
};

// Where everything goes in a view of width x height.
struct view_layout_t {
    int width = 0;
    int height = 0;
    double scale = 1;  // view pixels per picture pixel
    double text = 1;   // the size of text and marks, 1 at scale 1
    cv::Rect picture;  // the turned, scaled picture
    cv::Rect bar;      // the colour bar itself (its labels to its right)
    int readout_y = 0; // the first row of the readout lines
};

// The layout of a view at a scale (its size follows), and the largest scale whose layout fits
// width x height (the rest of the view left empty).
view_layout_t view_layout_at_scale(const view_orientation_t& o, double scale);
view_layout_t view_layout_in(const view_orientation_t& o, int width, int height);

// The frame pixel under view pixel (x, y): true and (*frame_x, *frame_y), or false when (x, y)
// is not on the picture.
bool view_pixel_to_frame(const view_layout_t& layout, const view_orientation_t& o, int x, int y,
                         int* frame_x, int* frame_y);

// A text that was drawn, and where (its baseline's left end).
struct view_text_t {
    std::string text;
    cv::Point at;
};

// What a render drew, beside the picture.
struct view_drawn_t {
    double low_c = 0; // the range the palette spanned
    double high_c = 0;
    std::vector<view_text_t> bar_labels;   // top (the unit) first, then hottest to coldest
    std::vector<view_text_t> region_texts; // one per region, in the order of the scene's
    std::vector<view_text_t> mark_texts;   // the values beside the hottest, coldest, centre marks
    std::vector<std::string> readout;      // the lines below the picture
    std::string notice;                    // what was said over the picture ("" nothing)
    view_summary_t summary;
};

// The lines of the keys, as h shows them and --help lists them.
const std::vector<std::string>& view_key_lines();

// Draws the view of layout's size into *out (made as needed) and says what it drew in *drawn.
void view_render(const view_settings_t& settings, const view_scene_t& scene,
                 const view_status_t& status, const view_layout_t& layout, cv::Mat* out,
                 view_drawn_t* drawn);

#endif
