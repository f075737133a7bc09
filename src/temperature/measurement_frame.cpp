#include "temperature/measurement_frame.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "stream/capture_record.h"

// The settings as compiled for the cuts that use them: never changed once made, shared by the
// state (as the next set) and the frames measured with it.
struct measurement_compiled_t {
    quillet_measurement_t settings;
    std::vector<quillet_region_t> regions;
    std::vector<float> table; // raw value (1/16 K) -> object degrees Celsius, 65536 entries
};

struct measurement_state_t {
    std::mutex lock; // guards next
    std::shared_ptr<const measurement_compiled_t> next;
    // The acquisition thread's, as writer of the frame guard; read by readers of the guard.
    std::shared_ptr<const measurement_compiled_t> frame_set;
    std::vector<quillet_region_result_t> frame_results;
    std::shared_ptr<const measurement_compiled_t> kept_set;
    std::vector<quillet_region_result_t> kept_results;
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

std::shared_ptr<const measurement_compiled_t> compile(const quillet_measurement_t& settings,
                                                      const std::vector<quillet_region_t>& regions)
{
    auto made = std::make_shared<measurement_compiled_t>();
    made->settings = settings;
    made->regions = regions;
    made->table.resize(65536);
    for (size_t raw = 0; raw < made->table.size(); raw++) {
        made->table[raw] = static_cast<float>(static_cast<double>(raw) / 16.0 - 273.15);
    }
    return made;
}

} // namespace

int measurement_frame_set(capture_t* c, const quillet_measurement_t* m)
{
    if (m == nullptr || m->size != sizeof(quillet_measurement_t)) {
        return QUILLET_E_ARGUMENT;
    }
    measurement_state_t* s = state_of(c);
    std::lock_guard<std::mutex> hold(s->lock);
    std::vector<quillet_region_t> regions = s->next ? s->next->regions : std::vector<quillet_region_t>();
    s->next = compile(*m, regions);
    return QUILLET_OK;
}

int measurement_frame_set_regions(capture_t* c, const quillet_region_t* regions, int count)
{
    if (count < 0 || count > QUILLET_MAX_REGIONS || (count > 0 && regions == nullptr)) {
        return QUILLET_E_ARGUMENT;
    }
    measurement_state_t* s = state_of(c);
    std::lock_guard<std::mutex> hold(s->lock);
    quillet_measurement_t settings;
    quillet_measurement_defaults(&settings);
    if (s->next) {
        settings = s->next->settings;
    }
    s->next = compile(settings, std::vector<quillet_region_t>(regions, regions + count));
    return QUILLET_OK;
}

void measurement_frame_cut(capture_t* c, const uint16_t* temps)
{
    (void)temps;
    measurement_state_t* s = c->measurement.load();
    if (s == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->frame_set = s->next;
    }
    s->frame_results.clear();
}

void measurement_frame_keep(capture_t* c)
{
    measurement_state_t* s = c->measurement.load();
    if (s == nullptr) {
        return;
    }
    s->kept_set = s->frame_set;
    s->kept_results = s->frame_results;
}

void measurement_frame_object_celsius(capture_t* c, bool kept, const uint16_t* temps, float* out)
{
    measurement_state_t* s = c->measurement.load();
    const measurement_compiled_t* set = nullptr;
    if (s != nullptr) {
        set = kept ? s->kept_set.get() : s->frame_set.get();
    }
    for (size_t i = 0; i < 256u * 192u; i++) {
        out[i] = set != nullptr ? set->table[temps[i]]
                                : static_cast<float>(static_cast<double>(temps[i]) / 16.0 - 273.15);
    }
}

int measurement_frame_results(capture_t* c, bool kept, quillet_region_result_t* out, int capacity)
{
    measurement_state_t* s = c->measurement.load();
    if (s == nullptr) {
        return 0;
    }
    const std::vector<quillet_region_result_t>& results = kept ? s->kept_results : s->frame_results;
    int count = static_cast<int>(results.size());
    for (int i = 0; out != nullptr && i < count && i < capacity; i++) {
        out[i] = results[i];
    }
    return count;
}
