/*
 * Turns a frame of Celsius values into a colour JPEG: colour_picture spreads the palette between
 * the frame's own lowest and highest values and orients the result, and picture_jpeg compresses
 * it. As the scale is set per frame, one colour can mean different temperatures in two pictures.
 */
#include "output/picture_jpeg.h"

#include <turbojpeg.h>

#include <cmath>

#include "output/frame.h"

void colour_picture(const float* celsius, view_palette_t palette, const view_orientation_t& o,
                    std::vector<uint8_t>* rgb, int* width, int* height)
{
    float low = INFINITY, high = -INFINITY;
    for (size_t i = 0; i < temperature_values; ++i) {
        if (!std::isnan(celsius[i])) {
            low = std::min(low, celsius[i]);
            high = std::max(high, celsius[i]);
        }
    }
    std::vector<uint8_t> colours = view_palette_colours(palette); // blue, green, red
    // A uniform frame would divide by zero; with a span of 1 its pixels all get index 0.
    float span = high > low ? high - low : 1.0f;
    std::vector<uint8_t> laid(temperature_values * 3);
    for (size_t i = 0; i < temperature_values; ++i) {
        uint8_t* out = &laid[i * 3];
        if (std::isnan(celsius[i])) {
            out[0] = out[1] = out[2] = 0;
            continue;
        }
        // With low 20 and high 30, 25 degrees gives 0.5 * 255 = 127.5, rounded to index 128.
        int index = static_cast<int>(std::lround((celsius[i] - low) / span * 255.0f));
        index = std::min(255, std::max(0, index));
        // The palette's blue, green, red order is reversed here, because TJPF_RGB below expects
        // red first.
        out[0] = colours[static_cast<size_t>(index) * 3 + 2];
        out[1] = colours[static_cast<size_t>(index) * 3 + 1];
        out[2] = colours[static_cast<size_t>(index) * 3 + 0];
    }
    view_shown_size(o, width, height);
    rgb->resize(temperature_values * 3);
    view_orient_pixels(laid.data(), 3, o, rgb->data());
}

int picture_jpeg(const float* celsius, view_palette_t palette, const view_orientation_t& o,
                 std::vector<uint8_t>* jpeg)
{
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    colour_picture(celsius, palette, o, &rgb, &width, &height);
    tjhandle coder = tjInitCompress();
    if (coder == nullptr) {
        return -1;
    }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(coder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 85,
                         TJFLAG_FASTDCT);
    if (rc == 0) {
        // The bytes are copied before tjFree releases the library's buffer; on failure *jpeg stays
        // as it was.
        jpeg->assign(out, out + size);
    }
    tjFree(out);
    tjDestroy(coder);
    return rc == 0 ? 0 : -1;
}
