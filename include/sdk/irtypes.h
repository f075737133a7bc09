// Types shared by the camera maker's image and temperature libraries.
#ifndef QUILLET_SDK_IRTYPES_H
#define QUILLET_SDK_IRTYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A picture's size: width then height, 16 bits each, passed by value.
typedef struct image_res_t {
    uint16_t width;
    uint16_t height;
} image_res_t;

// Pixel-format codes of the geometric functions (2 or 3 bytes a pixel).
enum {
    PIXEL_FORMAT_Y14 = 0,     // one 16-bit sample a pixel
    PIXEL_FORMAT_YUV422 = 1,  // 2 bytes a pixel, YUYV order
    PIXEL_FORMAT_YUV444 = 2,  // 3 bytes a pixel
    PIXEL_FORMAT_RGB = 3,     // 3 bytes a pixel
    PIXEL_FORMAT_BGR = 4      // 3 bytes a pixel
};

// Results of the image and temperature libraries: 0 success, negative refused.
enum {
    IR_OK = 0,
    IR_ERROR_PARAM = -1,  // a null pointer, a zero size or an unknown code
    IR_ERROR_RANGE = -2,  // a region or value outside what the data holds
    IR_ERROR_MATH = -3    // the inputs make the computation degenerate
};

#ifdef __cplusplus
}
#endif

#endif
