/*
 * Turns raw temperature frames into object temperatures by table lookup, so that the radiometric
 * model runs when settings change and not for each pixel. measurement_compile checks the settings
 * and regions and builds the tables, reusing those of the previous compile where it can.
 * region_alarms_follow then carries the alarms over to the new region list, and has to run before
 * measurement_regions so that both use the same indexes. For each frame, measurement_regions
 * gathers statistics through each region's table and steps its alarm, while
 * measurement_frame_celsius converts the whole picture through the camera's table.
 */
#include "temperature/measurement.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "sdk/irtemp.h"

namespace {

const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// equal values, NaN equal to NaN: "this setting did not change"
bool same_value(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool same_planck(const quillet_measurement_t& a, const quillet_measurement_t& b)
{
    for (int i = 0; i < 5; ++i) {
        if (!same_value(a.planck[i], b.planck[i])) {
            return false;
        }
    }
    return true;
}

// Covers everything an object table depends on apart from a region's own emissivity. A new setting
// that affects the tables must be added here and in model_settings, or stale tables would be kept.
bool same_settings(const quillet_measurement_t& a, const quillet_measurement_t& b)
{
    return same_value(a.emissivity, b.emissivity) && same_value(a.reflected_c, b.reflected_c) &&
           same_value(a.air_c, b.air_c) && same_value(a.humidity, b.humidity) &&
           same_value(a.distance_m, b.distance_m) &&
           same_value(a.window_transmission, b.window_transmission) &&
           same_value(a.window_c, b.window_c) && same_planck(a, b);
}

irtemp_settings_t model_settings(const quillet_measurement_t& m)
{
    irtemp_settings_t s = {};
    s.emissivity = m.emissivity;
    s.reflected_c = m.reflected_c;
    s.air_c = m.air_c;
    s.humidity = m.humidity;
    s.distance_m = m.distance_m;
    s.window_transmission = m.window_transmission;
    s.window_c = m.window_c;
    for (int i = 0; i < 5; ++i) {
        s.planck[i] = m.planck[i];
    }
    return s;
}

// Reads c.settings and c.signals, so both must be filled before the first call.
measurement_table_t build_table(const compiled_measurement_t& c, double emissivity)
{
    measurement_table_t table;
    table.emissivity = emissivity;
    table.celsius.resize(IRTEMP_TABLE_ENTRIES);
    const irtemp_settings_t s = model_settings(c.settings);
    irtemp_object_table(&s, emissivity, c.signals.data(), table.celsius.data());
    return table;
}

// Running statistics of one region over object temperatures; ties keep the first pixel met.
// NaN compares false both ways, so it never becomes the minimum or maximum and is not counted.
struct stats_t {
    // The infinities let the first finite value become both minimum and maximum; the positions
    // stay at -1 until a pixel is taken.
    float min_c = std::numeric_limits<float>::infinity();
    float max_c = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    int32_t min_x = -1, min_y = -1, max_x = -1, max_y = -1;
    uint32_t count = 0;
};

inline void stats_add(stats_t* s, float value, int32_t x, int32_t y)
{
    if (value < s->min_c) {
        s->min_c = value;
        s->min_x = x;
        s->min_y = y;
    }
    // Not an else branch: the first pixel has to set both extremes, or a spot would end with a
    // maximum of minus infinity.
    if (value > s->max_c) {
        s->max_c = value;
        s->max_x = x;
        s->max_y = y;
    }
    if (value == value) {
        s->sum += value;
        ++s->count;
    }
}

// One row of a box, x0..x1. The same as stats_add pixel by pixel, with two sums so that the
// additions of neighbouring pixels do not wait on each other (a large box is bound by them).
void box_row(stats_t* s, const uint16_t* row, const float* table, int32_t x0, int32_t x1, int32_t y)
{
    double even = 0.0;
    double odd = 0.0;
    uint32_t count = 0;
    const auto extremes = [&](float value, int32_t x) {
        if (value < s->min_c) {
            s->min_c = value;
            s->min_x = x;
            s->min_y = y;
        }
        if (value > s->max_c) {
            s->max_c = value;
            s->max_x = x;
            s->max_y = y;
        }
    };
    int32_t x = x0;
    // Takes pixels in pairs and leaves an odd last one to the code below: for x0 = 3 and x1 = 7
    // the pairs are 3-4 and 5-6, and 7 is left over.
    for (; x + 1 <= x1; x += 2) {
        const float a = table[row[x]];
        const float b = table[row[x + 1]];
        extremes(a, x);
        extremes(b, x + 1);
        // A NaN adds zero here and nothing to count, so it does not pull the mean down.
        even += a == a ? a : 0.0f;
        odd += b == b ? b : 0.0f;
        count += (a == a ? 1u : 0u) + (b == b ? 1u : 0u);
    }
    if (x <= x1) {
        const float a = table[row[x]];
        extremes(a, x);
        even += a == a ? a : 0.0f;
        count += a == a ? 1u : 0u;
    }
    s->sum += even + odd;
    s->count += count;
}

// Walks a region's pixels: the spot, the box row by row, the line from its first point to its
// second (Bresenham, every octant, both ends).
stats_t region_stats(const quillet_region_t& r, const uint16_t* frame, const float* table)
{
    stats_t s;
    const auto add = [&](int32_t x, int32_t y) {
        // Coordinates are not tested here; they rely on regions_check, which measurement_compile
        // runs before it stores a region.
        stats_add(&s, table[frame[y * MEASUREMENT_WIDTH + x]], x, y);
    };
    if (r.kind == QUILLET_REGION_SPOT) {
        add(r.x0, r.y0);
    } else if (r.kind == QUILLET_REGION_BOX) {
        for (int32_t y = r.y0; y <= r.y1; ++y) {
            box_row(&s, frame + y * MEASUREMENT_WIDTH, table, r.x0, r.x1, y);
        }
    } else {
        // dy is kept negative so that one error term serves both axes. From (0,0) to (3,1), dx =
        // 3, dy = -1 and error starts at 2; the pixels visited are (0,0), (1,0), (2,1) and (3,1).
        const int32_t dx = std::abs(r.x1 - r.x0);
        const int32_t dy = -std::abs(r.y1 - r.y0);
        const int32_t sx = r.x0 < r.x1 ? 1 : -1;
        const int32_t sy = r.y0 < r.y1 ? 1 : -1;
        int32_t error = dx + dy;
        int32_t x = r.x0;
        int32_t y = r.y0;
        for (;;) {
            add(x, y);
            // Tested after the pixel is added, so the end point is measured and a line with equal
            // ends counts as one pixel.
            if (x == r.x1 && y == r.y1) {
                break;
            }
            // Both tests use the error from before the step; when both hold, the step is diagonal.
            const int32_t twice = 2 * error;
            if (twice >= dy) {
                error += dy;
                x += sx;
            }
            if (twice <= dx) {
                error += dx;
                y += sy;
            }
        }
    }
    return s;
}

int32_t step_alarm(const quillet_region_t& r, const stats_t& s, int32_t alarm)
{
    if (alarm == QUILLET_ALARM_ABOVE && !(s.max_c > r.above_c - r.hysteresis_k)) {
        alarm = QUILLET_ALARM_NONE; // also when the threshold was taken away (NaN)
    }
    if (alarm == QUILLET_ALARM_BELOW && !(s.min_c < r.below_c + r.hysteresis_k)) {
        alarm = QUILLET_ALARM_NONE;
    }
    // This also replaces a standing below alarm, whereas below is raised only from no alarm. A NaN
    // threshold fails the comparison and raises nothing.
    if (alarm != QUILLET_ALARM_ABOVE && s.max_c > r.above_c) {
        alarm = QUILLET_ALARM_ABOVE;
    } else if (alarm == QUILLET_ALARM_NONE && s.min_c < r.below_c) {
        alarm = QUILLET_ALARM_BELOW;
    }
    return alarm;
}

} // namespace

int measurement_compile(compiled_measurement_t* c, const quillet_measurement_t* m,
                        const quillet_region_t* regions, int count, char* reason,
                        size_t reason_size)
{
    if (c == nullptr) {
        if (reason != nullptr && reason_size > 0) {
            std::snprintf(reason, reason_size, "no compiled measurement");
        }
        return -1;
    }
    if (measurement_check(m, reason, reason_size) != 0 ||
        regions_check(regions, count, reason, reason_size) != 0) {
        return -1;
    }
    // Everything is assembled in a separate record while the old one is still read for reusable
    // tables, and *c is replaced only at the end.
    compiled_measurement_t next = {};
    next.built = true;
    next.settings = *m;
    next.region_count = count;
    if (count > 0) {
        std::memcpy(next.regions, regions, sizeof(quillet_region_t) * count);
    }
    // The signals depend on the planck values alone, so changing the emissivity from 0.95 to 0.90
    // rebuilds the tables but keeps the signals.
    const bool keep_signals = c->built && same_planck(c->settings, *m);
    const bool keep_tables = c->built && same_settings(c->settings, *m);
    if (keep_signals) {
        next.signals = c->signals;
    } else {
        next.signals.resize(IRTEMP_TABLE_ENTRIES);
        irtemp_apparent_signals(m->planck, next.signals.data());
    }
    if (keep_tables) {
        next.camera = c->camera;
    } else {
        // NaN stands for "no emissivity of its own", as it does in a region; the next line records
        // the actual value.
        next.camera = build_table(next, not_a_number);
        next.camera.emissivity = m->emissivity;
        ++next.rebuilt_tables;
    }
    for (int i = 0; i < count; ++i) {
        const double e = regions[i].emissivity;
        next.table_of[i] = -1;
        // Regions that share the camera's emissivity keep -1. With a camera at 0.95 and regions at
        // 0.95, 0.80, NaN and 0.80, table_of becomes -1, 0, -1, 0 and own holds one table.
        if (std::isnan(e) || e == m->emissivity) {
            continue;
        }
        for (size_t t = 0; t < next.own.size() && next.table_of[i] < 0; ++t) {
            if (next.own[t].emissivity == e) {
                next.table_of[i] = static_cast<int>(t);
            }
        }
        if (next.table_of[i] >= 0) {
            continue;
        }
        next.table_of[i] = static_cast<int>(next.own.size());
        const measurement_table_t* kept = nullptr;
        // Old tables are matched by emissivity, not by index, because the order in own follows the
        // region list and may have changed.
        for (size_t t = 0; keep_tables && t < c->own.size() && kept == nullptr; ++t) {
            if (c->own[t].emissivity == e) {
                kept = &c->own[t];
            }
        }
        if (kept != nullptr) {
            next.own.push_back(*kept);
        } else {
            next.own.push_back(build_table(next, e));
            ++next.rebuilt_tables;
        }
    }
    *c = std::move(next);
    return 0;
}

// The pointer leads into *c, so it must not be used after the next successful compile replaces the
// tables.
const float* measurement_table(const compiled_measurement_t* c, int region)
{
    if (region >= 0 && region < c->region_count && c->table_of[region] >= 0) {
        return c->own[static_cast<size_t>(c->table_of[region])].celsius.data();
    }
    return c->camera.celsius.data();
}

void measurement_frame_celsius(const compiled_measurement_t* c, const uint16_t* frame,
                               float* celsius)
{
    const float* table = c->camera.celsius.data();
    // four lookups a step, loads before stores: the compiler cannot tell that celsius overlaps
    // neither frame nor table, and would otherwise keep each load behind the store before it
    for (size_t i = 0; i < size_t{MEASUREMENT_WIDTH} * MEASUREMENT_HEIGHT; i += 4) {
        // Steps of four end exactly at the last pixel only if the frame's pixel count is a
        // multiple of four.
        const uint16_t r0 = frame[i];
        const uint16_t r1 = frame[i + 1];
        const uint16_t r2 = frame[i + 2];
        const uint16_t r3 = frame[i + 3];
        const float v0 = table[r0];
        const float v1 = table[r1];
        const float v2 = table[r2];
        const float v3 = table[r3];
        celsius[i] = v0;
        celsius[i + 1] = v1;
        celsius[i + 2] = v2;
        celsius[i + 3] = v3;
    }
}

void region_alarms_follow(region_alarms_t* alarms, const compiled_measurement_t* c)
{
    // Built aside because the old names are still being searched. Old regions A (above) and B
    // (none) followed by B, C, A give none, none, above. The search reads alarms->count, so a new
    // record must start with a count of zero.
    region_alarms_t next = {};
    next.count = c->region_count;
    for (int i = 0; i < c->region_count; ++i) {
        std::memcpy(next.name[i], c->regions[i].name, QUILLET_REGION_NAME_BYTES);
        next.alarm[i] = QUILLET_ALARM_NONE;
        for (int j = 0; j < alarms->count; ++j) {
            if (std::strncmp(alarms->name[j], c->regions[i].name, QUILLET_REGION_NAME_BYTES) == 0) {
                next.alarm[i] = alarms->alarm[j];
            }
        }
    }
    *alarms = next;
}

void measurement_regions(const compiled_measurement_t* c, const uint16_t* frame,
                         region_alarms_t* alarms, quillet_region_result_t* results)
{
    for (int i = 0; i < c->region_count; ++i) {
        const quillet_region_t& r = c->regions[i];
        const stats_t s = region_stats(r, frame, measurement_table(c, i));
        quillet_region_result_t* out = &results[i];
        std::memset(out, 0, sizeof *out);
        out->size = sizeof *out;
        std::memcpy(out->name, r.name, QUILLET_REGION_NAME_BYTES);
        // The alarm is not stepped here: the untouched infinities would fail both hold conditions
        // and clear a standing alarm.
        if (s.count == 0) {
            out->min_c = out->max_c = out->mean_c = not_a_number;
            out->min_x = out->min_y = out->max_x = out->max_y = -1;
        } else {
            out->min_c = s.min_c;
            out->max_c = s.max_c;
            out->mean_c = s.sum / s.count;
            out->min_x = s.min_x;
            out->min_y = s.min_y;
            out->max_x = s.max_x;
            out->max_y = s.max_y;
            // A region beyond the alarm record's count is still measured, but reports no alarm.
            if (i < alarms->count) {
                alarms->alarm[i] = step_alarm(r, s, alarms->alarm[i]);
            }
        }
        out->alarm = i < alarms->count ? alarms->alarm[i] : QUILLET_ALARM_NONE;
    }
}
