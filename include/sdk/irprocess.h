// libirprocess: pseudo-colour mapping and the geometric transforms.
//
// Every function reads a caller-owned source and fills a separate caller-owned destination;
// source and destination never overlap and nothing is allocated. A null pointer, a pixel
// count that is zero or negative, a zero width or height, or an unknown pixel-format code
// writes nothing and returns IR_ERROR_PARAM. Functions keep no state between calls and may
// run on several threads at once with the same read-only palette.
//
// Palette index: a Y14 sample selects an entry by a linear stretch between the frame's
// lowest and highest sample: the coldest pixel gets entry 0, the hottest entry 255; a frame
// of one value gets entry 0 everywhere. A palette is 256 entries of 3 bytes.
//
// Geometry: res is the source's width and height. The pixel format code (PIXEL_FORMAT_*)
// gives the bytes a pixel: 2 for Y14 and YUV422, 3 for YUV444, RGB and BGR. Pixels are moved
// as whole units of that size (a YUV422 pixel pair is not re-paired). The destination holds
// exactly width x height pixels; nothing is written past it.
#ifndef QUILLET_SDK_IRPROCESS_H
#define QUILLET_SDK_IRPROCESS_H

#include <stdint.h>

#include "sdk/irtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// NUL-terminated version text.
const char* irproc_version(void);

// Log level: 0 silent, 1 errors and warnings, 2 also debugging lines; on standard error.
void irproc_log_register(int level);

// Y14 to RGB, each pixel one entry of an RGB palette (red, green, blue).
int y14_pseudocolor_mapping_rgb(const uint16_t* src, int pixel_num, const uint8_t* palette,
                                uint8_t* dst);

// Y14 to YUV422 (YUYV), coloured by a YUV palette (Y, U, V entries): each pixel keeps its
// entry's Y, a pixel pair shares the rounded mean of its two entries' U and V.
int y14_pseudocolor_mapping_yuv422(const uint16_t* src, int pixel_num, const uint8_t* palette,
                                   uint8_t* dst);

// The three steps of a pseudo-coloured, turned picture in one: the same bytes as
// y14_pseudocolor_mapping_rgb of the res.width x res.height Y14 picture, then rgb_to_bgr, then
// rotate_right_90 (the result is res.height wide and res.width high), without the two
// pictures between. work is the caller's, res.width x res.height samples.
int y14_pseudocolor_mapping_bgr_rotate_right_90(const uint16_t* src, image_res_t res,
                                                const uint8_t* palette, uint16_t* work,
                                                uint8_t* dst);

// The picture reversed left to right; same size.
int mirror(const void* src, image_res_t res, int format, void* dst);

// The picture turned upside down; same size.
int flip(const void* src, image_res_t res, int format, void* dst);

// Turned 90 degrees anticlockwise: the result is res.height wide and res.width high.
int rotate_left_90(const void* src, image_res_t res, int format, void* dst);

// Turned 90 degrees clockwise: the result is res.height wide and res.width high.
int rotate_right_90(const void* src, image_res_t res, int format, void* dst);

// Turned by 180 degrees; same size.
int rotate_180(const void* src, image_res_t res, int format, void* dst);

#ifdef __cplusplus
}
#endif

#endif
