// libirparse: cutting a raw camera frame into its halves, pixel-format conversion.
//
// Every function reads a caller-owned source and fills a separate caller-owned destination;
// source and destination never overlap and nothing is allocated. A null source or
// destination, or a pixel count that is zero or negative, writes nothing and returns
// IR_ERROR_PARAM. Functions keep no state between calls and may run on several threads at once.
//
// Colour model: RGB and YUV are related by BT.601 with limited range (Y 16..235,
// U and V 16..240 centred on 128), as UVC cameras send it. YUV422 is YUYV byte order: each
// pair of pixels is Y0 U Y1 V, U and V shared by the pair (an odd last pixel gets its own
// pair with Y1 = Y0).
//
// Y14 samples become grey levels by a linear stretch between the frame's lowest and
// highest sample: the coldest pixel gets 0, the hottest 255; a frame of one value is 0.
#ifndef QUILLET_SDK_IRPARSE_H
#define QUILLET_SDK_IRPARSE_H

#include <stdint.h>

#include "sdk/irtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// NUL-terminated version text.
const char* irparse_version(void);

// Log level: 0 silent, 1 errors and warnings, 2 also debugging lines; on standard error.
void irparse_log_register(int level);

// Copies the picture half (the first image_byte_size bytes of frame_buf) into image_frame
// and the temperature half (the temp_byte_size bytes after it) into temp_frame. A zero size
// copies nothing for that half; a null buffer for a non-empty half writes nothing at all.
int raw_data_cut(const uint8_t* frame_buf, uint32_t image_byte_size, uint32_t temp_byte_size,
                 uint8_t* image_frame, uint8_t* temp_frame);

// Y14 to grey RGB (R = G = B = the stretched grey level).
int y14_to_rgb(const uint16_t* src, int pixel_num, uint8_t* dst);

// Y14 to grey YUV444 (Y from the stretched grey level, U = V = 128).
int y14_to_yuv444(const uint16_t* src, int pixel_num, uint8_t* dst);

// YUV444 to YUV422 (YUYV): U and V of a pixel pair are the rounded mean of the pair's.
int yuv444_to_yuv422(const uint8_t* src, int pixel_num, uint8_t* dst);

// YUV422 (YUYV) to RGB, BT.601 limited range, results clamped to 0..255.
int yuv422_to_rgb(const uint8_t* src, int pixel_num, uint8_t* dst);

// Swaps the first and third byte of every 3-byte pixel (RGB to BGR, or back).
int rgb_to_bgr(const uint8_t* src, int pixel_num, uint8_t* dst);

#ifdef __cplusplus
}
#endif

#endif
