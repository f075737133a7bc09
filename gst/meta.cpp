#include "meta.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

gboolean meta_init(GstMeta* meta, gpointer, GstBuffer*)
{
    GstQuilletMeta* q = reinterpret_cast<GstQuilletMeta*>(meta);
    // everything after the GstMeta header, which GStreamer fills
    std::memset(reinterpret_cast<char*>(q) + sizeof(GstMeta), 0,
                sizeof(GstQuilletMeta) - sizeof(GstMeta));
    q->version = GST_QUILLET_META_VERSION;
    q->kelvin_per_value = 1.0 / 16;
    q->celsius_offset = -273.15;
    return TRUE;
}

// A copy of the buffer (or a transform that keeps the frame) gets the same measurement; one
// that changes the pixels' geometry gets none, since its positions would no longer hold.
gboolean meta_transform(GstBuffer* dest, GstMeta* meta, GstBuffer*, GQuark type, gpointer data)
{
    if (!GST_META_TRANSFORM_IS_COPY(type)) {
        return FALSE;
    }
    GstMetaTransformCopy* copy = static_cast<GstMetaTransformCopy*>(data);
    if (copy->region) {
        return FALSE; // a part of the buffer is not the frame
    }
    GstMeta* made = gst_buffer_add_meta(dest, quillet_meta_get_info(), nullptr);
    if (made == nullptr) {
        return FALSE;
    }
    std::memcpy(reinterpret_cast<char*>(made) + sizeof(GstMeta),
                reinterpret_cast<const char*>(meta) + sizeof(GstMeta),
                sizeof(GstQuilletMeta) - sizeof(GstMeta));
    return TRUE;
}

} // namespace

const GstMetaInfo* quillet_meta_get_info(void)
{
    static gsize info = 0;
    if (g_once_init_enter(&info)) {
        // no tags: the meta describes the frame, whatever its pixels' format
        static const gchar* tags[] = {nullptr};
        GType api = gst_meta_api_type_register(GST_QUILLET_META_API_NAME, tags);
        const GstMetaInfo* made = gst_meta_register(api, "GstQuilletMeta", sizeof(GstQuilletMeta),
                                                    meta_init, nullptr, meta_transform);
        g_once_init_leave(&info, reinterpret_cast<gsize>(made));
    }
    return reinterpret_cast<const GstMetaInfo*>(info);
}

void quillet_meta_set_statistics(GstQuilletMeta* meta, const float* celsius)
{
    constexpr int columns = 256;
    constexpr int rows = 192;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    guint32 n = 0;
    double sum = 0;
    float lo = 0, hi = 0;
    int lo_at = -1, hi_at = -1;
    for (int i = 0; i < columns * rows; ++i) {
        const float c = celsius[i];
        if (std::isnan(c)) {
            continue;
        }
        if (n == 0 || c < lo) {
            lo = c;
            lo_at = i;
        }
        if (n == 0 || c > hi) {
            hi = c;
            hi_at = i;
        }
        sum += c;
        ++n;
    }
    meta->measured_pixels = n;
    meta->min_c = n > 0 ? lo : nan;
    meta->max_c = n > 0 ? hi : nan;
    meta->mean_c = n > 0 ? sum / n : nan;
    meta->min_x = n > 0 ? lo_at % columns : -1;
    meta->min_y = n > 0 ? lo_at / columns : -1;
    meta->max_x = n > 0 ? hi_at % columns : -1;
    meta->max_y = n > 0 ? hi_at / columns : -1;
    const float centre = celsius[96 * columns + 128];
    meta->centre_c = std::isnan(centre) ? nan : centre;
}
