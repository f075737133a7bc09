// The RTSP video's pictures: a frame's object temperatures coloured by a palette over the
// frame's own range (as the page's picture is), turned as asked, in the encoder's own layout
// (I420: a full-size Y plane, then U and V at half size each way, BT.601 studio range), so that
// no conversion stands between the camera and the encoder. Keeps nothing; any thread.
#ifndef QUILLET_TOOLS_RTSP_PICTURE_H
#define QUILLET_TOOLS_RTSP_PICTURE_H

#include <cstddef>
#include <cstdint>

#include "output/orient.h"
#include "quillet/internal/palettes.h"

// A palette's 256 colours as Y, U and V, coldest first; entry 256 is the black of a pixel
// without a temperature.
struct rtsp_colours_t {
    uint8_t y[257];
    uint8_t u[257];
    uint8_t v[257];
};

rtsp_colours_t rtsp_palette_colours(view_palette_t palette);

// The bytes of one I420 picture in orientation o (width x height from view_shown_size).
size_t rtsp_picture_bytes(const view_orientation_t& o);

// Colours the 256 x 192 object temperatures celsius (NaN where none) into out, which holds
// rtsp_picture_bytes(o). A frame of one temperature throughout is all the coldest colour.
void rtsp_picture_i420(const float* celsius, const rtsp_colours_t& colours,
                       const view_orientation_t& o, uint8_t* out);

#endif
