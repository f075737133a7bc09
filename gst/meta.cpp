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
    // A pass the compiler can vectorise (a NaN compares false, so it changes neither extreme and
    // adds nothing), then the first pixel of each extreme in row order: this runs for every
    // buffer, at the camera's rate.
    // eight lanes, so that no lane waits on the one before it; each row's extremes kept, so
    // that only the first row holding an extreme is searched for where it is
    constexpr int lanes = 8;
    float row_lo[rows], row_hi[rows];
    guint32 n = 0;
    double sum = 0;
    for (int y = 0; y < rows; ++y) {
        const float* row = celsius + static_cast<size_t>(y) * columns;
        float lo_lane[lanes], hi_lane[lanes], sum_lane[lanes];
        guint32 n_lane[lanes];
        for (int k = 0; k < lanes; ++k) {
            lo_lane[k] = std::numeric_limits<float>::infinity();
            hi_lane[k] = -std::numeric_limits<float>::infinity();
            sum_lane[k] = 0;
            n_lane[k] = 0;
        }
        for (int x = 0; x < columns; x += lanes) {
            for (int k = 0; k < lanes; ++k) {
                const float c = row[x + k];
                const bool measured = c == c;
                lo_lane[k] = c < lo_lane[k] ? c : lo_lane[k];
                hi_lane[k] = c > hi_lane[k] ? c : hi_lane[k];
                sum_lane[k] += measured ? c : 0.0f;
                n_lane[k] += measured ? 1 : 0;
            }
        }
        row_lo[y] = lo_lane[0];
        row_hi[y] = hi_lane[0];
        for (int k = 0; k < lanes; ++k) {
            row_lo[y] = std::min(row_lo[y], lo_lane[k]);
            row_hi[y] = std::max(row_hi[y], hi_lane[k]);
            sum += sum_lane[k];
            n += n_lane[k];
        }
    }
    float lo = row_lo[0], hi = row_hi[0];
    for (int y = 0; y < rows; ++y) {
        lo = std::min(lo, row_lo[y]);
        hi = std::max(hi, row_hi[y]);
    }
    // the first pixel of a value, in row order
    auto first = [&](const float* extremes, float value) {
        for (int y = 0; y < rows; ++y) {
            if (extremes[y] == value) {
                const float* row = celsius + static_cast<size_t>(y) * columns;
                for (int x = 0; x < columns; ++x) {
                    if (row[x] == value) {
                        return y * columns + x;
                    }
                }
            }
        }
        return -1;
    };
    const int lo_at = n > 0 ? first(row_lo, lo) : -1;
    const int hi_at = n > 0 ? first(row_hi, hi) : -1;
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
