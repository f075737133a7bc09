/* The measurement that quilletsrc attaches to every buffer it pushes: the scale of the
 * temperatures, the frame's number and time, the measurement settings it was corrected with, its
 * statistics in object temperatures, and each region's result with its alarm.
 *
 * An element downstream reads it with gst_buffer_get_quillet_meta(); nothing needs linking but
 * GStreamer itself (the functions below are inline, and the meta's API type is registered by the
 * quillet plugin when it loads, which it has done before any of its buffers exist):
 *
 *     #include <gst/quillet/quillet-meta.h>
 *
 *     const GstQuilletMeta* meta = gst_buffer_get_quillet_meta(buffer);
 *     if (meta != NULL && meta->region_count > 0)
 *         g_print("%s: %.2f C\n", meta->regions[0].name, meta->regions[0].max_c);
 *
 * Build with `pkg-config --cflags gstreamer-1.0` and the folder of quillet.h.
 *
 * A temperature value v of a buffer in format temperatures (GRAY16_LE 256 x 192), or of the
 * second half of a buffer in format raw (GRAY16_LE 256 x 384), is the camera's apparent
 * temperature: v * kelvin_per_value kelvin, v * kelvin_per_value + celsius_offset degrees Celsius.
 * The statistics and the regions are object temperatures (corrected by the measurement settings;
 * with the defaults the same as the apparent ones) in degrees Celsius, and their positions the
 * temperature frame's own: column 0-255, row 0-191, whatever the picture's orientation.
 *
 * The meta belongs to its buffer: it is read-only for elements downstream, valid while they hold
 * the buffer, copied with the buffer, and any thread may read it. */
#ifndef GST_QUILLET_META_H
#define GST_QUILLET_META_H

#include <gst/gst.h>

#include <quillet.h>

G_BEGIN_DECLS

/* The name under which the plugin registers the meta's API type. */
#define GST_QUILLET_META_API_NAME "GstQuilletMetaAPI"

/* The layout below; a later layout only appends fields and raises the number. */
#define GST_QUILLET_META_VERSION 1

typedef struct GstQuilletMeta {
    GstMeta meta;

    guint32 version;         /* GST_QUILLET_META_VERSION of the plugin that made it */
    double kelvin_per_value; /* 0.0625: the temperatures are in 1/16 kelvin */
    double celsius_offset;   /* -273.15 */

    guint64 sequence;    /* the frame's number, as the buffer's offset: 1 for the first
                            frame the camera cut after it started */
    gint64 timestamp_ns; /* when the frame was fetched from the camera, CLOCK_MONOTONIC */

    quillet_measurement_t measurement; /* the settings the element had given the camera (a
                                          replay given none measures with its recording's own,
                                          which are not shown here) */

    /* The frame's statistics, over the pixels that have an object temperature. */
    guint32 measured_pixels; /* 0 - 49152; 0: none has one, and the rest below is NaN and -1 */
    double min_c, max_c, mean_c;
    gint32 min_x, min_y; /* the first pixel of the minimum in row order */
    gint32 max_x, max_y; /* the first pixel of the maximum in row order */
    double centre_c;     /* column 128, row 96; NaN when it has none */

    /* The regions the frame was measured with, in order: those of the element's settings, or
       where it gave none, a recording's own; with their states after this frame (each result's
       alarm: QUILLET_ALARM_NONE, _ABOVE, _BELOW, _WARNING, _RISING). */
    gint32 region_count;                                  /* 0 - QUILLET_MAX_REGIONS */
    gint32 alarm_count;                                   /* how many of them are not clear */
    quillet_region_t regions_set[QUILLET_MAX_REGIONS];    /* the shapes and thresholds of the
                                                             element's regions; all zero for
                                                             a recording's own */
    quillet_region_result_t regions[QUILLET_MAX_REGIONS]; /* their results */
} GstQuilletMeta;

/* The meta's API type, or 0 when the quillet plugin has not been loaded in this process. */
static inline GType gst_quillet_meta_api_get_type(void)
{
    return g_type_from_name(GST_QUILLET_META_API_NAME);
}

/* The quillet meta of a buffer, or NULL when it has none. */
static inline const GstQuilletMeta* gst_buffer_get_quillet_meta(GstBuffer* buffer)
{
    GType api = gst_quillet_meta_api_get_type();
    if (api == 0 || buffer == NULL) {
        return NULL;
    }
    return (const GstQuilletMeta*)gst_buffer_get_meta(buffer, api);
}

G_END_DECLS

#endif
