/*
 * Makes I420 pictures from temperatures by table lookup. A palette is converted to Y, U and V
 * once; each frame is then scaled to palette indices over its own range, turned as indices, and
 * written out plane by plane. The output buffer must have the size rtsp_picture_bytes gives for
 * the same orientation.
 */
#include "rtsp/rtsp_picture.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int frame_width = 256;
constexpr int frame_height = 192;
constexpr size_t frame_pixels = static_cast<size_t>(frame_width) * frame_height;
// One past the last colour, 255, so indices need 16 bits.
constexpr uint16_t no_temperature = 256;

// Clamping comes before the cast, since converting an out-of-range double to uint8_t is undefined.
uint8_t to_byte(double value)
{
    return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(value))));
}

} // namespace

rtsp_colours_t rtsp_palette_colours(view_palette_t palette)
{
    rtsp_colours_t out{};
    std::vector<uint8_t> bgr = view_palette_colours(palette);
    for (size_t i = 0; i < 256; ++i) {
        double b = bgr[i * 3 + 0], g = bgr[i * 3 + 1], r = bgr[i * 3 + 2];
        // White (255, 255, 255) gives Y = 16 + 219 = 235 and U = V = 128.
        out.y[i] = to_byte(16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0);
        out.u[i] = to_byte(128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0);
        out.v[i] = to_byte(128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0);
    }
    out.y[no_temperature] = 16;
    out.u[no_temperature] = 128;
    out.v[no_temperature] = 128;
    return out;
}

size_t rtsp_picture_bytes(const view_orientation_t& o)
{
    int width = 0, height = 0;
    view_shown_size(o, &width, &height);
    // For 256 x 192 this is 49152 bytes of Y plus 12288 each of U and V, 73728 in all.
    return static_cast<size_t>(width) * height * 3 / 2;
}

void rtsp_picture_i420(const float* celsius, const rtsp_colours_t& colours,
                       const view_orientation_t& o, uint8_t* out)
{
    float low = INFINITY, high = -INFINITY;
    for (size_t i = 0; i < frame_pixels; ++i) {
        if (!std::isnan(celsius[i])) {
            low = std::min(low, celsius[i]);
            high = std::max(high, celsius[i]);
        }
    }
    // The fallback avoids dividing by zero when all temperatures are equal; a frame of NaN alone
    // also lands here, but its pixels never use low or span.
    float span = high > low ? high - low : 1.0f;
    // The palette's entry of each pixel, turned once: three planes are then read from it.
    std::vector<uint16_t> laid(frame_pixels);
    for (size_t i = 0; i < frame_pixels; ++i) {
        if (std::isnan(celsius[i])) {
            laid[i] = no_temperature;
            continue;
        }
        // With a range of 20 to 40, a pixel at 30 gives 0.5 * 255 = 127.5, rounded to entry 128.
        long index = std::lround((celsius[i] - low) / span * 255.0f);
        laid[i] = static_cast<uint16_t>(std::min(255L, std::max(0L, index)));
    }
    std::vector<uint16_t> shown(frame_pixels);
    view_orient_pixels(laid.data(), sizeof(uint16_t), o, shown.data());
    int width = 0, height = 0;
    view_shown_size(o, &width, &height);
    uint8_t* y_plane = out;
    uint8_t* u_plane = out + static_cast<size_t>(width) * height;
    uint8_t* v_plane = u_plane + static_cast<size_t>(width / 2) * (height / 2);
    for (size_t i = 0; i < frame_pixels; ++i) {
        y_plane[i] = colours.y[shown[i]];
    }
    // each chroma sample is the mean of the four pixels it stands for
    for (int row = 0; row < height / 2; ++row) {
        for (int column = 0; column < width / 2; ++column) {
            const uint16_t* top = &shown[static_cast<size_t>(row * 2) * width + column * 2];
            const uint16_t* bottom = top + width;
            int u =
                colours.u[top[0]] + colours.u[top[1]] + colours.u[bottom[0]] + colours.u[bottom[1]];
            int v =
                colours.v[top[0]] + colours.v[top[1]] + colours.v[bottom[0]] + colours.v[bottom[1]];
            size_t at = static_cast<size_t>(row) * (width / 2) + column;
            // Adding 2 rounds the mean to nearest: a sum of 510 gives 128, not 127.
            u_plane[at] = static_cast<uint8_t>((u + 2) / 4);
            v_plane[at] = static_cast<uint8_t>((v + 2) / 4);
        }
    }
}
