/*
 * Runs fixed queries for a rectangle, a line and a point over a raw temperature frame and prints
 * the answers in Celsius. Each query leaves raw values in a local or caller's record, which are
 * converted only when printed; a nonzero result from the library ends the measurement without
 * output.
 */
#include "temperature/region_queries.h"

#include "platform/output.h"

// Raw 4784 is 299 K, which gives 25.85; raw 0 gives -273.15.
float raw_temp_to_celsius(uint16_t raw)
{
    // the subtraction is done in double; only the result is rounded to float
    return static_cast<float>(raw / 16.0 - 273.15);
}

int query_rect_temp(const uint16_t* frame, image_res_t temp_res, temp_info_t* info)
{
    const temp_rect_t rect = {50, 50, 20, 20};
    return get_rect_temp(frame, temp_res, rect, info);
}

void print_rect_temp(const temp_info_t* info)
{
    // Capture tests match this line's wording and six decimals exactly. The braces widen float to
    // double without allowing a narrowing conversion.
    out_printf("rectangle temp: max=%f, min=%f, avr=%f\n",
               double{raw_temp_to_celsius(info->max_temp)},
               double{raw_temp_to_celsius(info->min_temp)},
               double{raw_temp_to_celsius(info->avr_temp)});
}

void measure_rect_temp(const uint16_t* frame, image_res_t temp_res)
{
    temp_info_t temp_info = {};
    if (query_rect_temp(frame, temp_res, &temp_info) != 0) {
        return;
    }
    print_rect_temp(&temp_info);
}

void measure_line_temp(const uint16_t* frame, image_res_t temp_res)
{
    const temp_line_t line = {20, 50, 128, 30};
    temp_info_t temp_info = {};
    if (get_line_temp(frame, temp_res, line, &temp_info) != 0) {
        return;
    }
    out_printf("current line temp: max=%f, min=%f, avr=%f\n",
               double{raw_temp_to_celsius(temp_info.max_temp)},
               double{raw_temp_to_celsius(temp_info.min_temp)},
               double{raw_temp_to_celsius(temp_info.avr_temp)});
}

void measure_point_temp(const uint16_t* frame, image_res_t temp_res)
{
    const temp_point_t point = {128, 96};
    uint16_t temp = 0;
    if (get_point_temp(frame, temp_res, point, &temp) != 0) {
        return;
    }
    out_printf("point(%d,%d)temp:%f\n", point.x, point.y, double{raw_temp_to_celsius(temp)});
}
