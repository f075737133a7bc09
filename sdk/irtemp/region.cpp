// Region queries over a temperature frame. They run on every measured frame, so they
// allocate nothing and touch each pixel of the region once.
#include "sdk/irtemp.h"

#include <cstddef>

#include "irtemp_log.h"

namespace {

// Running maximum, minimum and sum of a region; ties keep the pixel that comes first in
// reading order (row by row, left to right), whatever order the region is walked in.
struct region_stats_t {
    uint16_t max_temp;
    uint16_t min_temp;
    int32_t max_x, max_y, min_x, min_y;
    uint64_t sum;
    uint64_t count;
};

bool reads_before(int32_t x, int32_t y, int32_t other_x, int32_t other_y)
{
    return y < other_y || (y == other_y && x < other_x);
}

void stats_add(region_stats_t* stats, uint16_t value, int32_t x, int32_t y)
{
    if (stats->count == 0) {
        stats->max_temp = stats->min_temp = value;
        stats->max_x = stats->min_x = x;
        stats->max_y = stats->min_y = y;
    } else {
        if (value > stats->max_temp ||
            (value == stats->max_temp && reads_before(x, y, stats->max_x, stats->max_y))) {
            stats->max_temp = value;
            stats->max_x = x;
            stats->max_y = y;
        }
        if (value < stats->min_temp ||
            (value == stats->min_temp && reads_before(x, y, stats->min_x, stats->min_y))) {
            stats->min_temp = value;
            stats->min_x = x;
            stats->min_y = y;
        }
    }
    stats->sum += value;
    stats->count += 1;
}

void stats_store(const region_stats_t* stats, temp_info_t* info)
{
    temp_info_t out = {};
    out.max_temp = stats->max_temp;
    out.min_temp = stats->min_temp;
    // rounded mean, halves up: the mean of 16-bit values always fits 16 bits
    out.avr_temp = static_cast<uint16_t>((stats->sum + stats->count / 2) / stats->count);
    out.max_x = static_cast<uint16_t>(stats->max_x);
    out.max_y = static_cast<uint16_t>(stats->max_y);
    out.min_x = static_cast<uint16_t>(stats->min_x);
    out.min_y = static_cast<uint16_t>(stats->min_y);
    *info = out;
}

bool inside(image_res_t res, int32_t x, int32_t y)
{
    return x >= 0 && y >= 0 && x < res.width && y < res.height;
}

int32_t abs_diff(int32_t a, int32_t b)
{
    return a > b ? a - b : b - a;
}

} // namespace

int get_rect_temp(const uint16_t* frame, image_res_t res, temp_rect_t rect, temp_info_t* info)
{
    if (frame == nullptr || info == nullptr || res.width == 0 || res.height == 0) {
        IRTEMP_LOG(SDK_LOG_DEBUG, "get_rect_temp: null pointer or empty frame");
        return IR_ERROR_PARAM;
    }
    // 64-bit sums: start + extent of two int32 values cannot overflow there
    if (rect.width <= 0 || rect.height <= 0 || rect.start_x < 0 || rect.start_y < 0 ||
        int64_t{rect.start_x} + rect.width > res.width ||
        int64_t{rect.start_y} + rect.height > res.height) {
        IRTEMP_LOG(SDK_LOG_DEBUG, "get_rect_temp: rectangle %d,%d %dx%d not inside %ux%u",
                   rect.start_x, rect.start_y, rect.width, rect.height, res.width, res.height);
        return IR_ERROR_RANGE;
    }
    // walked in reading order, so a strict comparison keeps the first of equal values
    region_stats_t stats = {};
    stats.max_temp = stats.min_temp =
        frame[static_cast<size_t>(rect.start_y) * res.width + rect.start_x];
    stats.max_x = stats.min_x = rect.start_x;
    stats.max_y = stats.min_y = rect.start_y;
    stats.count = static_cast<uint64_t>(rect.width) * static_cast<uint64_t>(rect.height);
    for (int32_t y = rect.start_y; y < rect.start_y + rect.height; ++y) {
        const uint16_t* row = frame + static_cast<size_t>(y) * res.width;
        uint32_t row_sum = 0; // at most 65535 * 65535 values of a row: fits 32 bits
        for (int32_t x = rect.start_x; x < rect.start_x + rect.width; ++x) {
            const uint16_t value = row[x];
            row_sum += value;
            if (value > stats.max_temp) {
                stats.max_temp = value;
                stats.max_x = x;
                stats.max_y = y;
            }
            if (value < stats.min_temp) {
                stats.min_temp = value;
                stats.min_x = x;
                stats.min_y = y;
            }
        }
        stats.sum += row_sum;
    }
    stats_store(&stats, info);
    return IR_OK;
}

int get_line_temp(const uint16_t* frame, image_res_t res, temp_line_t line, temp_info_t* info)
{
    if (frame == nullptr || info == nullptr || res.width == 0 || res.height == 0) {
        IRTEMP_LOG(SDK_LOG_DEBUG, "get_line_temp: null pointer or empty frame");
        return IR_ERROR_PARAM;
    }
    // both end points inside means every pixel between them is: the walk stays in their box
    if (!inside(res, line.start_x, line.start_y) || !inside(res, line.end_x, line.end_y)) {
        IRTEMP_LOG(SDK_LOG_DEBUG, "get_line_temp: line %d,%d-%d,%d not inside %ux%u", line.start_x,
                   line.start_y, line.end_x, line.end_y, res.width, res.height);
        return IR_ERROR_RANGE;
    }
    // Bresenham's walk: one pixel per step along the longer axis, so each pixel comes once
    const int32_t dx = abs_diff(line.end_x, line.start_x);
    const int32_t dy = -abs_diff(line.end_y, line.start_y);
    const int32_t step_x = line.start_x < line.end_x ? 1 : -1;
    const int32_t step_y = line.start_y < line.end_y ? 1 : -1;
    int32_t error = dx + dy;
    int32_t x = line.start_x;
    int32_t y = line.start_y;
    region_stats_t stats = {};
    for (;;) {
        stats_add(&stats, frame[static_cast<size_t>(y) * res.width + x], x, y);
        if (x == line.end_x && y == line.end_y) {
            break;
        }
        const int32_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x += step_x;
        }
        if (twice <= dx) {
            error += dx;
            y += step_y;
        }
    }
    stats_store(&stats, info);
    return IR_OK;
}

int get_point_temp(const uint16_t* frame, image_res_t res, temp_point_t point, uint16_t* temp)
{
    if (frame == nullptr || temp == nullptr) {
        IRTEMP_LOG(SDK_LOG_DEBUG, "get_point_temp: null pointer");
        return IR_ERROR_PARAM;
    }
    if (!inside(res, point.x, point.y)) {
        IRTEMP_LOG(SDK_LOG_DEBUG, "get_point_temp: point %d,%d not inside %ux%u", point.x, point.y,
                   res.width, res.height);
        return IR_ERROR_RANGE;
    }
    *temp = frame[static_cast<size_t>(point.y) * res.width + point.x];
    return IR_OK;
}
