#include "pipeline/export_picture.h"

#include <cstdlib>
#include <mutex>

#include "pipeline/palettes.h"
#include "sdk/irprocess.h"
#include "stream/capture_record.h"
#include "stream/frame_guard.h"

namespace {

const uint32_t picture_bytes = 256u * 192u * 3u;

} // namespace

const uint8_t* export_picture_of(capture_t* c, const uint8_t* image_half, uint64_t key)
{
    if (c->export_buffer == nullptr) {
        return nullptr;
    }
    if (c->export_picture == nullptr) {
        c->export_picture = static_cast<uint8_t*>(std::malloc(picture_bytes));
        if (c->export_picture == nullptr) {
            return nullptr;
        }
    }
    if (c->export_picture_of != key) {
        // Palette mapping, the swap to blue, green, red and the right turn in one pass of the
        // image library: the same bytes as the three calls one after the other.
        image_res_t image_res;
        image_res.width = 256;
        image_res.height = 192;
        y14_pseudocolor_mapping_bgr_rotate_right_90(
            reinterpret_cast<const uint16_t*>(image_half), image_res, pseudocolor_rgb_palette,
            reinterpret_cast<uint16_t*>(c->export_buffer), c->export_picture);
        c->export_picture_of = key;
    }
    return c->export_picture;
}

void export_picture_ahead(capture_t* c)
{
    if (c->hosts_waiting.load() == 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(c->export_lock);
    frame_read_begin(c);
    const uint8_t* image_half = c->latest_image_frame.load();
    if (image_half != nullptr && c->latest_frame_exportable.load()) {
        export_picture_of(c, image_half, c->cut_generation.load());
    }
    frame_read_end(c);
}
