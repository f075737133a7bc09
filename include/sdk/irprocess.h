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

// What display_convert_orient is to do: the display's conversion, then its orientation.
typedef struct display_sweep_t {
    int in_format;  // PIXEL_FORMAT_Y14 or PIXEL_FORMAT_YUV422
    int out_format; // from Y14 any PIXEL_FORMAT_*; from YUV422 YUV422, RGB or BGR
    int palette;    // Y14 to YUV422, RGB or BGR: nonzero through the palettes below, 0 plain grey
    const uint8_t* rgb_palette; // 256 RGB entries, for RGB and BGR (needed when palette is set)
    const uint8_t* yuv_palette; // 256 YUV entries, for YUV422 (needed when palette is set)
    int mirror_flip;            // 0 none, 1 mirror, 2 flip, 3 mirror then flip; others none
    int rotate;                 // 0 none, 1 left 90, 2 right 90, 3 by 180; others none
} display_sweep_t;

// The display's steps in one call, with exactly their bytes: the res.width x res.height picture
// converted to out_format, then mirrored or flipped, then turned, into dst (res.height wide and
// res.width high after a quarter turn). The conversion is that of the matching call (from Y14:
// a copy, y14_pseudocolor_mapping_yuv422, or y14_to_yuv444 and yuv444_to_yuv422 for plain grey;
// y14_to_yuv444, whatever palette says; y14_pseudocolor_mapping_rgb or y14_to_rgb, and rgb_to_bgr
// for BGR. From YUV422: a copy, or yuv422_to_rgb and rgb_to_bgr). Mirror, flip and the turn
// become one move of whole pixels; where the conversion works on single pixels, the samples are
// moved first, two bytes a pixel, and converted in their new order. Every pixel is read once
// from src and written once to dst, through work: the caller's, 3 x res.width x res.height bytes.
int display_convert_orient(const void* src, image_res_t res, const display_sweep_t* how,
                           void* work, void* dst);

// The five below write a picture's pixels into another picture: a dst that shares any byte
// with src is refused (IR_ERROR_PARAM), as a null buffer, a zero size or an unknown format are.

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
