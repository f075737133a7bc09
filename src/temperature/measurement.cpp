/*
 * Turns raw 16-bit temperature frames into object temperatures through precomputed lookup tables,
 * and steps an alarm state for each region of a frame. measurement_compile builds the tables, the
 * mask bytes and the reference indices, carrying over what the old compiled form already holds.
 * region_alarms_follow must then line the alarm record up with the new regions, because
 * measurement_regions pairs track i with region i. On a frame, measurement_regions first gathers
 * the statistics of the regions, then subtracts references, feeds the rise series, picks a target
 * state and applies the dwell. The rise series keeps running integer sums in a ring of time
 * buckets, so a slope needs no walk over old frames.
 */
#include "temperature/measurement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "sdk/irtemp.h"

namespace {

// Stands for "no value" in results and for "not set" in settings, so tests for it go through
// isnan; == is false even between two NaNs.
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// equal values, NaN equal to NaN: "this setting did not change"
bool same_value(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// The planck values are the sole input of the apparent signals, so measurement_compile can keep
// the signals when these five match, whatever else changed.
bool same_planck(const quillet_measurement_t& a, const quillet_measurement_t& b)
{
    for (int i = 0; i < 5; ++i) {
        if (!same_value(a.planck[i], b.planck[i])) {
            return false;
        }
    }
    return true;
}

// Decides whether old tables may be kept, so it has to compare each field that model_settings
// copies. A field added there but not here would leave stale tables in use.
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

// Reads c.signals, which must be filled before the call. The emissivity comes as its own argument
// because one set of settings serves several tables, one for each distinct emissivity.
measurement_table_t build_table(const compiled_measurement_t& c, double emissivity)
{
    measurement_table_t table;
    table.emissivity = emissivity;
    // Raw pixel values index this table without a bounds check, so it needs an entry for any value
    // a frame can hold.
    table.celsius.resize(IRTEMP_TABLE_ENTRIES);
    const irtemp_settings_t s = model_settings(c.settings);
    irtemp_object_table(&s, emissivity, c.signals.data(), table.celsius.data());
    return table;
}

// A region's pixels through its table, by the one walk of every region query; masked pixels
// left out.
irtemp_region_stats_t region_stats(const compiled_measurement_t& c, int i, const uint16_t* frame)
{
    const quillet_region_t& r = c.regions[i];
    const irtemp_region_t walk = {r.kind, r.x0, r.y0, r.x1, r.y1};
    const image_res_t res = {MEASUREMENT_WIDTH, MEASUREMENT_HEIGHT};
    irtemp_region_stats_t s = {};
    // A failed walk ends as a count of 0, which measurement_regions reads as a region without
    // pixels: NaN results and an unchanged state.
    if (irtemp_region_stats(frame, res, &walk, measurement_table(&c, i),
                            c.masked.empty() ? nullptr : c.masked.data(), &s) != IR_OK) {
        s.count = 0; // the checks let no such region through
    }
    return s;
}

// ---- Rate of rise ----------------------------------------------------------------------------

constexpr size_t rise_buckets = 1024;
// Values are rounded to whole steps before they are summed: 36.61234 is held as 366123.
constexpr double rise_value_scale = 10000.0; // 1/10000 K

// Adds sums with sign 1 and takes them away with -1. Since they are integers, taking a bucket away
// restores exactly what was there before it. The bucket's last_us and index are left to the
// caller.
void bucket_add(rise_bucket_t* b, int64_t n, measurement_wide_t t, measurement_wide_t v,
                measurement_wide_t tt, measurement_wide_t tv, int sign)
{
    b->n += sign * n;
    b->t += sign * t;
    b->v += sign * v;
    b->tt += sign * tt;
    b->tv += sign * tv;
}

// Every time of the series shifted back by shift_us (a whole number of buckets): the sums stay
// small whatever the time since the series began.
void rise_shift(rise_series_t* s, int64_t shift_us)
{
    const measurement_wide_t d = shift_us;
    // Rewrites the sums as if each time had been t - d, without the single times. tt needs the old
    // t, so t is updated last. Times 5 and 7 with d = 4: n = 2, t = 12, tt = 74 become tt = 74 -
    // 96 + 32 = 10, which is 1 + 9, and t = 4.
    const auto shift = [d](rise_bucket_t* b) {
        b->tt = b->tt - 2 * d * b->t + b->n * d * d;
        b->tv = b->tv - d * b->v;
        b->t = b->t - b->n * d;
    };
    for (size_t k = 0; k < s->size; ++k) {
        rise_bucket_t* b = &s->buckets[(s->head + k) % s->buckets.size()];
        shift(b);
        b->last_us -= shift_us;
        // Exact only because the shift is a whole number of bucket widths; otherwise index and
        // last_us would disagree.
        b->index -= shift_us / s->width_us;
    }
    shift(&s->total);
    // first_us may become negative. It moves together with the times, so the age of the series, t
    // - first_us, stays the same.
    s->first_us -= shift_us;
    // The origin moves forward by the same amount, so times computed from it for later frames fit
    // the shifted sums.
    s->origin_ns += shift_us * 1000;
}

// Drops whatever the series held and sizes the ring for the window. The origin is set by the first
// frame that rise_add sees.
void rise_start(rise_series_t* s, double window_s)
{
    *s = rise_series_t{};
    s->window_us = std::llround(window_s * 1e6);
    // The division rounds down, so the ring is sized from the real width, not from 1024. A 60 s
    // window gives a width of 58593 us and 1024 + 3 = 1027 buckets. The lower limit of 1 avoids a
    // division by zero for windows shorter than 1024 us.
    s->width_us = std::max<int64_t>(1, s->window_us / static_cast<int64_t>(rise_buckets));
    // a frame per bucket, plus the bucket that is leaving and the one being filled
    s->buckets.resize(static_cast<size_t>(s->window_us / s->width_us) + 3);
}

// Adds a frame's value and gives the slope over the window in K a minute, or NaN while the
// window is not yet full.
double rise_add(rise_series_t* s, int64_t time_ns, double value)
{
    if (!s->started) {
        s->started = true;
        s->origin_ns = time_ns;
    }
    int64_t t = (time_ns - s->origin_ns) / 1000;
    if (s->size > 0) {
        // steady clocks do not go back; a frame that seems to is taken as at the last one
        t = std::max(t, s->buckets[(s->head + s->size - 1) % s->buckets.size()].last_us);
    }
    // Keeps the times, and with them the squared sums, from growing without end. With a 10 s
    // window and steady frames this happens just after 80 s, when the oldest bucket is at about 70
    // s, and brings t back to about 10 s.
    if (t > 8 * s->window_us && s->size > 0) {
        const rise_bucket_t& oldest = s->buckets[s->head];
        // Computed before the call because rise_shift changes the index that oldest refers to.
        // Afterwards the oldest bucket has index 0.
        const int64_t shift = oldest.index * s->width_us;
        rise_shift(s, shift);
        // t was taken from the old origin, so it needs the same shift by hand.
        t -= shift;
    }
    const measurement_wide_t tw = t;
    const measurement_wide_t vw = std::llround(value * rise_value_scale);
    // t never runs backwards here, so a frame either joins the newest bucket or opens a later one.
    // Gaps between frames leave no empty buckets in the ring.
    const int64_t index = t / s->width_us;
    rise_bucket_t* newest =
        s->size > 0 ? &s->buckets[(s->head + s->size - 1) % s->buckets.size()] : nullptr;
    if (newest == nullptr || newest->index != index) {
        if (s->size == s->buckets.size()) { // cannot happen while buckets leave in time
            bucket_add(&s->total, s->buckets[s->head].n, s->buckets[s->head].t,
                       s->buckets[s->head].v, s->buckets[s->head].tt, s->buckets[s->head].tv, -1);
            s->head = (s->head + 1) % s->buckets.size();
            --s->size;
        }
        // The slot after the newest may hold sums from an earlier lap of the ring, so it is
        // cleared before use.
        newest = &s->buckets[(s->head + s->size) % s->buckets.size()];
        *newest = rise_bucket_t{};
        newest->index = index;
        ++s->size;
    }
    newest->last_us = t;
    // The bucket and the total get the same amounts. The total must stay the sum of the buckets in
    // the ring, or the subtraction when a bucket leaves would corrupt the slope.
    bucket_add(newest, 1, tw, vw, tw * tw, tw * vw, 1);
    bucket_add(&s->total, 1, tw, vw, tw * tw, tw * vw, 1);
    // A bucket leaves whole, once its newest frame is older than the window, so a few frames up to
    // a bucket's width too old may still count. The loop stops at the latest at the bucket just
    // filled, whose last_us is t.
    while (s->size > 0 && s->buckets[s->head].last_us < t - s->window_us) {
        const rise_bucket_t& b = s->buckets[s->head];
        bucket_add(&s->total, b.n, b.t, b.v, b.tt, b.tv, -1);
        s->head = (s->head + 1) % s->buckets.size();
        --s->size;
    }
    // The age test alone is not enough: after a long gap the old buckets are gone and a single
    // frame may remain, which has no slope.
    if (t - s->first_us < s->window_us || s->total.n < 2) {
        return not_a_number;
    }
    const rise_bucket_t& w = s->total;
    // The usual least-squares slope, num / den. A 1 s window with 20.0 at 0 us and 20.5 at 1000000
    // us gives den = 2e12 - 1e12 = 1e12 and num = 4.1e11 - 4.05e11 = 5e9. The ratio 0.005, times
    // 60e6 and divided by 10000, is 30 K a minute. den is 0 when the frames share one time.
    const measurement_wide_t den = w.n * w.tt - w.t * w.t;
    if (den <= 0) {
        return not_a_number;
    }
    const measurement_wide_t num = w.n * w.tv - w.t * w.v;
    // (1/10000 K) per microsecond, as K a minute
    return static_cast<double>(num) / static_cast<double>(den) * 60e6 / rise_value_scale;
}

// ---- States ----------------------------------------------------------------------------------

// 0 and NaN both leave the rise out (a record zeroed past its older fields has none)
bool has_rise(const quillet_region_t& r)
{
    return !std::isnan(r.rise_k_per_min) && r.rise_k_per_min != 0.0;
}

// What the rules of one region see on one frame. measurement_regions fills in the values and the
// slope; target_state writes warn_above_held.
struct judged_t {
    double above; // the value for above_c, warn_above_c and the rise
    double below; // the value for below_c and warn_below_c
    double slope; // K a minute, NaN without a full window or a rise rule
    bool warn_above_held;
};

// The count must be above 0, since the mean divides by it. Callers replace QUILLET_VALUE_DEFAULT
// first, because anything other than mean or minimum is answered with the maximum.
double statistic(const irtemp_region_stats_t& s, int32_t which)
{
    return which == QUILLET_VALUE_MEAN  ? s.sum / s.count
           : which == QUILLET_VALUE_MIN ? double{s.min_value}
                                        : double{s.max_value};
}

// The state whose condition holds on this frame, the current state's hysteresis applied.
int32_t target_state(const quillet_region_t& r, int32_t state, judged_t* j)
{
    const double h = r.hysteresis_k;
    // With above_c 80 and a hysteresis of 2, the alarm rises above 80, is held at 78.5 and lets go
    // at 78. The looser limit applies only while this very state is the current one.
    const bool above =
        !std::isnan(r.above_c) &&
        (state == QUILLET_ALARM_ABOVE ? j->above > r.above_c - h : j->above > r.above_c);
    // The mirror image: with below_c 5 and a hysteresis of 2, it rises under 5 and is held until
    // the value reaches 7.
    const bool below =
        !std::isnan(r.below_c) &&
        (state == QUILLET_ALARM_BELOW ? j->below < r.below_c + h : j->below < r.below_c);
    // a series started again (a new window) has no slope for a while: a rise holds meanwhile
    const bool rising =
        has_rise(r) &&
        (state == QUILLET_ALARM_RISING ? std::isnan(j->slope) || j->slope >= r.rise_k_per_min / 2.0
                                       : j->slope > r.rise_k_per_min);
    // The hysteresis loosens both warning levels, whichever side raised the warning. Coming down
    // from an above alarm it does not apply yet: with warn_above_c 70 and a hysteresis of 2, 69
    // goes straight to clear.
    const bool warning_now = state == QUILLET_ALARM_WARNING;
    // Warning levels are switched on by bits in warn, not by NaN as the alarm thresholds are. The
    // result is kept in j so that the caller can tell which side raised the warning.
    j->warn_above_held = (r.warn & QUILLET_WARN_ABOVE) != 0 &&
                         (warning_now ? j->above > r.warn_above_c - h : j->above > r.warn_above_c);
    const bool warn_below =
        (r.warn & QUILLET_WARN_BELOW) != 0 &&
        (warning_now ? j->below < r.warn_below_c + h : j->below < r.warn_below_c);
    return above                              ? QUILLET_ALARM_ABOVE
           : below                            ? QUILLET_ALARM_BELOW
           : rising                           ? QUILLET_ALARM_RISING
           : j->warn_above_held || warn_below ? QUILLET_ALARM_WARNING
                                              : QUILLET_ALARM_NONE;
}

// What a state's rule compared, and its threshold: the words of a change in every output.
void state_rule(const quillet_region_t& r, int32_t state, const judged_t& j, bool warned_above,
                double* value, double* threshold)
{
    // The caller swaps a clear state for the one to speak of before calling, so the default branch
    // is there for the above rule.
    switch (state) {
    case QUILLET_ALARM_BELOW:
        *value = j.below;
        *threshold = r.below_c;
        return;
    case QUILLET_ALARM_RISING:
        *value = j.slope;
        *threshold = r.rise_k_per_min;
        return;
    case QUILLET_ALARM_WARNING:
        // The side comes from the record, not from this frame, so a held warning keeps naming the
        // level that raised it.
        if (warned_above) {
            *value = j.above;
            *threshold = r.warn_above_c;
        } else {
            *value = j.below;
            *threshold = r.warn_below_c;
        }
        return;
    default:
        *value = j.above;
        *threshold = r.above_c;
        return;
    }
}

// The rise series of a region depends on these; a change of any starts it again.
bool same_series(const quillet_region_t& a, const quillet_region_t& b)
{
    // Thresholds are left out on purpose: moving above_c, or rise_k_per_min from 5 to 10, keeps
    // the collected values. The window counts because the bucket width follows from it.
    return a.kind == b.kind && a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1 &&
           a.value == b.value && same_value(a.emissivity, b.emissivity) &&
           a.rise_window_s == b.rise_window_s &&
           std::strncmp(a.reference, b.reference, QUILLET_REGION_NAME_BYTES) == 0 &&
           has_rise(a) == has_rise(b);
}

} // namespace

// Builds the new form in a local and moves it over *c as the last step. Until then *c is the
// source of signals and tables that can be reused.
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
    // Has to come first: the copy into next.regions and the mask writes below have no bounds
    // checks of their own and rely on an accepted count and accepted rectangles.
    if (measurement_check(m, reason, reason_size) != 0 ||
        regions_check(regions, count, reason, reason_size) != 0) {
        return -1;
    }
    compiled_measurement_t next = {};
    next.built = true;
    next.settings = *m;
    next.region_count = count;
    // regions may be null when count is 0, and memcpy must not be given a null pointer.
    if (count > 0) {
        std::memcpy(next.regions, regions, sizeof(quillet_region_t) * count);
    }
    for (int i = 0; i < count; ++i) {
        const quillet_region_t& r = regions[i];
        next.reference_of[i] = MEASUREMENT_REFERENCE_NONE;
        // The word for air is tested before the names, so it wins over a region that bears the
        // same name. A name is resolved to an index here, once, so that frames need no string
        // compares.
        if (std::strcmp(r.reference, QUILLET_REFERENCE_AIR) == 0) {
            next.reference_of[i] = MEASUREMENT_REFERENCE_AIR;
        } else if (r.reference[0] != '\0') {
            for (int j = 0; j < count; ++j) {
                if (std::strncmp(regions[j].name, r.reference, QUILLET_REGION_NAME_BYTES) == 0) {
                    next.reference_of[i] = j;
                }
            }
        }
        if (r.kind == QUILLET_REGION_MASK) {
            // The byte map is allocated at the first mask; an empty vector tells region_stats to
            // pass no mask at all.
            if (next.masked.empty()) {
                next.masked.assign(size_t{MEASUREMENT_WIDTH} * MEASUREMENT_HEIGHT, 0);
            }
            // Both edges belong to the rectangle: x0 = 10 and x1 = 12 mark 3 bytes in a row.
            // Overlapping masks simply write 1 again.
            for (int32_t y = r.y0; y <= r.y1; ++y) {
                std::memset(&next.masked[static_cast<size_t>(y) * MEASUREMENT_WIDTH + r.x0], 1,
                            static_cast<size_t>(r.x1 - r.x0 + 1));
            }
        }
    }
    // The signals outlive more changes than the tables do: a new emissivity or distance rebuilds
    // the tables but keeps the signals. built guards against comparing with the zeroed settings of
    // an empty *c.
    const bool keep_signals = c->built && same_planck(c->settings, *m);
    const bool keep_tables = c->built && same_settings(c->settings, *m);
    if (keep_signals) {
        // Copied rather than moved, so that *c is still whole if a later allocation throws.
        next.signals = c->signals;
    } else {
        // The signals must be in place before the first build_table call below, which reads them
        // from next.
        next.signals.resize(IRTEMP_TABLE_ENTRIES);
        irtemp_apparent_signals(m->planck, next.signals.data());
    }
    if (keep_tables) {
        next.camera = c->camera;
    } else {
        next.camera = build_table(next, not_a_number);
        // The table was requested with NaN as its own emissivity; the record gets the camera's
        // real number.
        next.camera.emissivity = m->emissivity;
        ++next.rebuilt_tables;
    }
    for (int i = 0; i < count; ++i) {
        const double e = regions[i].emissivity;
        next.table_of[i] = -1;
        // Such a region goes through the camera's table, marked by -1.
        if (std::isnan(e) || e == m->emissivity) {
            continue;
        }
        // Looks for a table already made for an earlier region. With the camera at 0.95 and
        // regions at NaN, 0.80, 0.60 and 0.80, table_of becomes -1, 0, 1, 0 and own holds two
        // tables.
        for (size_t t = 0; t < next.own.size() && next.table_of[i] < 0; ++t) {
            if (next.own[t].emissivity == e) {
                next.table_of[i] = static_cast<int>(t);
            }
        }
        if (next.table_of[i] >= 0) {
            continue;
        }
        next.table_of[i] = static_cast<int>(next.own.size());
        // Points into the old c->own, not next.own, so the push_back below cannot invalidate it.
        const measurement_table_t* kept = nullptr;
        // An old table is of use only if no camera setting changed, since emissivity is just one
        // of its inputs. Old tables that no new region asks for are dropped with the old form.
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

// The pointer leads into a vector of *c and is valid until *c is compiled again or destroyed. An
// index out of range gets the camera's table.
const float* measurement_table(const compiled_measurement_t* c, int region)
{
    if (region >= 0 && region < c->region_count && c->table_of[region] >= 0) {
        return c->own[static_cast<size_t>(c->table_of[region])].celsius.data();
    }
    return c->camera.celsius.data();
}

// Region emissivities have no effect here, so a pixel can differ from the statistics of a region
// that has its own table.
void measurement_frame_celsius(const compiled_measurement_t* c, const uint16_t* frame,
                               float* celsius)
{
    const float* table = c->camera.celsius.data();
    // four lookups a step, loads before stores: the compiler cannot tell that celsius overlaps
    // neither frame nor table, and would otherwise keep each load behind the store before it
    for (size_t i = 0; i < size_t{MEASUREMENT_WIDTH} * MEASUREMENT_HEIGHT; i += 4) {
        // The pixel count must be a multiple of 4, or the last step would run past the end of both
        // arrays.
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
    // Masks go in after the lookups, which would overwrite them. Walking the rectangles touches
    // just the masked pixels, without testing the byte map for the whole frame.
    for (int i = 0; i < c->region_count; ++i) {
        const quillet_region_t& r = c->regions[i];
        if (r.kind != QUILLET_REGION_MASK) {
            continue;
        }
        for (int32_t y = r.y0; y <= r.y1; ++y) {
            float* row = celsius + static_cast<size_t>(y) * MEASUREMENT_WIDTH;
            // x1 is inside the mask while the end of std::fill is exclusive, hence the + 1.
            std::fill(row + r.x0, row + r.x1 + 1, std::numeric_limits<float>::quiet_NaN());
        }
    }
}

// Matches old tracks to new regions by name and stores them in the order of c, so that track[i]
// belongs to c->regions[i] afterwards. Call it whenever the compiled set changes, before the next
// measurement_regions.
void region_alarms_follow(region_alarms_t* alarms, const compiled_measurement_t* c)
{
    // moved out of the old record one by one: a kept series keeps its buckets without a copy
    region_track_t next[QUILLET_MAX_REGIONS];
    for (int i = 0; i < c->region_count; ++i) {
        const quillet_region_t& r = c->regions[i];
        region_track_t& t = next[i];
        t = region_track_t{};
        std::memcpy(t.name, r.name, QUILLET_REGION_NAME_BYTES);
        t.alarm = QUILLET_ALARM_NONE;
        t.previous_alarm = QUILLET_ALARM_NONE;
        for (int j = 0; j < alarms->count; ++j) {
            region_track_t& old = alarms->track[j];
            // An empty name marks an old track that has already been handed on.
            if (old.name[0] == '\0' ||
                std::strncmp(old.name, r.name, QUILLET_REGION_NAME_BYTES) != 0) {
                continue;
            }
            t.alarm = old.alarm;
            t.previous_alarm = old.previous_alarm;
            t.changed_sequence = old.changed_sequence;
            t.pending = old.pending;
            t.pending_set = old.pending_set;
            t.pending_since_ns = old.pending_since_ns;
            t.warned_above = old.warned_above;
            // If the value's source changed, the new track's series stays empty and is started
            // afresh below.
            if (same_series(old.rule, r)) {
                t.rise = std::move(old.rise);
            }
            old.name[0] = '\0'; // taken: a name is set once
            break;
        }
        // A region may turn into a mask under the same name; an alarm it carried over would
        // otherwise never clear, as a mask has no values.
        if (r.kind == QUILLET_REGION_MASK) {
            t.alarm = QUILLET_ALARM_NONE;
            t.pending_set = false;
        }
        // rise_start makes at least 3 buckets, so an empty ring means that no series was carried
        // over.
        if (!has_rise(r)) {
            t.rise = rise_series_t{};
        } else if (t.rise.buckets.empty()) {
            rise_start(&t.rise, r.rise_window_s);
        }
        // Stored for the next call, which compares it with the region's rule of that time.
        t.rule = r;
    }
    // Set only now because the search above still needed the old count. Tracks beyond it are
    // reset, which also frees their buckets.
    alarms->count = c->region_count;
    for (int i = 0; i < QUILLET_MAX_REGIONS; ++i) {
        alarms->track[i] = i < c->region_count ? std::move(next[i]) : region_track_t{};
    }
}

// Works in two passes, since a region may refer to one that comes later in the list.
void measurement_regions(const compiled_measurement_t* c, const uint16_t* frame, int64_t time_ns,
                         uint64_t sequence, region_alarms_t* alarms,
                         quillet_region_result_t* results)
{
    irtemp_region_stats_t stats[QUILLET_MAX_REGIONS];
    for (int i = 0; i < c->region_count; ++i) {
        const quillet_region_t& r = c->regions[i];
        quillet_region_result_t* out = &results[i];
        // Fields not written below then read as 0, such as changed_sequence for a region without a
        // track.
        std::memset(out, 0, sizeof *out);
        out->size = sizeof *out;
        std::memcpy(out->name, r.name, QUILLET_REGION_NAME_BYTES);
        stats[i] = {};
        if (r.kind != QUILLET_REGION_MASK) {
            stats[i] = region_stats(*c, i, frame);
        }
        const irtemp_region_stats_t& s = stats[i];
        if (s.count == 0) {
            out->min_c = out->max_c = out->mean_c = not_a_number;
            out->min_x = out->min_y = out->max_x = out->max_y = -1;
        } else {
            out->min_c = s.min_value;
            out->max_c = s.max_value;
            out->mean_c = s.sum / s.count;
            out->min_x = s.min_x;
            out->min_y = s.min_y;
            out->max_x = s.max_x;
            out->max_y = s.max_y;
        }
        out->value_c = not_a_number;
        out->threshold_c = not_a_number;
    }
    // the rules, once every region's statistics (a reference's mean among them) are known
    for (int i = 0; i < c->region_count; ++i) {
        const quillet_region_t& r = c->regions[i];
        quillet_region_result_t* out = &results[i];
        // With a record that has fewer tracks than c has regions, the rest still get their
        // statistics and a clear state.
        if (i >= alarms->count) {
            out->alarm = out->previous_alarm = QUILLET_ALARM_NONE;
            continue;
        }
        region_track_t& t = alarms->track[i];
        const irtemp_region_stats_t& s = stats[i];
        // With a reference the rules compare a difference: a maximum of 61.5 against a reference
        // mean of 40.0 gives 21.5, which is tested against above_c. Without one, 0 leaves the
        // temperature itself.
        double reference = 0.0;
        const int ref = c->reference_of[i];
        if (ref == MEASUREMENT_REFERENCE_AIR) {
            reference = c->settings.air_c;
        } else if (ref >= 0) {
            // A reference without pixels has a NaN mean, which the subtraction below carries into
            // both values.
            reference = results[ref].mean_c;
        }
        const int32_t for_above = r.value == QUILLET_VALUE_DEFAULT ? QUILLET_VALUE_MAX : r.value;
        const int32_t for_below = r.value == QUILLET_VALUE_DEFAULT ? QUILLET_VALUE_MIN : r.value;
        judged_t j = {not_a_number, not_a_number, not_a_number, false};
        if (r.kind != QUILLET_REGION_MASK && s.count > 0) {
            j.above = statistic(s, for_above) - reference;
            j.below = statistic(s, for_below) - reference;
        }
        // Testing above is enough: both values come from the same count and the same reference.
        // Such a frame also adds nothing to the rise series.
        if (std::isnan(j.above)) {
            t.pending_set = false; // no value on this frame: a condition cannot hold through it
        } else {
            // Runs before target_state, which needs the slope, and in any alarm state, so that the
            // series has no holes.
            if (has_rise(r) && !t.rise.buckets.empty()) {
                j.slope = rise_add(&t.rise, time_ns, j.above);
            }
            const int32_t target = target_state(r, t.alarm, &j);
            if (target == t.alarm) {
                t.pending_set = false;
            } else {
                // A different target restarts the wait: a pending warning that becomes an above
                // condition does not pass on the time it has waited.
                if (!t.pending_set || t.pending != target) {
                    t.pending = target;
                    t.pending_set = true;
                    t.pending_since_ns = time_ns;
                }
                const double waited_s = static_cast<double>(time_ns - t.pending_since_ns) / 1e9;
                // With dwell_s 2 and a condition that began at 10.0 s, a frame at 11.96 s still
                // waits and one at 12.0 s changes the state. With dwell_s 0 the change comes on
                // the first frame.
                if (waited_s >= r.dwell_s) {
                    if (target == QUILLET_ALARM_WARNING) {
                        // Fixed when the warning is raised and not updated while it lasts. If both
                        // sides hold at once, the upper one is named.
                        t.warned_above = j.warn_above_held || (r.warn & QUILLET_WARN_BELOW) == 0;
                    }
                    // The old state has to be saved before it is overwritten.
                    t.previous_alarm = t.alarm;
                    t.alarm = target;
                    t.changed_sequence = sequence;
                    t.pending_set = false;
                }
            }
            // a clear state speaks of the rule it cleared from, else of the above threshold
            int32_t spoken = t.alarm;
            // A changed_sequence of 0 means no recorded change, so the configured thresholds
            // decide: a region with just below_c set reports its low value, any other its high
            // one.
            if (spoken == QUILLET_ALARM_NONE) {
                spoken = t.changed_sequence != 0 && t.previous_alarm != QUILLET_ALARM_NONE
                             ? t.previous_alarm
                         : std::isnan(r.above_c) && !std::isnan(r.below_c) ? QUILLET_ALARM_BELOW
                                                                           : QUILLET_ALARM_ABOVE;
            }
            state_rule(r, spoken, j, t.warned_above, &out->value_c, &out->threshold_c);
        }
        // Outside the value test, so a frame without a value still reports the state that was
        // kept.
        out->alarm = t.alarm;
        out->previous_alarm = t.previous_alarm;
        out->changed_sequence = t.changed_sequence;
    }
}

// In a record stepped by this overload alone, the waited time stays 0: a state with dwell_s above
// 0 never changes, while dwell_s 0 still changes at once. The series never spans a window above 0,
// so no rise is raised.
void measurement_regions(const compiled_measurement_t* c, const uint16_t* frame,
                         region_alarms_t* alarms, quillet_region_result_t* results)
{
    measurement_regions(c, frame, 0, 0, alarms, results);
}
