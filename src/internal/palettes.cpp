/*
 * Turns a palette's name into an enum value and that value into a table of 256 colours, three
 * bytes each in blue-green-red order. Names are matched exactly, case included. The tables come
 * from the camera library's arrays, a grey ramp or interpolation between a few stops, and each
 * call builds a fresh vector. Nothing is shared but constants.
 */
#include "quillet/internal/palettes.h"

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/palettes.h"

namespace {

// Indexed by view_palette_t, so the order must follow the enum. The names are spelled out again in
// view_palette_names and view_palette_known; a change here needs the same change there.
const char* const palette_names[VIEW_PALETTES] = {"library-1", "library-2", "white-hot",
                                                  "black-hot", "iron",      "rainbow"};

// Piecewise linear colours between stops (position 0..255, red, green, blue).
struct stop_t {
    int at;
    uint8_t r, g, b;
};

// Needs at least two stops, in rising order from 0 to 255; a gap at either end would extrapolate
// beyond a byte's range. For iron at 72, halfway between 48 and 96, t is 0.5 and the bytes are
// 128, 0, 96.
std::vector<uint8_t> from_stops(const stop_t* stops, int n)
{
    std::vector<uint8_t> bgr(768);
    for (int i = 0; i < 256; i++) {
        int k = 0;
        while (k + 1 < n - 1 && stops[k + 1].at < i) {
            k++;
        }
        const stop_t& a = stops[k];
        const stop_t& b = stops[k + 1];
        const double t = b.at > a.at ? static_cast<double>(i - a.at) / (b.at - a.at) : 0.0;
        bgr[3 * i + 0] = static_cast<uint8_t>(a.b + t * (b.b - a.b) + 0.5);
        bgr[3 * i + 1] = static_cast<uint8_t>(a.g + t * (b.g - a.g) + 0.5);
        bgr[3 * i + 2] = static_cast<uint8_t>(a.r + t * (b.r - a.r) + 0.5);
    }
    return bgr;
}

} // namespace

const char* view_palette_names(void)
{
    return "library-1, library-2, white-hot, black-hot, iron, rainbow";
}

bool view_palette_known(const std::string& name)
{
    for (const char* known :
         {"library-1", "library-2", "white-hot", "black-hot", "iron", "rainbow"}) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

view_palette_t view_palette_from_name(const char* name)
{
    for (int i = 0; i < VIEW_PALETTES; i++) {
        if (std::strcmp(name, palette_names[i]) == 0) {
            return static_cast<view_palette_t>(i);
        }
    }
    // The count doubles as "no such name"; view_palette_name answers "unknown" for it.
    return VIEW_PALETTES;
}

const char* view_palette_name(view_palette_t palette)
{
    return palette >= 0 && palette < VIEW_PALETTES ? palette_names[palette] : "unknown";
}

std::vector<uint8_t> view_palette_colours(view_palette_t palette)
{
    std::vector<uint8_t> bgr(768);
    switch (palette) {
    case VIEW_LIBRARY_2: {
        // The library's YUV palette, turned into colours the window can show.
        cv::Mat yuv(1, 256, CV_8UC3, const_cast<uint8_t*>(pseudocolor_yuv_palette));
        cv::Mat out;
        cv::cvtColor(yuv, out, cv::COLOR_YUV2BGR);
        // The converted row is one continuous block of 256 x 3 bytes, exactly the vector's 768.
        std::memcpy(bgr.data(), out.data, bgr.size());
        return bgr;
    }
    case VIEW_WHITE_HOT:
    case VIEW_BLACK_HOT:
        for (int i = 0; i < 256; i++) {
            const uint8_t v = static_cast<uint8_t>(palette == VIEW_WHITE_HOT ? i : 255 - i);
            bgr[3 * i] = bgr[3 * i + 1] = bgr[3 * i + 2] = v;
        }
        return bgr;
    case VIEW_IRON: {
        const stop_t stops[] = {{0, 0, 0, 0},       {48, 32, 0, 112},   {96, 160, 0, 144},
                                {144, 224, 64, 32}, {192, 255, 160, 0}, {255, 255, 255, 224}};
        return from_stops(stops, 6);
    }
    case VIEW_RAINBOW: {
        const stop_t stops[] = {{0, 0, 0, 160},     {51, 0, 128, 255}, {102, 0, 224, 96},
                                {153, 224, 224, 0}, {204, 255, 96, 0}, {255, 255, 0, 0}};
        return from_stops(stops, 6);
    }
    // Values without a case of their own land here too, VIEW_PALETTES included.
    default: {
        // The library's RGB palette, in blue-green-red order.
        for (int i = 0; i < 256; i++) {
            bgr[3 * i] = pseudocolor_rgb_palette[3 * i + 2];
            bgr[3 * i + 1] = pseudocolor_rgb_palette[3 * i + 1];
            bgr[3 * i + 2] = pseudocolor_rgb_palette[3 * i];
        }
        return bgr;
    }
    }
}
