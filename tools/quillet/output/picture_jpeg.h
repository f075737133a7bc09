// The colour picture of a frame, as serve's stream and picture.jpg and the publisher's picture
// topic send it: the object temperatures coloured by a palette over the frame's own range (NaN
// pixels black), turned as asked, coded as JPEG by libjpeg-turbo.
#ifndef QUILLET_TOOLS_OUTPUT_PICTURE_JPEG_H
#define QUILLET_TOOLS_OUTPUT_PICTURE_JPEG_H

#include <cstdint>
#include <vector>

#include "output/orient.h"
#include "quillet/internal/palettes.h"

// The 256 x 192 frame of object temperatures celsius as RGB in its shown orientation: *width x
// *height pixels, 3 bytes each, no gap between rows.
void colour_picture(const float* celsius, view_palette_t palette, const view_orientation_t& o,
                    std::vector<uint8_t>* rgb, int* width, int* height);

// The picture as a JPEG of quality 85: 0, or -1 when libjpeg-turbo refused.
int picture_jpeg(const float* celsius, view_palette_t palette, const view_orientation_t& o,
                 std::vector<uint8_t>* jpeg);

#endif
