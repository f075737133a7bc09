// The pixel-format code the geometric image functions are given for a picture description's
// output_format.
#ifndef QUILLET_PIPELINE_PIXEL_FORMAT_H
#define QUILLET_PIPELINE_PIXEL_FORMAT_H

#include <stdint.h>

// 0 Y14, 1 YUV422, 2 YUV444, 3 RGB and 4 BGR pass unchanged; any other value becomes 0 (Y14).
// Note that the display conversion treats an unknown output_format as BGR, so such a picture
// is oriented in 2-byte units over 3-byte pixels: kept as it is, an unknown format is a
// description fault, not something to guess around.
inline int to_pixel_format_code(uint32_t output_format)
{
    return output_format <= 4 ? static_cast<int>(output_format) : 0;
}

#endif
