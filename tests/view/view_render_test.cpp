// The live view's renderer off-screen, at scale 1 (a view pixel is a picture pixel), on one table
// of cases: the colour bar and its labels, a box where its region lies with its readout, a
// region in alarm, a locked range while the scene changes, an isotherm, degrees Fahrenheit, the
// end of capture, and every orientation byte for byte against the camera library's own mirror,
// flip and rotations.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/measure_options.h"
#include "host/host_library.h"
#include "output/frame.h"
#include "output/orient.h"
#include "sdk/irprocess.h"
#include "view/view_render.h"

namespace {

// A room of 20 to 33 degrees rising to the right and downwards, a hot block of 60 degrees at
// columns 200-210, rows 40-50, and a cold one of 5 degrees at columns 20-25, rows 150-160.
std::vector<float> room(float offset = 0)
{
    std::vector<float> c(temperature_values);
    for (int y = 0; y < camera_rows; ++y) {
        for (int x = 0; x < camera_columns; ++x) {
            float t = 20.0f + 0.04f * x + 0.015f * y;
            if (x >= 200 && x <= 210 && y >= 40 && y <= 50) {
                t = 60.0f;
            }
            if (x >= 20 && x <= 25 && y >= 150 && y <= 160) {
                t = 5.0f;
            }
            c[static_cast<size_t>(y) * camera_columns + x] = t + offset;
        }
    }
    return c;
}

quillet_region_t region(const char* name, int kind, int x0, int y0, int x1, int y1)
{
    quillet_region_t r{};
    r.size = sizeof r;
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = kind;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    r.emissivity = NAN;
    r.above_c = NAN;
    r.below_c = NAN;
    r.hysteresis_k = 0.5;
    return r;
}

// The minimum, maximum and mean of a box, straight from the frame.
void box_reference(const std::vector<float>& c, const quillet_region_t& r, double* min, double* max,
                   double* mean)
{
    *min = 1e9;
    *max = -1e9;
    double sum = 0;
    int n = 0;
    for (int y = r.y0; y <= r.y1; ++y) {
        for (int x = r.x0; x <= r.x1; ++x) {
            const double t = c[static_cast<size_t>(y) * camera_columns + x];
            *min = std::min(*min, t);
            *max = std::max(*max, t);
            sum += t;
            n++;
        }
    }
    *mean = sum / n;
}

// Everything a render needs, with the marks off so that the picture is the palette alone.
struct render_t {
    std::vector<float> celsius = room();
    view_settings_t settings;
    std::vector<quillet_region_t> regions;
    std::vector<quillet_region_result_t> results;
    quillet_measurement_t measurement{};
    view_status_t status;
    cv::Mat out;
    view_drawn_t drawn;
    view_layout_t layout;

    render_t()
    {
        settings.palette = VIEW_IRON;
        settings.centre_spot = false;
        settings.extremes = false;
        measurement.size = sizeof measurement;
        measurement.emissivity = 1;
        measurement.reflected_c = 20;
        measurement.air_c = 20;
        measurement.humidity = 0.5;
        measurement.window_transmission = 1;
        measurement.window_c = NAN;
    }

    void run()
    {
        view_scene_t scene;
        scene.celsius = celsius.data();
        scene.measurement = &measurement;
        scene.regions = regions.data();
        scene.region_count = static_cast<int>(regions.size());
        scene.results = results.empty() ? nullptr : results.data();
        layout = view_layout_at_scale(settings.orientation, 1.0);
        view_render(settings, scene, status, layout, &out, &drawn);
    }

    cv::Vec3b at(int x, int y) const
    {
        return out.at<cv::Vec3b>(y, x);
    }

    // The view pixel that shows frame pixel (x, y) at scale 1.
    cv::Vec3b frame_pixel(int x, int y) const
    {
        int sx = 0;
        int sy = 0;
        view_frame_to_shown(settings.orientation, x, y, &sx, &sy);
        return at(layout.picture.x + sx, layout.picture.y + sy);
    }
};

cv::Vec3b vec(const uint8_t* bgr)
{
    return cv::Vec3b(bgr[0], bgr[1], bgr[2]);
}

// The numbers in a text, in order.
std::vector<double> numbers_in(const std::string& text)
{
    std::vector<double> out;
    const char* p = text.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        if ((*p >= '0' && *p <= '9') || (*p == '-' && p[1] >= '0' && p[1] <= '9')) {
            out.push_back(std::strtod(p, &end));
            p = end;
        } else {
            p++;
        }
    }
    return out;
}

// The palette entry a colour is, or -1.
int entry_of(const std::vector<uint8_t>& colours, cv::Vec3b c)
{
    for (int i = 0; i < 256; ++i) {
        if (colours[3 * i] == c[0] && colours[3 * i + 1] == c[1] && colours[3 * i + 2] == c[2]) {
            return i;
        }
    }
    return -1;
}

// The picture area of a render, as its own picture.
cv::Mat picture_of(const render_t& r)
{
    return r.out(r.layout.picture).clone();
}

struct render_case_t {
    const char* name;
    std::function<void()> check;
};

const render_case_t render_cases[] = {
    {"ColourBarWithItsTemperatures",
     [] {
         render_t r;
         r.run();
         // the unit, then five temperatures from the frame's maximum down to its minimum
         ASSERT_GE(r.drawn.bar_labels.size(), 6u);
         EXPECT_NE(r.drawn.bar_labels[0].text.find('C'), std::string::npos);
         const size_t labels = r.drawn.bar_labels.size() - 1;
         for (size_t k = 0; k < labels; ++k) {
             const std::vector<double> v = numbers_in(r.drawn.bar_labels[k + 1].text);
             ASSERT_EQ(v.size(), 1u) << r.drawn.bar_labels[k + 1].text;
             EXPECT_NEAR(v[0], 60.0 - (60.0 - 5.0) * k / (labels - 1), 0.051);
             // each label is drawn where it says: light pixels right of the bar, near its row
             const cv::Point at = r.drawn.bar_labels[k + 1].at;
             ASSERT_GT(at.x, r.layout.bar.x + r.layout.bar.width - 1);
             const cv::Rect ink(at.x, std::max(0, at.y - 8), 20, 9);
             cv::Mat grey;
             cv::extractChannel(r.out(ink), grey, 1);
             EXPECT_GT(cv::countNonZero(grey > 200), 3) << "label " << k;
         }
         // the bar runs through the palette from its hottest entry at the top to its coldest
         const std::vector<uint8_t> colours = view_palette_colours(VIEW_IRON);
         const cv::Rect& bar = r.layout.bar;
         int last = 256;
         for (int y = bar.y; y < bar.y + bar.height; ++y) {
             const int e = entry_of(colours, r.at(bar.x + bar.width / 2, y));
             ASSERT_GE(e, 0) << "row " << y;
             EXPECT_LE(e, last);
             last = e;
         }
         EXPECT_EQ(entry_of(colours, r.at(bar.x, bar.y)), 255);
         EXPECT_EQ(entry_of(colours, r.at(bar.x, bar.y + bar.height - 1)), 0);
         // the picture is coloured on the same scale: the hot block the top entry, the cold
         // one the bottom
         EXPECT_EQ(entry_of(colours, r.frame_pixel(205, 45)), 255);
         EXPECT_EQ(entry_of(colours, r.frame_pixel(22, 155)), 0);
     }},
    {"BoxWhereItsRegionLiesWithItsReadout",
     [] {
         // A frame of the simulated room measured by the library itself, a box set on it and an
         // emissivity of 0.9: the view draws that frame with that frame's results.
         host_library_t library;
         std::string error;
         ASSERT_EQ(host_library_load(QUILLET_LIBRARY_FILE, &library, &error), 0) << error;
         ASSERT_NE(library.set_regions, nullptr);
         quillet_measurement_t m = measure_defaults();
         m.emissivity = 0.9;
         ASSERT_EQ(library.set_measurement(&m), QUILLET_OK);
         const quillet_region_t pipe = region("pipe", QUILLET_REGION_BOX, 30, 60, 80, 110);
         ASSERT_EQ(library.set_regions(&pipe, 1), QUILLET_OK);
         quillet_options_t start{};
         start.size = sizeof start;
         start.camera = "sim-fast";
         ASSERT_EQ(library.start(&start), QUILLET_OK);
         std::vector<uint8_t> picture(QUILLET_BGR_BYTES);
         std::vector<uint16_t> temperature(temperature_values);
         std::vector<float> celsius(temperature_values);
         quillet_region_result_t result{};
         quillet_frame_t frame{};
         frame.size = sizeof frame;
         frame.bgr_image = picture.data();
         frame.temperature = temperature.data();
         frame.celsius = celsius.data();
         frame.regions = &result;
         frame.region_capacity = 1;
         const int rc = library.wait_frame(&frame, 0, 10000);
         library.stop();
         library.set_regions(nullptr, 0);
         m.emissivity = 1;
         library.set_measurement(&m);
         ASSERT_EQ(rc, QUILLET_OK);
         ASSERT_EQ(frame.region_count, 1);
         double min = 0;
         double max = 0;
         double mean = 0;
         box_reference(celsius, pipe, &min, &max, &mean);
         EXPECT_NEAR(result.min_c, min, 1e-3);
         EXPECT_NEAR(result.max_c, max, 1e-3);
         EXPECT_NEAR(result.mean_c, mean, 1e-3);
         for (int rotate : {0, 90}) {
             render_t r;
             r.celsius = celsius;
             r.measurement = m;
             r.settings.orientation.rotate = rotate;
             r.regions = {pipe};
             r.results = {result};
             r.run();
             // the readout: its name, and the frame's minimum, maximum and mean to a tenth
             ASSERT_EQ(r.drawn.region_texts.size(), 1u);
             const std::string& text = r.drawn.region_texts[0].text;
             EXPECT_EQ(text.rfind("pipe", 0), 0u) << text;
             const std::vector<double> v = numbers_in(text);
             ASSERT_EQ(v.size(), 3u) << text;
             EXPECT_NEAR(v[0], result.min_c, 0.051) << text;
             EXPECT_NEAR(v[1], result.max_c, 0.051) << text;
             EXPECT_NEAR(v[2], result.mean_c, 0.051) << text;
             // the outline is the box's own edge pixels, black just outside and just inside
             const cv::Vec3b white = vec(view_region_bgr);
             const cv::Vec3b none(0, 0, 0);
             for (int y = pipe.y0; y <= pipe.y1; ++y) {
                 EXPECT_EQ(r.frame_pixel(pipe.x0, y), white) << rotate << " row " << y;
                 EXPECT_EQ(r.frame_pixel(pipe.x1, y), white) << rotate << " row " << y;
                 if (y > pipe.y0 + 1 && y < pipe.y1 - 1) {
                     EXPECT_EQ(r.frame_pixel(pipe.x0 - 1, y), none) << rotate << " row " << y;
                     EXPECT_EQ(r.frame_pixel(pipe.x0 + 1, y), none) << rotate << " row " << y;
                     EXPECT_NE(r.frame_pixel(pipe.x0 + 2, y), white) << rotate << " row " << y;
                 }
             }
             for (int x = pipe.x0; x <= pipe.x1; ++x) {
                 EXPECT_EQ(r.frame_pixel(x, pipe.y1), white) << rotate << " column " << x;
             }
         }
     }},
    {"LabelsReadAgainstEveryColour",
     [] {
         render_t r;
         r.settings.extremes = true;
         r.settings.centre_spot = true;
         r.regions = {region("k", QUILLET_REGION_SPOT, 120, 75, 120, 75)};
         r.regions[0].above_c = 20;
         r.results.resize(1);
         r.results[0].size = sizeof r.results[0];
         r.results[0].min_c = 25.0;
         r.results[0].max_c = 30.0;
         r.results[0].mean_c = 27.0;
         r.results[0].alarm = QUILLET_ALARM_ABOVE;
         r.run();
         // a gap between each tick and its label: a tick that touches it reads as a minus sign
         for (size_t k = 1; k < r.drawn.bar_labels.size(); ++k) {
             const cv::Point at = r.drawn.bar_labels[k].at;
             const int tick_row = at.y - 3;
             for (int x = at.x - 3; x <= at.x - 2; ++x) {
                 EXPECT_LT(r.at(x, tick_row)[1], 100) << "label " << r.drawn.bar_labels[k].text
                                                      << ": its tick runs into it at x " << x;
             }
         }
         // a region's label, magenta in alarm, stands on black whatever the palette under it
         ASSERT_EQ(1u, r.drawn.region_texts.size());
         const cv::Point label = r.drawn.region_texts[0].at;
         int base = 0;
         const cv::Size size = cv::getTextSize(r.drawn.region_texts[0].text,
                                               cv::FONT_HERSHEY_SIMPLEX, 0.35, 1, &base);
         const cv::Rect box(label.x, label.y - size.height, size.width, size.height);
         // no pixel of the picture shows through it: none is a colour of the palette but black
         const std::vector<uint8_t> iron = view_palette_colours(VIEW_IRON);
         int through = 0;
         for (int y = box.y; y < box.y + box.height; ++y) {
             for (int x = box.x; x < box.x + box.width; ++x) {
                 through += entry_of(iron, r.at(x, y)) > 0;
             }
         }
         EXPECT_LE(through, box.area() / 50) << "the picture shows through the label";
         int ink = 0;
         for (int y = box.y; y < box.y + box.height; ++y) {
             for (int x = box.x; x < box.x + box.width; ++x) {
                 const cv::Vec3b p = r.at(x, y);
                 ink += p[0] >= 200 && p[1] <= 80 && p[2] >= 200;
             }
         }
         EXPECT_GT(ink, 10) << "no magenta text";
         // the hottest, the coldest and the centre each with its value beside it
         ASSERT_EQ(3u, r.drawn.mark_texts.size());
         EXPECT_EQ(numbers_in(r.drawn.mark_texts[0].text), std::vector<double>{60.0});
         EXPECT_EQ(numbers_in(r.drawn.mark_texts[1].text), std::vector<double>{5.0});
         const double centre = r.celsius[static_cast<size_t>(96) * camera_columns + 128];
         ASSERT_EQ(1u, numbers_in(r.drawn.mark_texts[2].text).size());
         EXPECT_NEAR(numbers_in(r.drawn.mark_texts[2].text)[0], centre, 0.051);
         // the isotherm's colour is far from every colour of the palette it is drawn on
         for (int p = 0; p < VIEW_PALETTES; ++p) {
             const std::vector<uint8_t> c = view_palette_colours(static_cast<view_palette_t>(p));
             const uint8_t* iso = view_isotherm_colour(static_cast<view_palette_t>(p));
             int closest = 1 << 30;
             for (int i = 0; i < 256; ++i) {
                 int d = 0;
                 for (int k = 0; k < 3; ++k) {
                     d += (c[3 * i + k] - iso[k]) * (c[3 * i + k] - iso[k]);
                 }
                 closest = std::min(closest, d);
             }
             EXPECT_GT(std::sqrt(closest), 120.0)
                 << view_palette_name(static_cast<view_palette_t>(p));
         }
         // the unit above the bar stays inside the view at the scale where its column is
         // narrowest
         // (a render this size resizes on OpenCV's thread pool, whose TBB threads race inside
         // themselves under the thread sanitizer: one thread draws the same picture)
         cv::setNumThreads(0);
         render_t narrow;
         view_scene_t scene;
         scene.celsius = narrow.celsius.data();
         scene.measurement = &narrow.measurement;
         const view_layout_t layout = view_layout_at_scale(narrow.settings.orientation, 2.0);
         view_render(narrow.settings, scene, narrow.status, layout, &narrow.out, &narrow.drawn);
         const std::string unit = narrow.drawn.bar_labels.at(0).text;
         const cv::Size unit_size = cv::getTextSize(unit, cv::FONT_HERSHEY_SIMPLEX, 0.35, 1, &base);
         EXPECT_LE(narrow.drawn.bar_labels[0].at.x + unit_size.width, narrow.out.cols) << unit;
     }},
    {"RegionInAlarmInItsOwnColour",
     [] {
         render_t r;
         r.regions = {region("kettle", QUILLET_REGION_BOX, 195, 35, 215, 55),
                      region("wall", QUILLET_REGION_LINE, 60, 120, 120, 120)};
         r.regions[0].above_c = 50;
         r.results.resize(2);
         for (quillet_region_result_t& result : r.results) {
             result.size = sizeof result;
             result.min_c = 20.0;
             result.max_c = 60.0;
             result.mean_c = 40.0;
         }
         r.results[0].alarm = QUILLET_ALARM_ABOVE;
         r.run();
         EXPECT_EQ(r.frame_pixel(195, 45), vec(view_alarm_bgr));
         EXPECT_EQ(r.frame_pixel(215, 45), vec(view_alarm_bgr));
         EXPECT_NE(r.drawn.region_texts[0].text.find("ALARM above"), std::string::npos);
         EXPECT_EQ(r.frame_pixel(90, 120), vec(view_region_bgr));
         EXPECT_EQ(r.drawn.region_texts[1].text.find("ALARM"), std::string::npos);
         // no palette holds the alarm's colour or the isotherm's, nor anything close to them
         for (int p = 0; p < VIEW_PALETTES; ++p) {
             const std::vector<uint8_t> c = view_palette_colours(static_cast<view_palette_t>(p));
             for (const uint8_t* special : {view_alarm_bgr, view_isotherm_bgr}) {
                 int closest = 1 << 30;
                 for (int i = 0; i < 256; ++i) {
                     int d = 0;
                     for (int k = 0; k < 3; ++k) {
                         const int e = c[3 * i + k] - special[k];
                         d += e * e;
                     }
                     closest = std::min(closest, d);
                 }
                 EXPECT_GT(std::sqrt(closest), 80.0)
                     << view_palette_name(static_cast<view_palette_t>(p));
             }
         }
     }},
    {"LockedRangeHoldsWhileTheSceneChanges",
     [] {
         render_t r;
         r.run();
         const double low = r.drawn.low_c;
         const double high = r.drawn.high_c;
         std::vector<std::string> labels;
         for (const view_text_t& t : r.drawn.bar_labels) {
             labels.push_back(t.text);
         }
         r.settings.range_locked = true;
         r.settings.range_low_c = low;
         r.settings.range_high_c = high;
         // the room warms by 10 degrees: the range, the labels and the colours stay put
         r.celsius = room(10.0f);
         r.run();
         EXPECT_EQ(r.drawn.low_c, low);
         EXPECT_EQ(r.drawn.high_c, high);
         ASSERT_EQ(r.drawn.bar_labels.size(), labels.size());
         for (size_t k = 0; k < labels.size(); ++k) {
             EXPECT_EQ(r.drawn.bar_labels[k].text, labels[k]);
         }
         const std::vector<uint8_t> colours = view_palette_colours(VIEW_IRON);
         EXPECT_EQ(entry_of(colours, r.frame_pixel(205, 45)), 255); // 70, above the range
         // 30 degrees now (20 before): its entry is that of 30 in the range 5..60
         const int expected = static_cast<int>(std::lround((30.0 - low) * 255.0 / (high - low)));
         EXPECT_EQ(entry_of(colours, r.frame_pixel(0, 0)), expected);
         EXPECT_NE(r.drawn.readout[3].find("locked"), std::string::npos);
         // following again, the range is the warmer frame's
         r.settings.range_locked = false;
         r.run();
         EXPECT_NEAR(r.drawn.low_c, 15.0, 1e-4);
         EXPECT_NEAR(r.drawn.high_c, 70.0, 1e-4);
     }},
    {"IsothermCoversExactlyThePixelsInRange",
     [] {
         for (int rotate : {0, 270}) {
             render_t r;
             r.settings.orientation.rotate = rotate;
             r.settings.orientation.mirror = rotate != 0;
             r.settings.isotherm = true;
             r.settings.isotherm_low_c = 25.0;
             r.settings.isotherm_high_c = 27.5;
             r.run();
             int inside = 0;
             int wrong = 0;
             for (int y = 0; y < camera_rows; ++y) {
                 for (int x = 0; x < camera_columns; ++x) {
                     const float t = r.celsius[static_cast<size_t>(y) * camera_columns + x];
                     const bool in = t >= 25.0f && t <= 27.5f;
                     inside += in;
                     wrong += in != (r.frame_pixel(x, y) == vec(view_isotherm_bgr));
                 }
             }
             EXPECT_GT(inside, 1000);
             EXPECT_EQ(wrong, 0) << "rotate " << rotate;
         }
     }},
    {"FahrenheitOnTheBarAndTheReadouts",
     [] {
         render_t r;
         r.settings.unit = VIEW_FAHRENHEIT;
         r.regions = {region("spot", QUILLET_REGION_SPOT, 205, 45, 205, 45)};
         quillet_region_result_t result{};
         result.size = sizeof result;
         result.min_c = result.max_c = result.mean_c = 60.0;
         r.results = {result};
         r.run();
         EXPECT_NE(r.drawn.bar_labels[0].text.find('F'), std::string::npos);
         EXPECT_NEAR(numbers_in(r.drawn.bar_labels[1].text)[0], 140.0, 0.051);
         EXPECT_NEAR(numbers_in(r.drawn.bar_labels.back().text)[0], 41.0, 0.051);
         EXPECT_NEAR(numbers_in(r.drawn.region_texts[0].text)[0], 140.0, 0.051);
     }},
    {"AfterTheEndItSaysSoWithoutARate",
     [] {
         render_t r;
         r.status.fps = 25.0;
         r.run();
         EXPECT_EQ(r.drawn.readout[0].rfind("25.0 fps", 0), 0u) << r.drawn.readout[0];
         r.status.ended = true;
         r.status.frames = 42;
         r.run();
         EXPECT_EQ(r.drawn.readout[0].rfind("ended after 42 frames", 0), 0u) << r.drawn.readout[0];
         EXPECT_EQ(r.drawn.readout[0].find("fps"), std::string::npos) << r.drawn.readout[0];
     }},
    {"ALostCameraIsSaidOverItsLastPicture",
     [] {
         render_t r;
         r.status.fps = 25.0;
         r.run();
         EXPECT_TRUE(r.drawn.notice.empty());
         const cv::Mat before = picture_of(r).clone();
         r.status.lost = true;
         r.run();
         EXPECT_EQ(r.drawn.notice, "camera lost, waiting for it");
         EXPECT_EQ(r.drawn.readout[0].rfind("camera lost", 0), 0u) << r.drawn.readout[0];
         EXPECT_EQ(r.drawn.readout[0].find("fps"), std::string::npos) << r.drawn.readout[0];
         // the words over the picture's middle, the rest of the picture as it was
         const cv::Mat after = picture_of(r);
         cv::Mat differs; // one byte per channel: rows of 3 x 256
         cv::compare(before.reshape(1), after.reshape(1), differs, cv::CMP_NE);
         EXPECT_GT(cv::countNonZero(differs), 100);
         cv::Mat outside = differs.clone();
         outside(cv::Rect(0, camera_rows / 3, outside.cols, camera_rows / 3)).setTo(0);
         EXPECT_EQ(cv::countNonZero(outside), 0) << "the notice reaches outside the middle";
         // once it is back, the rate again and no notice
         r.status.lost = false;
         r.run();
         EXPECT_TRUE(r.drawn.notice.empty());
         EXPECT_EQ(r.drawn.readout[0].rfind("25.0 fps", 0), 0u) << r.drawn.readout[0];
     }},
    {"RegionStatesByTheOneTableOfWords",
     [] {
         struct {
             int32_t kind;
             int32_t alarm;
             const char* has;     // in the readout
             const char* has_not; // never in it
         } cases[] = {
             {QUILLET_REGION_BOX, QUILLET_ALARM_NONE, " max ", "ALARM"},
             {QUILLET_REGION_BOX, QUILLET_ALARM_ABOVE, "ALARM above", "warning"},
             {QUILLET_REGION_BOX, QUILLET_ALARM_BELOW, "ALARM below", "warning"},
             {QUILLET_REGION_BOX, QUILLET_ALARM_RISING, "ALARM rising", "warning"},
             {QUILLET_REGION_BOX, QUILLET_ALARM_WARNING, " warning", "ALARM"},
             {QUILLET_REGION_MASK, QUILLET_ALARM_NONE, "m mask", "max"},
         };
         for (const auto& c : cases) {
             render_t r;
             r.regions = {region("m", c.kind, 10, 10, 60, 60)};
             quillet_region_result_t result{};
             result.size = sizeof result;
             result.min_c = result.max_c = result.mean_c = c.kind == QUILLET_REGION_MASK ? NAN : 30;
             result.alarm = c.alarm;
             r.results = {result};
             r.run();
             ASSERT_EQ(r.drawn.region_texts.size(), 1u);
             const std::string& text = r.drawn.region_texts[0].text;
             EXPECT_NE(text.find(c.has), std::string::npos) << text;
             EXPECT_EQ(text.find(c.has_not), std::string::npos) << text;
             EXPECT_EQ(text.find("nan"), std::string::npos) << text;
             // outlined as a box, a mask too, in the alarm's colour for any state but clear
             EXPECT_EQ(r.frame_pixel(10, 35),
                       vec(c.alarm == QUILLET_ALARM_NONE ? view_region_bgr : view_alarm_bgr))
                 << text;
         }
     }},
    {"EveryOrientationAgainstTheCameraLibrary",
     [] {
         render_t plain;
         plain.run();
         const cv::Mat upright = picture_of(plain);
         const image_res_t res{static_cast<uint16_t>(camera_columns),
                               static_cast<uint16_t>(camera_rows)};
         for (int rotate : {0, 90, 180, 270}) {
             for (int how = 0; how < 4; ++how) {
                 render_t r;
                 r.settings.orientation.rotate = rotate;
                 r.settings.orientation.mirror = (how & 1) != 0;
                 r.settings.orientation.flip = (how & 2) != 0;
                 r.run();
                 // the library's steps in the same order: the turn, the mirror, the flip
                 cv::Mat turned(rotate % 180 ? camera_columns : camera_rows,
                                rotate % 180 ? camera_rows : camera_columns, CV_8UC3);
                 int rc = 0;
                 if (rotate == 0) {
                     upright.copyTo(turned);
                 } else if (rotate == 90) {
                     rc = rotate_right_90(upright.data, res, PIXEL_FORMAT_BGR, turned.data);
                 } else if (rotate == 180) {
                     rc = rotate_180(upright.data, res, PIXEL_FORMAT_BGR, turned.data);
                 } else {
                     rc = rotate_left_90(upright.data, res, PIXEL_FORMAT_BGR, turned.data);
                 }
                 ASSERT_EQ(rc, 0);
                 const image_res_t now{static_cast<uint16_t>(turned.cols),
                                       static_cast<uint16_t>(turned.rows)};
                 cv::Mat step = turned.clone();
                 if (how & 1) {
                     ASSERT_EQ(mirror(turned.data, now, PIXEL_FORMAT_BGR, step.data), 0);
                     turned = step.clone();
                 }
                 if (how & 2) {
                     ASSERT_EQ(flip(turned.data, now, PIXEL_FORMAT_BGR, step.data), 0);
                     turned = step.clone();
                 }
                 const cv::Mat shown = picture_of(r);
                 ASSERT_EQ(shown.size(), turned.size()) << rotate << " " << how;
                 EXPECT_EQ(std::memcmp(shown.data, turned.data, shown.total() * 3), 0)
                     << "rotate " << rotate << " mirror " << (how & 1) << " flip " << (how >> 1);
                 // and the pointer: each view pixel names the frame pixel it shows
                 for (int y = 0; y < camera_rows; y += 37) {
                     for (int x = 0; x < camera_columns; x += 41) {
                         int sx = 0;
                         int sy = 0;
                         view_frame_to_shown(r.settings.orientation, x, y, &sx, &sy);
                         int fx = -1;
                         int fy = -1;
                         ASSERT_TRUE(view_pixel_to_frame(r.layout, r.settings.orientation,
                                                         r.layout.picture.x + sx,
                                                         r.layout.picture.y + sy, &fx, &fy));
                         EXPECT_EQ(fx, x);
                         EXPECT_EQ(fy, y);
                     }
                 }
             }
         }
     }},
};

// The case's name, in place of its bytes, where a test's parameter is printed.
void PrintTo(const render_case_t& c, std::ostream* os)
{
    *os << c.name;
}

class ViewRender : public ::testing::TestWithParam<render_case_t> {};

TEST_P(ViewRender, Case)
{
    GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewRender, ::testing::ValuesIn(render_cases),
                         [](const ::testing::TestParamInfo<render_case_t>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
