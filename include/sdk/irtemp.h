// libirtemp: temperature queries over raw temperature frames, and the calibration model.
//
// A temperature frame is width x height unsigned 16-bit raw values, row after row, in units
// of 1/16 kelvin. Every function returns IR_OK (0) on success and a negative IR_ERROR_* code
// otherwise; on failure the result record is left as it was.
#ifndef QUILLET_SDK_IRTEMP_H
#define QUILLET_SDK_IRTEMP_H

#include <stdint.h>

#include "sdk/irtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// NUL-terminated version text.
const char* irtemp_version(void);

// Log level: 0 silent, 1 errors and warnings, 2 also debugging lines; on standard error.
void irtemp_log_register(int level);

// ---- Region queries -------------------------------------------------------------------

// A rectangle: its top-left pixel and its extent, in pixels.
typedef struct temp_rect_t {
    int32_t start_x;
    int32_t start_y;
    int32_t width;
    int32_t height;
} temp_rect_t;

// A line between two end points, both included; every pixel on it is counted once.
typedef struct temp_line_t {
    int32_t start_x;
    int32_t start_y;
    int32_t end_x;
    int32_t end_y;
} temp_line_t;

// A pixel: column then row.
typedef struct temp_point_t {
    int32_t x;
    int32_t y;
} temp_point_t;

// Result of a rectangle or line query, 24 bytes. The average is the rounded mean of the
// raw values; the positions are those of the first maximum and minimum in reading order.
typedef struct temp_info_t {
    uint16_t max_temp;
    uint16_t min_temp;
    uint16_t avr_temp;
    uint16_t max_x;
    uint16_t max_y;
    uint16_t min_x;
    uint16_t min_y;
    uint16_t reserved[5];
} temp_info_t;

// Maximum, minimum and average of a rectangle. A region that is empty or not wholly inside
// the frame, or a null pointer, is refused.
int get_rect_temp(const uint16_t* frame, image_res_t res, temp_rect_t rect, temp_info_t* info);

// Maximum, minimum and average along a line; refused as for get_rect_temp.
int get_line_temp(const uint16_t* frame, image_res_t res, temp_line_t line, temp_info_t* info);

// The raw value of one pixel; refused when the point is outside the frame.
int get_point_temp(const uint16_t* frame, image_res_t res, temp_point_t point, uint16_t* temp);

#ifdef __cplusplus
}
#endif

#endif
