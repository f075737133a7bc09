#include "temperature/temperature_thread.h"

#include <cstdint>

#include "platform/output.h"
#include "platform/semaphore.h"
#include "stream/capture_record.h"
#include "stream/frame_guard.h"
#include "stream/stream.h"
#include "temperature/region_queries.h"

namespace {

const int measure_every = 25;

}  // namespace

void* temperature_thread(void* arg)
{
    if (arg == nullptr) {
        return nullptr;
    }
    capture_t* c = static_cast<capture_t*>(arg);
    out_thread_quiet(c->config.handle);
    stream_frame_info_t* info = &c->stream_frame_info;
    image_res_t temp_res;
    temp_res.width = static_cast<uint16_t>(info->temp_desc.width);
    temp_res.height = static_cast<uint16_t>(info->temp_desc.height);
    // A stream without a temperature half (zero bytes) has nothing to measure, whatever
    // temp_desc describes: a query over it would read past the buffer.
    bool has_half = info->temp_byte_size >= uint32_t{temp_res.width} * temp_res.height * 2u;

    int frame_counter = 0;
    while (c->is_streaming.load()) {
        platform_sem_wait(c->temp_ready_sem.load());
        if (frame_counter % measure_every == 0) {
            // Before the first cut (the stream failed at once) the buffer holds no frame and a
            // measurement of it would print absolute zero; the pass is counted all the same.
            if (has_half && c->latest_temp_frame.load() != nullptr) {
                // Held as a reader: an extra pass started by ExpData may run during a cut. The
                // line is printed after the guard is released: a standard output that blocks
                // (a stopped terminal, a pipe nobody reads) must not hold up the cut, and with
                // it every ExpData call queued behind the waiting writer.
                temp_info_t measured = {};
                frame_read_begin(c);
                int rc = query_rect_temp(reinterpret_cast<uint16_t*>(info->temp_frame), temp_res,
                                         &measured);
                frame_read_end(c);
                if (rc == 0) {
                    print_rect_temp(&measured);
                }
            }
            frame_counter = 0;
        }
        frame_counter++;
        platform_sem_release(c->temp_done_sem.load());
    }
    out_printf("temperature thread exit!!\n");
    consumer_leave(c);
    return nullptr;
}
