// The two pseudo-colour palettes that colour the camera's 14-bit grey pictures: 256 entries of
// three bytes, index 0 the darkest colour, 255 the brightest, brightness never decreasing.
// Constant, so the display thread and host threads inside ExpData read them without a lock.
#ifndef QUILLET_PIPELINE_PALETTES_H
#define QUILLET_PIPELINE_PALETTES_H

#include <stdint.h>

// Red, green, blue per entry: black through blue, violet, red, orange and yellow to pale
// yellow. Handed to y14_pseudocolor_mapping_rgb by the display conversion and by ExpData.
extern const uint8_t pseudocolor_rgb_palette[768];

// Y, U, V per entry (U and V centred on 128), a table of its own rather than the RGB one
// converted. Handed to y14_pseudocolor_mapping_yuv422 by the display conversion.
extern const uint8_t pseudocolor_yuv_palette[768];

#endif
