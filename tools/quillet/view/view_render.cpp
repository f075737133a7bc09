#include "view/view_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "output/frame.h"
#include "quillet/internal/measurement.h"

// Magenta and a pure cyan: the palettes run through black, blue, violet, red, orange, yellow,
// green and grey, never as far as either (a test measures the distance).
const uint8_t view_alarm_bgr[3] = {255, 0, 255};
const uint8_t view_isotherm_bgr[3] = {255, 255, 0};
const uint8_t view_region_bgr[3] = {255, 255, 255};

const uint8_t* view_isotherm_colour(view_palette_t palette)
{
    // the rainbow runs through a blue-green near enough to cyan to hide it: white there
    static const uint8_t white[3] = {255, 255, 255};
    return palette == VIEW_RAINBOW ? white : view_isotherm_bgr;
}

namespace {

// The layout's sizes at text size 1 (scale 1): the colour bar's column and the readout lines.
const int bar_gap = 6;
const int bar_width = 12;
const int bar_column = 64; // gap, bar, labels
const int bar_margin = 16; // above and below the bar, room for the unit and the end labels
const int line_height = 13;
const int readout_lines = 4;
const int readout_height = readout_lines * line_height + 6;
const double font_size = 0.35;

const cv::Scalar background(24, 24, 24);
const cv::Scalar text_colour(235, 235, 235);
const cv::Scalar black(0, 0, 0);

cv::Scalar scalar_of(const uint8_t* bgr)
{
    return cv::Scalar(bgr[0], bgr[1], bgr[2]);
}

double text_size_for(double scale)
{
    return std::min(2.5, std::max(1.0, scale * 0.5));
}

// Text with a dark edge, readable on any colour.
void outlined_text(cv::Mat& view, const std::string& text, cv::Point at, double size,
                   const cv::Scalar& colour)
{
    const double font = font_size * size;
    const int thin = std::max(1, static_cast<int>(std::lround(size * 0.8)));
    cv::putText(view, text, at, cv::FONT_HERSHEY_SIMPLEX, font, black, thin + 2, cv::LINE_AA);
    cv::putText(view, text, at, cv::FONT_HERSHEY_SIMPLEX, font, colour, thin, cv::LINE_AA);
}

// Text on a dark box a little larger than it, for the labels over the picture: readable on any
// palette whatever its colour (the alarm's magenta on the iron palette's violet, say).
void boxed_text(cv::Mat& view, const std::string& text, cv::Point at, double size,
                const cv::Scalar& colour)
{
    const double font = font_size * size;
    const int thin = std::max(1, static_cast<int>(std::lround(size * 0.8)));
    int base = 0;
    const cv::Size s = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, font, thin, &base);
    const int pad = std::max(1, static_cast<int>(std::lround(size)));
    const cv::Rect box =
        cv::Rect(at.x - pad, at.y - s.height - pad, s.width + 2 * pad, s.height + base + 2 * pad) &
        cv::Rect(0, 0, view.cols, view.rows);
    view(box).setTo(black);
    cv::putText(view, text, at, cv::FONT_HERSHEY_SIMPLEX, font, colour, thin, cv::LINE_AA);
}

// The size of an outlined text above its baseline, and in *below how far it reaches under it.
cv::Size text_extent(const std::string& text, double size, int* below)
{
    int base = 0;
    const int thin = std::max(1, static_cast<int>(std::lround(size * 0.8)));
    const cv::Size s =
        cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, font_size * size, thin + 2, &base);
    *below = base + thin + 2;
    return s;
}

std::string degrees(double celsius, view_unit_t unit)
{
    char text[32];
    if (std::isnan(celsius)) {
        return "--";
    }
    std::snprintf(text, sizeof text, "%.1f", view_in_unit(celsius, unit));
    return text;
}

// The view position of the centre of frame pixel (x, y).
cv::Point centre_of(const view_layout_t& layout, const view_orientation_t& o, int x, int y)
{
    int sx = 0;
    int sy = 0;
    view_frame_to_shown(o, x, y, &sx, &sy);
    int w = 0;
    int h = 0;
    view_shown_size(o, &w, &h);
    const double kx = static_cast<double>(layout.picture.width) / w;
    const double ky = static_cast<double>(layout.picture.height) / h;
    return cv::Point(layout.picture.x + static_cast<int>((sx + 0.5) * kx),
                     layout.picture.y + static_cast<int>((sy + 0.5) * ky));
}

// The view rectangle covering frame pixels (x0, y0) to (x1, y1), corners inclusive: at scale 1
// exactly those pixels.
cv::Rect pixels_rect(const view_layout_t& layout, const view_orientation_t& o, int x0, int y0,
                     int x1, int y1)
{
    int ax = 0;
    int ay = 0;
    int bx = 0;
    int by = 0;
    view_frame_to_shown(o, x0, y0, &ax, &ay);
    view_frame_to_shown(o, x1, y1, &bx, &by);
    int w = 0;
    int h = 0;
    view_shown_size(o, &w, &h);
    const double kx = static_cast<double>(layout.picture.width) / w;
    const double ky = static_cast<double>(layout.picture.height) / h;
    const int left = std::min(ax, bx);
    const int right = std::max(ax, bx);
    const int top = std::min(ay, by);
    const int bottom = std::max(ay, by);
    const int vx0 = layout.picture.x + static_cast<int>(std::floor(left * kx));
    const int vy0 = layout.picture.y + static_cast<int>(std::floor(top * ky));
    const int vx1 = layout.picture.x + static_cast<int>(std::ceil((right + 1) * kx)) - 1;
    const int vy1 = layout.picture.y + static_cast<int>(std::ceil((bottom + 1) * ky)) - 1;
    return cv::Rect(cv::Point(vx0, vy0), cv::Point(vx1 + 1, vy1 + 1));
}

// A mark of the hottest or coldest pixel: a cross, white on black, seen on every palette.
void draw_mark(cv::Mat& view, cv::Point at, double size, int marker)
{
    const int length = static_cast<int>(std::lround(9 * size));
    cv::drawMarker(view, at, black, marker, length, 3);
    cv::drawMarker(view, at, cv::Scalar(255, 255, 255), marker, length, 1);
}

// A region's outline: white (or the alarm's colour), a pixel wide at scale 1 and wider as the
// view grows, edged in black inside and out, so it holds on every palette.
void draw_region(cv::Mat& view, const view_layout_t& layout, const view_orientation_t& o,
                 const quillet_region_t& region, const cv::Scalar& colour)
{
    const int width = std::max(1, static_cast<int>(std::floor(layout.text + 0.5)));
    // a mask is a box, its name saying what it is
    if (region.kind == QUILLET_REGION_BOX || region.kind == QUILLET_REGION_MASK) {
        const cv::Rect r = pixels_rect(layout, o, region.x0, region.y0, region.x1, region.y1);
        auto ring = [&](int inset, const cv::Scalar& c) {
            const cv::Rect k(r.x + inset, r.y + inset, r.width - 2 * inset, r.height - 2 * inset);
            if (k.width > 0 && k.height > 0) {
                cv::rectangle(view, k, c, 1);
            }
        };
        ring(-1, black);
        ring(width, black);
        for (int k = 0; k < width; ++k) {
            ring(k, colour);
        }
    } else if (region.kind == QUILLET_REGION_LINE) {
        const cv::Point a = centre_of(layout, o, region.x0, region.y0);
        const cv::Point b = centre_of(layout, o, region.x1, region.y1);
        cv::line(view, a, b, black, width + 2);
        cv::line(view, a, b, colour, width);
    } else {
        const cv::Point a = centre_of(layout, o, region.x0, region.y0);
        const int radius = std::max(3, static_cast<int>(std::lround(4 * layout.text)));
        cv::circle(view, a, radius, black, width + 2);
        cv::circle(view, a, radius, colour, width);
    }
}

std::string region_text(const quillet_region_t& region, const quillet_region_result_t* result,
                        view_unit_t unit)
{
    std::string text = region.name;
    if (result == nullptr) {
        return text;
    }
    // a mask only takes pixels out: it has no statistics and no state of its own
    if (region.kind == QUILLET_REGION_MASK) {
        return text + " mask";
    }
    if (region.kind == QUILLET_REGION_SPOT) {
        text += " " + degrees(result->max_c, unit);
    } else {
        text += " min " + degrees(result->min_c, unit) + " max " + degrees(result->max_c, unit) +
                " mean " + degrees(result->mean_c, unit);
    }
    const char* state = region_alarm_name(result->alarm);
    if (result->alarm != QUILLET_ALARM_NONE && state != nullptr) {
        text += std::string(result->alarm == QUILLET_ALARM_WARNING ? " " : " ALARM ") + state;
    }
    return text;
}

} // namespace

double view_in_unit(double celsius, view_unit_t unit)
{
    return unit == VIEW_FAHRENHEIT ? celsius * 9.0 / 5.0 + 32.0 : celsius;
}

double view_from_unit(double value, view_unit_t unit)
{
    return unit == VIEW_FAHRENHEIT ? (value - 32.0) * 5.0 / 9.0 : value;
}

const char* view_unit_letter(view_unit_t unit)
{
    return unit == VIEW_FAHRENHEIT ? "F" : "C";
}

view_layout_t view_layout_at_scale(const view_orientation_t& o, double scale)
{
    int w = 0;
    int h = 0;
    view_shown_size(o, &w, &h);
    view_layout_t l;
    l.scale = scale;
    l.text = text_size_for(scale);
    const int pw = static_cast<int>(std::lround(w * scale));
    const int ph = static_cast<int>(std::lround(h * scale));
    l.picture = cv::Rect(0, 0, pw, ph);
    const int column = static_cast<int>(std::lround(bar_column * l.text));
    const int margin = static_cast<int>(std::lround(bar_margin * l.text));
    l.bar =
        cv::Rect(pw + static_cast<int>(std::lround(bar_gap * l.text)), margin,
                 static_cast<int>(std::lround(bar_width * l.text)), std::max(8, ph - 2 * margin));
    l.readout_y = ph;
    l.width = pw + column;
    l.height = ph + static_cast<int>(std::lround(readout_height * l.text));
    return l;
}

view_layout_t view_layout_in(const view_orientation_t& o, int width, int height)
{
    int w = 0;
    int h = 0;
    view_shown_size(o, &w, &h);
    // The text size depends on the scale: a few rounds settle it, then the scale is stepped
    // down until the layout fits.
    double scale = 1;
    for (int round = 0; round < 4; ++round) {
        const double t = text_size_for(scale);
        scale = std::min((width - bar_column * t) / w, (height - readout_height * t) / h);
        scale = std::max(scale, 0.25);
    }
    view_layout_t l = view_layout_at_scale(o, scale);
    while ((l.width > width || l.height > height) && scale > 0.25) {
        scale *= 0.98;
        l = view_layout_at_scale(o, scale);
    }
    l.width = std::max(width, l.width);
    l.height = std::max(height, l.height);
    return l;
}

bool view_pixel_to_frame(const view_layout_t& layout, const view_orientation_t& o, int x, int y,
                         int* frame_x, int* frame_y)
{
    if (!layout.picture.contains(cv::Point(x, y))) {
        return false;
    }
    int w = 0;
    int h = 0;
    view_shown_size(o, &w, &h);
    const int sx = std::min(w - 1, (x - layout.picture.x) * w / layout.picture.width);
    const int sy = std::min(h - 1, (y - layout.picture.y) * h / layout.picture.height);
    view_shown_to_frame(o, sx, sy, frame_x, frame_y);
    return true;
}

const std::vector<std::string>& view_key_lines()
{
    static const std::vector<std::string> lines = {
        "q Esc    quit",
        "h        these keys",
        "p        next palette",
        "space    freeze / live",
        "s        snapshot: picture as shown, raw frame, sidecar",
        "r        record / stop: raw .mkv and coloured .mp4",
        "t        turn 90 degrees clockwise",
        "m        mirror (left and right)",
        "f        flip (top and bottom)",
        "u        degrees Celsius / Fahrenheit",
        "l        lock the colour range / follow each frame",
        "i        isotherm on / off",
        "c        centre spot on / off",
        "x        hottest and coldest marks on / off",
        "[ ]      emissivity down / up by 0.01",
        "d Bksp   remove the last region",
        "n        nearest neighbour / smooth scaling",
        "w        full screen / window",
        "mouse    click: spot; drag: box; Shift- or Ctrl-drag: line",
    };
    return lines;
}

namespace {

// What the steps of one render share: the inputs, the canvas, the picture's own part of it and
// the range the colours were painted over.
struct render_t {
    const view_settings_t& settings;
    const view_scene_t& scene;
    const view_status_t& status;
    const view_layout_t& layout;
    cv::Mat& view;
    view_drawn_t* drawn;
    double t;
    view_summary_t summary;
    double low;
    double high;
    std::vector<uint8_t> colours;
    cv::Mat picture_only; // the view clipped to the picture, for what is drawn over it
    view_layout_t local;  // the layout with the picture at the origin of picture_only
};

// The range: locked, or the frame's own (a frame of one temperature gets a degree round it).
void render_range(render_t* r)
{
    const view_settings_t& settings = r->settings;
    double low = settings.range_locked ? settings.range_low_c : r->summary.min_c;
    double high = settings.range_locked ? settings.range_high_c : r->summary.max_c;
    if (std::isnan(low) || std::isnan(high)) {
        low = 0;
        high = 1;
    }
    if (high - low < 0.1) {
        const double middle = (low + high) / 2;
        low = middle - 0.5;
        high = middle + 0.5;
    }
    r->low = low;
    r->high = high;
    r->drawn->low_c = low;
    r->drawn->high_c = high;
}

// The picture in the frame's layout: a palette entry per pixel, the isotherm's pixels in its
// colour, a pixel without a temperature black; then turned and scaled.
void render_picture(render_t* r)
{
    const view_settings_t& settings = r->settings;
    const view_orientation_t& o = settings.orientation;
    r->colours = view_palette_colours(settings.palette);
    std::vector<uint8_t> coloured(temperature_values * 3);
    view_palette_paint(r->scene.celsius, temperature_values, r->colours, r->low, r->high,
                       coloured.data());
    const uint8_t* iso = view_isotherm_colour(settings.palette);
    for (size_t i = 0; settings.isotherm && i < temperature_values; ++i) {
        const float c = r->scene.celsius[i];
        if (c >= settings.isotherm_low_c && c <= settings.isotherm_high_c) {
            uint8_t* p = &coloured[3 * i];
            p[0] = iso[0];
            p[1] = iso[1];
            p[2] = iso[2];
        }
    }
    int w = 0;
    int h = 0;
    view_shown_size(o, &w, &h);
    cv::Mat turned(h, w, CV_8UC3);
    view_orient_pixels(coloured.data(), 3, o, turned.data);
    cv::Mat area = r->view(r->layout.picture);
    if (area.size() == turned.size()) {
        turned.copyTo(area);
    } else {
        cv::resize(turned, area, area.size(), 0, 0,
                   settings.smooth ? cv::INTER_LINEAR : cv::INTER_NEAREST);
    }
}

// The colour bar: the hottest entry at the top, five temperatures from the top down.
void render_bar(render_t* r)
{
    cv::Mat& view = r->view;
    const double t = r->t;
    const std::vector<uint8_t>& colours = r->colours;
    const cv::Rect& bar = r->layout.bar;
    for (int y = 0; y < bar.height; ++y) {
        const int entry =
            bar.height > 1 ? 255 - (y * 255 + (bar.height - 1) / 2) / (bar.height - 1) : 255;
        view(cv::Rect(bar.x, bar.y + y, bar.width, 1))
            .setTo(cv::Scalar(colours[3 * entry], colours[3 * entry + 1], colours[3 * entry + 2]));
    }
    // a short tick, then a gap of its own length before the label: a tick that touched its
    // label read as a minus sign
    const int tick_end = bar.x + bar.width + static_cast<int>(std::lround(3 * t));
    const int label_x = tick_end + static_cast<int>(std::lround(3 * t)) + 1;
    const std::string unit = std::string("deg ") + view_unit_letter(r->settings.unit);
    int unit_below = 0;
    const cv::Size unit_size = text_extent(unit, t, &unit_below);
    // kept inside the view, however narrow its column (at --scale 2, say)
    const cv::Point unit_at(std::max(0, std::min(bar.x, view.cols - unit_size.width - 1)),
                            static_cast<int>(std::lround(9 * t)));
    outlined_text(view, unit, unit_at, t, text_colour);
    r->drawn->bar_labels.push_back({unit, unit_at});
    const int labels = 5;
    for (int k = 0; k < labels; ++k) {
        const double value = r->high - (r->high - r->low) * k / (labels - 1);
        const int y = bar.y + (bar.height - 1) * k / (labels - 1);
        const std::string text = degrees(value, r->settings.unit);
        const cv::Point at(label_x, y + static_cast<int>(std::lround(3 * t)));
        cv::line(view, cv::Point(bar.x + bar.width, y), cv::Point(tick_end, y), text_colour, 1);
        outlined_text(view, text, at, t, text_colour);
        r->drawn->bar_labels.push_back({text, at});
    }
}

// The hottest a triangle up, the coldest one down, each with its value; the centre spot a cross
// in a circle: no two marks alike.
void render_marks(render_t* r)
{
    const view_settings_t& settings = r->settings;
    const view_orientation_t& o = settings.orientation;
    const view_summary_t& summary = r->summary;
    const view_layout_t& layout = r->layout;
    cv::Mat& picture_only = r->picture_only;
    const double t = r->t;
    std::vector<std::pair<std::string, cv::Point>> mark_values;
    if (settings.extremes && summary.max_x >= 0) {
        const cv::Point hot = centre_of(r->local, o, summary.max_x, summary.max_y);
        const cv::Point cold = centre_of(r->local, o, summary.min_x, summary.min_y);
        draw_mark(picture_only, hot, t, cv::MARKER_TRIANGLE_UP);
        draw_mark(picture_only, cold, t, cv::MARKER_TRIANGLE_DOWN);
        mark_values.push_back({degrees(summary.max_c, settings.unit), hot});
        mark_values.push_back({degrees(summary.min_c, settings.unit), cold});
    }
    if (settings.centre_spot) {
        const cv::Point at = centre_of(r->local, o, camera_columns / 2, camera_rows / 2);
        const int arm = static_cast<int>(std::lround(5 * t));
        cv::drawMarker(picture_only, at, black, cv::MARKER_CROSS, 2 * arm + 1, 3);
        cv::drawMarker(picture_only, at, text_colour, cv::MARKER_CROSS, 2 * arm + 1, 1);
        cv::circle(picture_only, at, std::max(2, arm / 2), text_colour, 1);
        mark_values.push_back(
            {degrees(r->scene.celsius[static_cast<size_t>(camera_rows / 2) * camera_columns +
                                      camera_columns / 2],
                     settings.unit),
             at});
    }
    for (const auto& mark : mark_values) {
        int below = 0;
        const cv::Size size = text_extent(mark.first, t, &below);
        const int gap = static_cast<int>(std::lround(7 * t));
        int x = mark.second.x + gap;
        if (x + size.width > layout.picture.width) {
            x = mark.second.x - gap - size.width;
        }
        const int y = std::max(
            size.height, std::min(mark.second.y + size.height / 2, layout.picture.height - below));
        x = std::max(0, x);
        boxed_text(picture_only, mark.first, cv::Point(x, y), t, text_colour);
        r->drawn->mark_texts.push_back(
            {mark.first, cv::Point(x + layout.picture.x, y + layout.picture.y)});
    }
}

// The regions' outlines (an alarmed one in the alarm's colour) and the band of a drag under way.
void render_regions(render_t* r)
{
    const view_scene_t& scene = r->scene;
    const view_status_t& status = r->status;
    const view_orientation_t& o = r->settings.orientation;
    for (int i = 0; i < scene.region_count; ++i) {
        const quillet_region_t& region = scene.regions[i];
        const quillet_region_result_t* result = scene.results ? &scene.results[i] : nullptr;
        const bool alarm = result && result->alarm != QUILLET_ALARM_NONE;
        draw_region(r->picture_only, r->local, o, region,
                    scalar_of(alarm ? view_alarm_bgr : view_region_bgr));
    }
    if (status.dragging && status.mouse_in) {
        quillet_region_t band{};
        band.kind = status.drag_kind;
        band.x0 = std::min(status.drag_x0, status.mouse_x);
        band.y0 = std::min(status.drag_y0, status.mouse_y);
        band.x1 = std::max(status.drag_x0, status.mouse_x);
        band.y1 = std::max(status.drag_y0, status.mouse_y);
        if (band.kind == QUILLET_REGION_LINE) {
            band.x0 = status.drag_x0;
            band.y0 = status.drag_y0;
            band.x1 = status.mouse_x;
            band.y1 = status.mouse_y;
        }
        draw_region(r->picture_only, r->local, o, band, cv::Scalar(160, 160, 160));
    }
}

// The readouts beside their regions, kept inside the picture.
void render_region_texts(render_t* r)
{
    const view_scene_t& scene = r->scene;
    const view_layout_t& layout = r->layout;
    const view_orientation_t& o = r->settings.orientation;
    const double t = r->t;
    for (int i = 0; i < scene.region_count; ++i) {
        const quillet_region_t& region = scene.regions[i];
        const quillet_region_result_t* result = scene.results ? &scene.results[i] : nullptr;
        const std::string text = region_text(region, result, r->settings.unit);
        const cv::Rect box =
            pixels_rect(r->local, o, region.x0, region.y0,
                        region.kind == QUILLET_REGION_SPOT ? region.x0 : region.x1,
                        region.kind == QUILLET_REGION_SPOT ? region.y0 : region.y1);
        // above the region, clear of its outline and its black edge; below it when there is
        // no room above
        int below = 0;
        const cv::Size size = text_extent(text, t, &below);
        int x = box.x;
        int y = box.y - 2 - below;
        if (y - size.height < 0) {
            y = box.y + box.height + 2 + size.height;
        }
        x = std::max(0, std::min(x, layout.picture.width - size.width));
        y = std::max(size.height, std::min(y, layout.picture.height - below));
        const bool alarm = result && result->alarm != QUILLET_ALARM_NONE;
        boxed_text(r->picture_only, text, cv::Point(x, y), t,
                   alarm ? scalar_of(view_alarm_bgr) : text_colour);
        r->drawn->region_texts.push_back(
            {text, cv::Point(x + layout.picture.x, y + layout.picture.y)});
    }
}

// The readout lines' words: where capture is, the pointer, the measurement settings, the view's.
std::vector<std::string> readout_words(const render_t& r)
{
    const view_settings_t& settings = r.settings;
    const view_scene_t& scene = r.scene;
    const view_status_t& status = r.status;
    const view_orientation_t& o = settings.orientation;
    const char* u = view_unit_letter(settings.unit);
    char line[256];
    std::string first;
    if (status.ended) {
        std::snprintf(line, sizeof line, "ended after %llu frames",
                      static_cast<unsigned long long>(status.frames));
    } else if (status.lost) {
        std::snprintf(line, sizeof line, "camera lost");
    } else {
        std::snprintf(line, sizeof line, "%.1f fps", status.fps);
    }
    first = line;
    std::snprintf(line, sizeof line, "  min %s  max %s  centre %s %s",
                  degrees(r.summary.min_c, settings.unit).c_str(),
                  degrees(r.summary.max_c, settings.unit).c_str(),
                  degrees(scene.celsius[static_cast<size_t>(camera_rows / 2) * camera_columns +
                                        camera_columns / 2],
                          settings.unit)
                      .c_str(),
                  u);
    first += line;
    if (status.frozen) {
        first += "  FROZEN";
    }
    if (status.recording) {
        first += "  REC";
    }
    // the last thing done, on the first line: away from the pointer's readout below it
    if (!status.message.empty()) {
        first += "  " + status.message;
    }
    std::string second;
    if (status.mouse_in) {
        std::snprintf(line, sizeof line, "(%d, %d) %s %s", status.mouse_x, status.mouse_y,
                      degrees(scene.celsius[static_cast<size_t>(status.mouse_y) * camera_columns +
                                            status.mouse_x],
                              settings.unit)
                          .c_str(),
                      u);
        second = line;
    }
    if (second.empty()) {
        second = "h: keys";
    }
    std::string third;
    if (scene.measurement != nullptr) {
        const quillet_measurement_t& m = *scene.measurement;
        std::snprintf(line, sizeof line, "e %.2f  refl %s  air %s %s  rh %.0f%%  %.1f m",
                      m.emissivity, degrees(m.reflected_c, settings.unit).c_str(),
                      degrees(m.air_c, settings.unit).c_str(), u, m.humidity * 100, m.distance_m);
        third = line;
        if (m.window_transmission < 1) {
            std::snprintf(line, sizeof line, "  window %.2f", m.window_transmission);
            third += line;
        }
    }
    std::string fourth = view_palette_name(settings.palette);
    std::snprintf(line, sizeof line, "  %s %s-%s %s", settings.range_locked ? "locked" : "range",
                  degrees(r.low, settings.unit).c_str(), degrees(r.high, settings.unit).c_str(), u);
    fourth += line;
    if (settings.isotherm) {
        std::snprintf(line, sizeof line, "  iso %s-%s",
                      degrees(settings.isotherm_low_c, settings.unit).c_str(),
                      degrees(settings.isotherm_high_c, settings.unit).c_str());
        fourth += line;
    }
    if (o.rotate != 0 || o.mirror || o.flip) {
        std::snprintf(line, sizeof line, "  turn %d%s%s", o.rotate, o.mirror ? " mirror" : "",
                      o.flip ? " flip" : "");
        fourth += line;
    }
    return {first, second, third, fourth};
}

// The readout lines under the picture, the first in red while recording.
void render_readout(render_t* r)
{
    const double t = r->t;
    r->drawn->readout = readout_words(*r);
    for (size_t k = 0; k < r->drawn->readout.size(); ++k) {
        const int y =
            r->layout.readout_y + static_cast<int>(std::lround((line_height * (k + 1) - 2) * t));
        const bool red = k == 0 && r->status.recording;
        cv::putText(r->view, r->drawn->readout[k],
                    cv::Point(static_cast<int>(std::lround(4 * t)), y), cv::FONT_HERSHEY_SIMPLEX,
                    font_size * t, red ? cv::Scalar(80, 80, 255) : text_colour, 1, cv::LINE_AA);
    }
}

// A lost camera said over the last picture it gave, in its middle, until it is back.
void render_notice(render_t* r)
{
    r->drawn->notice.clear();
    if (r->status.lost && !r->status.ended) {
        r->drawn->notice = "camera lost, waiting for it";
        int below = 0;
        const cv::Size size = text_extent(r->drawn->notice, r->t, &below);
        const cv::Point at(std::max(0, (r->layout.picture.width - size.width) / 2),
                           (r->layout.picture.height + size.height) / 2);
        boxed_text(r->picture_only, r->drawn->notice, at, r->t, text_colour);
    }
}

// The keys over the picture, on a darkened ground.
void render_help(render_t* r)
{
    cv::Mat& picture_only = r->picture_only;
    cv::Mat dark;
    picture_only.convertTo(dark, -1, 0.3, 0);
    dark.copyTo(picture_only);
    const std::vector<std::string>& keys = view_key_lines();
    const double size =
        std::min(r->t, r->layout.picture.height / (line_height * (keys.size() + 1.0)));
    // the keys in one column and what they do in another: spaces do not align a font whose
    // letters differ in width
    int key_width = 0;
    for (const std::string& line : keys) {
        int base = 0;
        const std::string key = line.substr(0, line.find("  "));
        key_width = std::max(
            key_width,
            cv::getTextSize(key, cv::FONT_HERSHEY_SIMPLEX, font_size * size, 1, &base).width);
    }
    for (size_t k = 0; k < keys.size(); ++k) {
        const int y = static_cast<int>(std::lround(line_height * size * (k + 1)));
        const size_t gap = keys[k].find("  ");
        const std::string key = keys[k].substr(0, gap);
        const size_t what_at = keys[k].find_first_not_of(' ', gap);
        const std::string what =
            what_at == std::string::npos ? std::string() : keys[k].substr(what_at);
        const int x = static_cast<int>(6 * size);
        cv::putText(picture_only, key, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, font_size * size,
                    text_colour, 1, cv::LINE_AA);
        cv::putText(picture_only, what,
                    cv::Point(x + key_width + static_cast<int>(std::lround(8 * size)), y),
                    cv::FONT_HERSHEY_SIMPLEX, font_size * size, text_colour, 1, cv::LINE_AA);
    }
}

} // namespace

void view_render(const view_settings_t& settings, const view_scene_t& scene,
                 const view_status_t& status, const view_layout_t& layout, cv::Mat* out,
                 view_drawn_t* drawn)
{
    *drawn = view_drawn_t{};
    out->create(layout.height, layout.width, CV_8UC3);
    out->setTo(background);
    render_t r{settings, scene, status, layout, *out, drawn, layout.text, {}, 0, 0, {}, {}, {}};
    r.summary = view_summarise(scene.celsius);
    drawn->summary = r.summary;
    render_range(&r);
    render_picture(&r);
    render_bar(&r);
    // what is drawn over the picture is clipped to it
    r.picture_only = r.view(layout.picture);
    r.local = layout;
    r.local.picture.x = 0;
    r.local.picture.y = 0;
    render_marks(&r);
    render_regions(&r);
    render_region_texts(&r);
    render_readout(&r);
    render_notice(&r);
    if (settings.help) {
        render_help(&r);
    }
}
