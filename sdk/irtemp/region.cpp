// Region queries over a temperature frame. They run on every measured frame, so they
// allocate nothing and touch each pixel of the region once.
//
// One walk serves every query (the raw rectangle and line, and the statistics through a table
// that the measurement takes): walk_region hands out a region's pixels as runs along a row, and
// an accumulator keeps the extremes. Ties keep the pixel that comes first in reading order (row
// by row, left to right) whatever order the region is walked in, so a box and a line over the
// same pixels, or a line given either way round, report the same positions.
#include "sdk/irtemp.h"

#include <cstddef>
#include <limits>

#include "irtemp_log.h"

namespace {

bool reads_before(int32_t x, int32_t y, int32_t other_x, int32_t other_y)
{
    return y < other_y || (y == other_y && x < other_x);
}

// Calls run(y, x_first, x_last) for every run of a region's pixels: a spot's one pixel, a box's
// rows top to bottom, a line's pixels one at a time from its first point (Bresenham's walk, one
// pixel per step along the longer axis). in_order tells the accumulator whether the runs come
// in reading order (then a strict comparison already keeps the first of equal values).
template <typename Run>
void walk_region(int32_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Run&& run)
{
    if (kind == IRTEMP_REGION_SPOT) {
        run(y0, x0, x0, true);
        return;
    }
    if (kind == IRTEMP_REGION_BOX) {
        for (int32_t y = y0; y <= y1; ++y) {
            run(y, x0, x1, true);
        }
        return;
    }
    const int32_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const int32_t dy = -(y1 > y0 ? y1 - y0 : y0 - y1);
    const int32_t step_x = x0 < x1 ? 1 : -1;
    const int32_t step_y = y0 < y1 ? 1 : -1;
    int32_t error = dx + dy;
    int32_t x = x0;
    int32_t y = y0;
    for (;;) {
        run(y, x, x, false);
        if (x == x1 && y == y1) {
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
}

// ---- Raw values ------------------------------------------------------------------------------

struct raw_stats_t {
    uint16_t max_temp;
    uint16_t min_temp;
    int32_t max_x, max_y, min_x, min_y;
    uint64_t sum;
    uint64_t count;
};

void raw_add(raw_stats_t* stats, uint16_t value, int32_t x, int32_t y, bool in_order)
{
    if (stats->count == 0) {
        stats->max_temp = stats->min_temp = value;
        stats->max_x = stats->min_x = x;
        stats->max_y = stats->min_y = y;
    } else {
        if (value > stats->max_temp || (!in_order && value == stats->max_temp &&
                                        reads_before(x, y, stats->max_x, stats->max_y))) {
            stats->max_temp = value;
            stats->max_x = x;
            stats->max_y = y;
        }
        if (value < stats->min_temp || (!in_order && value == stats->min_temp &&
                                        reads_before(x, y, stats->min_x, stats->min_y))) {
            stats->min_temp = value;
            stats->min_x = x;
            stats->min_y = y;
        }
    }
    stats->sum += value;
    stats->count += 1;
}

raw_stats_t raw_walk(const uint16_t* frame, image_res_t res, int32_t kind, int32_t x0, int32_t y0,
                     int32_t x1, int32_t y1)
{
    raw_stats_t stats = {};
    walk_region(kind, x0, y0, x1, y1, [&](int32_t y, int32_t first, int32_t last, bool in_order) {
        const uint16_t* row = frame + static_cast<size_t>(y) * res.width;
        for (int32_t x = first; x <= last; ++x) {
            raw_add(&stats, row[x], x, y, in_order);
        }
    });
    return stats;
}

void stats_store(const raw_stats_t* stats, temp_info_t* info)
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

// ---- Values through a table ------------------------------------------------------------------

// NaN compares false both ways, so it never becomes an extreme and is not counted.
inline void table_extremes(irtemp_region_stats_t* s, float value, int32_t x, int32_t y,
                           bool in_order)
{
    if (value < s->min_value ||
        (!in_order && value == s->min_value && reads_before(x, y, s->min_x, s->min_y))) {
        s->min_value = value;
        s->min_x = x;
        s->min_y = y;
    }
    if (value > s->max_value ||
        (!in_order && value == s->max_value && reads_before(x, y, s->max_x, s->max_y))) {
        s->max_value = value;
        s->max_x = x;
        s->max_y = y;
    }
}

// One run of a row, first..last, walked left to right. Two sums, so that the additions of
// neighbouring pixels do not wait on each other (a large box is bound by them).
void table_run(irtemp_region_stats_t* s, const uint16_t* row, const uint8_t* skip_row,
               const float* table, int32_t first, int32_t last, int32_t y, bool in_order)
{
    double even = 0.0;
    double odd = 0.0;
    uint32_t count = 0;
    int32_t x = first;
    if (skip_row == nullptr) {
        for (; x + 1 <= last; x += 2) {
            const float a = table[row[x]];
            const float b = table[row[x + 1]];
            table_extremes(s, a, x, y, in_order);
            table_extremes(s, b, x + 1, y, in_order);
            even += a == a ? a : 0.0f;
            odd += b == b ? b : 0.0f;
            count += (a == a ? 1u : 0u) + (b == b ? 1u : 0u);
        }
    }
    for (; x <= last; ++x) {
        if (skip_row != nullptr && skip_row[x] != 0) {
            continue;
        }
        const float a = table[row[x]];
        table_extremes(s, a, x, y, in_order);
        even += a == a ? a : 0.0f;
        count += a == a ? 1u : 0u;
    }
    s->sum += even + odd;
    s->count += count;
}

bool inside(image_res_t res, int32_t x, int32_t y)
{
    return x >= 0 && y >= 0 && x < res.width && y < res.height;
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
    const raw_stats_t stats =
        raw_walk(frame, res, IRTEMP_REGION_BOX, rect.start_x, rect.start_y,
                 rect.start_x + rect.width - 1, rect.start_y + rect.height - 1);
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
    const raw_stats_t stats = raw_walk(frame, res, IRTEMP_REGION_LINE, line.start_x, line.start_y,
                                       line.end_x, line.end_y);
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

int irtemp_region_stats(const uint16_t* frame, image_res_t res, const irtemp_region_t* region,
                        const float* table, const uint8_t* skip, irtemp_region_stats_t* stats)
{
    if (frame == nullptr || region == nullptr || table == nullptr || stats == nullptr) {
        IRTEMP_LOG(SDK_LOG_DEBUG, "irtemp_region_stats: null pointer");
        return IR_ERROR_PARAM;
    }
    const irtemp_region_t r = *region;
    if (r.kind < IRTEMP_REGION_SPOT || r.kind > IRTEMP_REGION_LINE || !inside(res, r.x0, r.y0) ||
        (r.kind != IRTEMP_REGION_SPOT && !inside(res, r.x1, r.y1)) ||
        (r.kind == IRTEMP_REGION_BOX && (r.x0 > r.x1 || r.y0 > r.y1))) {
        IRTEMP_LOG(SDK_LOG_DEBUG, "irtemp_region_stats: region %d %d,%d-%d,%d not inside %ux%u",
                   r.kind, r.x0, r.y0, r.x1, r.y1, res.width, res.height);
        return IR_ERROR_RANGE;
    }
    irtemp_region_stats_t s = {};
    s.min_value = std::numeric_limits<float>::infinity();
    s.max_value = -std::numeric_limits<float>::infinity();
    s.min_x = s.min_y = s.max_x = s.max_y = -1;
    walk_region(r.kind, r.x0, r.y0, r.x1, r.y1,
                [&](int32_t y, int32_t first, int32_t last, bool in_order) {
                    const size_t offset = static_cast<size_t>(y) * res.width;
                    table_run(&s, frame + offset, skip == nullptr ? nullptr : skip + offset, table,
                              first, last, y, in_order);
                });
    *stats = s;
    return IR_OK;
}
