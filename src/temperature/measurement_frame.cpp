#include "temperature/measurement_frame.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "stream/capture_record.h"
#include "temperature/measurement.h"
#include "temperature/measurement_settings.h"

// DESIGN. A setting compiles the camera's settings and regions into a new compiled measurement
// (tables rebuilt only where a setting changed) outside any lock the frames take, then swaps it
// in as next under lock. Each cut takes next under lock (a pointer copy) and measures with it:
// a frame is measured with one set throughout, and a setting counts from the next cut. The
// compiled sets are shared, never changed once made.
struct measurement_state_t {
    std::mutex setting;   // one setter at a time: each compiles from the last one's result
    std::mutex lock;      // guards next
    std::shared_ptr<const compiled_measurement_t> next;

    // The acquisition thread's, written as writer of the frame guard, read by its readers: the
    // set the published frame was measured with, its results, and the alarm states they stepped.
    std::shared_ptr<const compiled_measurement_t> frame_set;
    region_alarms_t alarms{};
    quillet_region_result_t frame_results[QUILLET_MAX_REGIONS];
    int frame_count = 0;
    // The same, of the frame kept at the end.
    std::shared_ptr<const compiled_measurement_t> kept_set;
    quillet_region_result_t kept_results[QUILLET_MAX_REGIONS];
    int kept_count = 0;
};

namespace {

void free_state(measurement_state_t* m)
{
    delete m;
}

measurement_state_t* state_of(capture_t* c)
{
    measurement_state_t* m = c->measurement.load();
    if (m != nullptr) {
        return m;
    }
    measurement_state_t* made = new measurement_state_t;
    if (c->measurement.compare_exchange_strong(m, made)) {
        c->measurement_free = free_state;
        return made;
    }
    delete made;
    return m;
}

// Compiles the settings and regions from the last set (or the defaults), m NULL keeping the
// measurement and regions_given false keeping the regions, and swaps the result in as one: a cut
// takes both or neither. QUILLET_E_ARGUMENT with a line when refused.
int set_compiled(capture_t* c, const quillet_measurement_t* m, const quillet_region_t* regions,
                 int count, bool regions_given)
{
    const char* what = m != nullptr && regions_given ? "settings"
                       : regions_given               ? "regions"
                                                     : "measurement";
    // the host's array, read with its own stride, before anything is locked
    char reason[256] = "";
    std::vector<quillet_region_t> given;
    if (regions_given) {
        given.resize(QUILLET_MAX_REGIONS);
        if (regions_read(regions, count, given.data(), reason, sizeof reason) != 0) {
            std::fprintf(stderr, "quillet: %s refused: %s\n", what, reason);
            return QUILLET_E_ARGUMENT;
        }
        given.resize(static_cast<size_t>(count));
    }
    measurement_state_t* s = state_of(c);
    std::lock_guard<std::mutex> one_setter(s->setting);
    std::shared_ptr<const compiled_measurement_t> last;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        last = s->next;
    }
    auto made = last ? std::make_shared<compiled_measurement_t>(*last)
                     : std::make_shared<compiled_measurement_t>();
    quillet_measurement_t settings;
    if (m != nullptr) {
        settings = *m;
    } else if (last) {
        settings = last->settings;
    } else {
        quillet_measurement_defaults(&settings);
    }
    if (!regions_given && last) {
        given.assign(last->regions, last->regions + last->region_count);
    }
    if (measurement_compile(made.get(), &settings, given.data(), static_cast<int>(given.size()),
                            reason, sizeof reason) != 0) {
        // The library's error lines go to standard error; only the setter's own lock is held,
        // which no frame path takes.
        std::fprintf(stderr, "quillet: %s refused: %s\n", what, reason);
        return QUILLET_E_ARGUMENT;
    }
    std::lock_guard<std::mutex> hold(s->lock);
    s->next = made;
    return QUILLET_OK;
}

} // namespace

int measurement_frame_set(capture_t* c, const quillet_measurement_t* m)
{
    if (m == nullptr) {
        std::fprintf(stderr, "quillet: measurement refused: no settings at the address given\n");
        return QUILLET_E_ARGUMENT;
    }
    return set_compiled(c, m, nullptr, 0, false);
}

int measurement_frame_set_regions(capture_t* c, const quillet_region_t* regions, int count)
{
    if (count < 0 || (count > 0 && regions == nullptr)) {
        std::fprintf(stderr, "quillet: regions refused: %s\n",
                     count < 0 ? "a negative count" : "no regions at the address given");
        return QUILLET_E_ARGUMENT;
    }
    return set_compiled(c, nullptr, regions, count, true);
}

int measurement_frame_set_settings(capture_t* c, const quillet_measurement_t* m,
                                   const quillet_region_t* regions, int count)
{
    if (count < -1 || (count > 0 && regions == nullptr)) {
        std::fprintf(stderr, "quillet: settings refused: %s\n",
                     count < -1 ? "a count below -1 (-1 keeps the regions)"
                                : "no regions at the address given");
        return QUILLET_E_ARGUMENT;
    }
    return set_compiled(c, m, regions, count < 0 ? 0 : count, count >= 0);
}

void measurement_frame_cut(capture_t* c, const uint16_t* temps)
{
    measurement_state_t* s = c->measurement.load();
    if (s == nullptr) {
        return;
    }
    std::shared_ptr<const compiled_measurement_t> set;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        set = s->next;
    }
    if (set != s->frame_set && set) {
        region_alarms_follow(&s->alarms, set.get());
    }
    s->frame_set = set;
    s->frame_count = 0;
    if (set && set->region_count > 0) {
        // the number and time the acquisition thread has just stored for this cut
        measurement_regions(set.get(), temps, c->latest_frame_time_ns.load(),
                            c->latest_frame_sequence.load(), &s->alarms, s->frame_results);
        s->frame_count = set->region_count;
    }
}

void measurement_frame_keep(capture_t* c)
{
    measurement_state_t* s = c->measurement.load();
    if (s == nullptr) {
        return;
    }
    s->kept_set = s->frame_set;
    s->kept_count = s->frame_count;
    std::memcpy(s->kept_results, s->frame_results, sizeof s->kept_results);
}

void measurement_frame_object_celsius(capture_t* c, bool kept, const uint16_t* temps, float* out)
{
    measurement_state_t* s = c->measurement.load();
    const compiled_measurement_t* set = nullptr;
    if (s != nullptr) {
        set = kept ? s->kept_set.get() : s->frame_set.get();
    }
    if (set != nullptr) {
        measurement_frame_celsius(set, temps, out);
        return;
    }
    // No settings: the object temperature is the apparent one, as the defaults give it.
    for (size_t i = 0; i < 256u * 192u; i++) {
        out[i] = static_cast<float>(static_cast<double>(temps[i]) / 16.0 - 273.15);
    }
}

int measurement_frame_results(capture_t* c, bool kept, quillet_region_result_t* out, int capacity,
                              size_t result_size)
{
    measurement_state_t* s = c->measurement.load();
    if (s == nullptr) {
        return 0;
    }
    const quillet_region_result_t* results = kept ? s->kept_results : s->frame_results;
    int count = kept ? s->kept_count : s->frame_count;
    if (out == nullptr || capacity <= 0) {
        return count;
    }
    const size_t stride = result_size == sizeof(quillet_region_result_t)
                              ? sizeof(quillet_region_result_t)
                              : size_t{QUILLET_REGION_RESULT_SIZE_V1};
    unsigned char* bytes = reinterpret_cast<unsigned char*>(out);
    for (int i = 0; i < count && i < capacity; i++) {
        quillet_region_result_t record = results[i];
        record.size = static_cast<uint32_t>(stride);
        std::memcpy(bytes + static_cast<size_t>(i) * stride, &record, stride);
    }
    return count;
}

int measurement_frame_edit(capture_t* c, measurement_edit_t edit, void* arg, char* reason,
                           size_t reason_size)
{
    measurement_state_t* s = state_of(c);
    std::lock_guard<std::mutex> one_setter(s->setting);
    std::shared_ptr<const compiled_measurement_t> last;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        last = s->next;
    }
    quillet_measurement_t settings;
    quillet_region_t regions[QUILLET_MAX_REGIONS];
    int count = 0;
    if (last) {
        settings = last->settings;
        count = last->region_count;
        std::memcpy(regions, last->regions, sizeof(quillet_region_t) * static_cast<size_t>(count));
    } else {
        measurement_defaults(&settings);
    }
    if (!edit(arg, static_cast<bool>(last), &settings, regions, &count)) {
        return QUILLET_OK;
    }
    auto made = last ? std::make_shared<compiled_measurement_t>(*last)
                     : std::make_shared<compiled_measurement_t>();
    if (measurement_compile(made.get(), &settings, regions, count, reason, reason_size) != 0) {
        return QUILLET_E_ARGUMENT;
    }
    std::lock_guard<std::mutex> hold(s->lock);
    s->next = made;
    return QUILLET_OK;
}
