#include "temperature/recorded_settings.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "quillet.h"
#include "sdk/iruvc.h"
#include "stream/capture_record.h"
#include "temperature/measurement_frame.h"
#include "temperature/measurement_json.h"
#include "temperature/measurement_settings.h"

namespace {

// One side of a change: the recording's settings as records.
struct recorded_side_t {
    quillet_measurement_t m;
    quillet_region_t regions[QUILLET_MAX_REGIONS];
    int count = 0;
};

// What follow() works from, and what it did.
struct recorded_change_t {
    bool first = false;  // the stream's first frame: there is no before
    bool handle = false; // a camera of quillet_open
    recorded_side_t before;
    recorded_side_t after;
    bool started = false; // the camera started with the recording's settings
};

// The settings of a recording's JSON text ("" the defaults and no regions); false with the
// reason when it does not read.
bool read_side(const char* text, recorded_side_t* side, std::string* skipped, char* reason,
               size_t reason_size)
{
    measurement_defaults(&side->m);
    side->count = 0;
    if (text == nullptr || *text == '\0') {
        return true;
    }
    int given = 0;
    return measurement_from_recorded_json(text, &side->m, side->regions, &side->count, &given,
                                          skipped, reason, reason_size) == 0;
}

// NaN (the window at the air's temperature, say) is a value like any other here.
bool same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool same_region(const quillet_region_t& a, const quillet_region_t& b)
{
    return std::strncmp(a.name, b.name, sizeof a.name) == 0 && a.kind == b.kind && a.x0 == b.x0 &&
           a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1 && same(a.emissivity, b.emissivity) &&
           same(a.above_c, b.above_c) && same(a.below_c, b.below_c) &&
           same(a.hysteresis_k, b.hysteresis_k);
}

bool same_regions(const quillet_region_t* regions, int count, const recorded_side_t& side)
{
    if (count != side.count) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        if (!same_region(regions[i], side.regions[i])) {
            return false;
        }
    }
    return true;
}

// A field that still has the recording's old value takes its new one.
bool follow_field(double* field, double before, double after)
{
    if (!same(*field, before) || same(*field, after)) {
        return false;
    }
    *field = after;
    return true;
}

bool follow(void* arg, bool set, quillet_measurement_t* m, quillet_region_t* regions, int* count)
{
    recorded_change_t* change = static_cast<recorded_change_t*>(arg);
    const recorded_side_t& after = change->after;
    if (change->first) {
        if (set || !change->handle) {
            return false;
        }
        *m = after.m;
        std::memcpy(regions, after.regions, sizeof(quillet_region_t) * after.count);
        *count = after.count;
        change->started = true;
        return true;
    }
    const quillet_measurement_t& was = change->before.m;
    bool changed = false;
    changed |= follow_field(&m->emissivity, was.emissivity, after.m.emissivity);
    changed |= follow_field(&m->reflected_c, was.reflected_c, after.m.reflected_c);
    changed |= follow_field(&m->air_c, was.air_c, after.m.air_c);
    changed |= follow_field(&m->humidity, was.humidity, after.m.humidity);
    changed |= follow_field(&m->distance_m, was.distance_m, after.m.distance_m);
    changed |=
        follow_field(&m->window_transmission, was.window_transmission, after.m.window_transmission);
    changed |= follow_field(&m->window_c, was.window_c, after.m.window_c);
    // The five constants are one setting: they hold together.
    bool planck_was = true;
    bool planck_now = true;
    for (int i = 0; i < 5; i++) {
        planck_was = planck_was && same(m->planck[i], was.planck[i]);
        planck_now = planck_now && same(m->planck[i], after.m.planck[i]);
    }
    if (planck_was && !planck_now) {
        std::memcpy(m->planck, after.m.planck, sizeof m->planck);
        changed = true;
    }
    if (same_regions(regions, *count, change->before) && !same_regions(regions, *count, after)) {
        std::memcpy(regions, after.regions, sizeof(quillet_region_t) * after.count);
        *count = after.count;
        changed = true;
    }
    return changed;
}

} // namespace

void recorded_settings_fetched(capture_t* c)
{
    const char* before = nullptr;
    const char* after = nullptr;
    const int rc =
        c->config.handle
            ? (c->camera != nullptr ? uvc_handle_frame_settings(c->camera, &before, &after) : 0)
            : uvc_frame_settings(&before, &after);
    if (rc <= 0) {
        return;
    }
    recorded_change_t change;
    change.first = before == nullptr;
    change.handle = c->config.handle;
    std::string skipped;
    char reason[MEASUREMENT_REASON_BYTES] = "";
    if ((!change.first && !read_side(before, &change.before, nullptr, reason, sizeof reason)) ||
        !read_side(after, &change.after, &skipped, reason, sizeof reason)) {
        std::fprintf(stderr, "quillet: the recording's measurement settings refused: %s\n", reason);
        return;
    }
    if (measurement_frame_edit(c, follow, &change, reason, sizeof reason) != QUILLET_OK) {
        std::fprintf(stderr, "quillet: the recording's measurement settings refused: %s\n", reason);
        return;
    }
    if (change.started && !skipped.empty()) {
        // A newer writer's keys: the file plays with the settings this library knows.
        std::fprintf(stderr,
                     "quillet: the recording's measurement settings have keys this version does "
                     "not know, skipped: %s\n",
                     skipped.c_str());
    }
}
