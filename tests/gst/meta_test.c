/* An element downstream of quilletsrc, as a user would write one in C: a sink that reads each
 * buffer's GstQuilletMeta through the installed header alone and checks it against the buffer's
 * own temperatures (format temperatures, default measurement, so the object temperatures are
 * value / 16 - 273.15): the frame's statistics, a box's and a spot's results, an alarm, the
 * sequence as the buffer's offset, and the meta kept by a copy of the buffer.
 *
 * Usage: meta_test (the plugin found through GST_PLUGIN_PATH). Exit status 0 when every check
 * holds; each failure is printed. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <gst/quillet/quillet-meta.h>

#define COLUMNS 256
#define ROWS 192
#define BUFFERS 12

/* the box and the spot the pipeline sets, and an alarm above a temperature every frame exceeds */
#define BOX_X0 40
#define BOX_Y0 30
#define BOX_X1 200
#define BOX_Y1 150
#define SPOT_X 128
#define SPOT_Y 96
static const char settings[] =
    "{\"regions\":[{\"name\":\"box\",\"kind\":\"box\",\"x0\":40,\"y0\":30,\"x1\":200,\"y1\":150,"
    "\"above_c\":-200},{\"name\":\"spot\",\"kind\":\"spot\",\"x0\":128,\"y0\":96}]}";

static int failures = 0;
static int buffers_seen = 0;
/* A replay whose recording holds its own region "rec" and no settings of the element's: every
   buffer's meta carries the region the library measured the frame with. */
static const char* replay = NULL;
static GstClockTime last_pts = GST_CLOCK_TIME_NONE;

#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "meta_test: buffer %d: ", buffers_seen);                               \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fprintf(stderr, "\n");                                                                 \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static double celsius_of(guint16 v)
{
    return v / 16.0 - 273.15;
}

/* the temperatures are floats inside the library: a thousandth of a degree is far below a
   sixteenth of a kelvin, the smallest step of the frame */
static int near(double a, double b)
{
    return fabs(a - b) < 1e-3;
}

static void check_buffer(GstBuffer* buffer)
{
    const GstQuilletMeta* meta = gst_buffer_get_quillet_meta(buffer);
    CHECK(meta != NULL, "no quillet meta");
    if (meta == NULL) {
        return;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        CHECK(0, "cannot map");
        return;
    }
    CHECK(map.size == COLUMNS * ROWS * 2, "%zu bytes", map.size);
    const guint16* t = (const guint16*)map.data;

    CHECK(meta->version >= 1, "version %u", meta->version);
    CHECK(meta->kelvin_per_value == 1.0 / 16 && meta->celsius_offset == -273.15,
          "scale %g, offset %g", meta->kelvin_per_value, meta->celsius_offset);
    CHECK(meta->sequence == GST_BUFFER_OFFSET(buffer),
          "sequence %" G_GUINT64_FORMAT ", offset %" G_GUINT64_FORMAT, meta->sequence,
          GST_BUFFER_OFFSET(buffer));
    CHECK(meta->measurement.emissivity == 1.0, "emissivity %g", meta->measurement.emissivity);
    CHECK(GST_BUFFER_PTS_IS_VALID(buffer), "no time");
    CHECK(last_pts == GST_CLOCK_TIME_NONE || GST_BUFFER_PTS(buffer) > last_pts,
          "time %" GST_TIME_FORMAT " not after %" GST_TIME_FORMAT,
          GST_TIME_ARGS(GST_BUFFER_PTS(buffer)), GST_TIME_ARGS(last_pts));
    last_pts = GST_BUFFER_PTS(buffer);

    /* the frame's statistics against the buffer */
    guint16 lo = t[0], hi = t[0];
    int lo_at = 0, hi_at = 0;
    double sum = 0;
    for (int i = 0; i < COLUMNS * ROWS; i++) {
        if (t[i] < lo) {
            lo = t[i];
            lo_at = i;
        }
        if (t[i] > hi) {
            hi = t[i];
            hi_at = i;
        }
        sum += celsius_of(t[i]);
    }
    CHECK(meta->measured_pixels == COLUMNS * ROWS, "%u pixels measured", meta->measured_pixels);
    CHECK(near(meta->min_c, celsius_of(lo)), "min %.4f, frame %.4f", meta->min_c, celsius_of(lo));
    CHECK(near(meta->max_c, celsius_of(hi)), "max %.4f, frame %.4f", meta->max_c, celsius_of(hi));
    CHECK(meta->min_x == lo_at % COLUMNS && meta->min_y == lo_at / COLUMNS,
          "min at (%d, %d), frame's first at (%d, %d)", meta->min_x, meta->min_y, lo_at % COLUMNS,
          lo_at / COLUMNS);
    CHECK(meta->max_x == hi_at % COLUMNS && meta->max_y == hi_at / COLUMNS,
          "max at (%d, %d), frame's first at (%d, %d)", meta->max_x, meta->max_y, hi_at % COLUMNS,
          hi_at / COLUMNS);
    CHECK(fabs(meta->mean_c - sum / (COLUMNS * ROWS)) < 1e-2, "mean %.4f, frame %.4f", meta->mean_c,
          sum / (COLUMNS * ROWS));
    CHECK(near(meta->centre_c, celsius_of(t[96 * COLUMNS + 128])), "centre %.4f", meta->centre_c);

    /* the box's maximum, where it is, and the spot */
    guint16 box_hi = 0;
    for (int y = BOX_Y0; y <= BOX_Y1; y++) {
        for (int x = BOX_X0; x <= BOX_X1; x++) {
            if (t[y * COLUMNS + x] > box_hi) {
                box_hi = t[y * COLUMNS + x];
            }
        }
    }
    CHECK(meta->region_count == 2 && meta->alarm_count == 1, "%d regions, %d in alarm",
          meta->region_count, meta->alarm_count);
    if (meta->region_count == 2) {
        const quillet_region_result_t* box = &meta->regions[0];
        const quillet_region_result_t* spot = &meta->regions[1];
        CHECK(strcmp(box->name, "box") == 0 && strcmp(spot->name, "spot") == 0, "names %s, %s",
              box->name, spot->name);
        CHECK(meta->regions_set[0].kind == QUILLET_REGION_BOX && meta->regions_set[0].x1 == BOX_X1,
              "the box set: kind %d, x1 %d", meta->regions_set[0].kind, meta->regions_set[0].x1);
        CHECK(near(box->max_c, celsius_of(box_hi)), "box max %.4f, frame %.4f", box->max_c,
              celsius_of(box_hi));
        CHECK(box->max_x >= BOX_X0 && box->max_x <= BOX_X1 && box->max_y >= BOX_Y0 &&
                  box->max_y <= BOX_Y1 && t[box->max_y * COLUMNS + box->max_x] == box_hi,
              "box max at (%d, %d)", box->max_x, box->max_y);
        CHECK(box->alarm == QUILLET_ALARM_ABOVE, "box alarm %d", box->alarm);
        CHECK(near(spot->max_c, celsius_of(t[SPOT_Y * COLUMNS + SPOT_X])) &&
                  spot->max_c == spot->min_c,
              "spot %.4f - %.4f, frame %.4f", spot->min_c, spot->max_c,
              celsius_of(t[SPOT_Y * COLUMNS + SPOT_X]));
        CHECK(spot->alarm == QUILLET_ALARM_NONE, "spot alarm %d", spot->alarm);
    }

    /* a copy of the buffer carries the same measurement */
    GstBuffer* copy = gst_buffer_copy(buffer);
    const GstQuilletMeta* copied = gst_buffer_get_quillet_meta(copy);
    CHECK(copied != NULL && copied != meta && copied->sequence == meta->sequence &&
              copied->regions[0].max_c == meta->regions[0].max_c,
          "the copy's meta differs");
    gst_buffer_unref(copy);
    gst_buffer_unmap(buffer, &map);
}

/* ---- the sink: a GstBaseSink whose render checks the buffer ---- */

typedef struct {
    GstBaseSink parent;
} MetaCheckSink;
typedef struct {
    GstBaseSinkClass parent_class;
} MetaCheckSinkClass;

G_DEFINE_TYPE(MetaCheckSink, meta_check_sink, GST_TYPE_BASE_SINK)

static GstFlowReturn meta_check_render(GstBaseSink* sink, GstBuffer* buffer)
{
    (void)sink;
    buffers_seen++;
    if (replay == NULL) {
        check_buffer(buffer);
        return GST_FLOW_OK;
    }
    const GstQuilletMeta* meta = gst_buffer_get_quillet_meta(buffer);
    if (meta == NULL || meta->region_count != 1 || strcmp(meta->regions[0].name, "rec") != 0 ||
        !(meta->regions[0].max_c >= meta->regions[0].min_c)) {
        fprintf(stderr, "meta_test: buffer %d: not the recording's region (%d regions)\n",
                buffers_seen, meta != NULL ? meta->region_count : -1);
        failures++;
    }
    return GST_FLOW_OK;
}

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void meta_check_sink_class_init(MetaCheckSinkClass* klass)
{
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "meta check", "Sink", "checks quillet metas",
                                          "tests");
    gst_element_class_add_static_pad_template(element, &sink_template);
    GST_BASE_SINK_CLASS(klass)->render = meta_check_render;
}

static void meta_check_sink_init(MetaCheckSink* sink)
{
    gst_base_sink_set_sync(GST_BASE_SINK(sink), FALSE);
}

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    gst_element_register(NULL, "metacheck", GST_RANK_NONE, meta_check_sink_get_type());

    GstElement* pipeline = gst_pipeline_new("meta");
    GstElement* src = gst_element_factory_make("quilletsrc", NULL);
    GstElement* sink = gst_element_factory_make("metacheck", NULL);
    if (src == NULL || sink == NULL) {
        fprintf(stderr, "meta_test: no quilletsrc (GST_PLUGIN_PATH?)\n");
        return 1;
    }
    if (argc > 2 && strcmp(argv[1], "--replay") == 0) {
        replay = argv[2];
        char camera[4096];
        snprintf(camera, sizeof camera, "replay:%s", replay);
        g_object_set(src, "camera", camera, "format", 0, "num-buffers", BUFFERS, NULL);
    } else {
        g_object_set(src, "camera", "sim-fast", "format", 0, "num-buffers", BUFFERS, "settings",
                     settings, NULL);
    }
    gst_bin_add_many(GST_BIN(pipeline), src, sink, NULL);
    gst_element_link(src, sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    /* a bound that only tells a hang from an end */
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    if (message == NULL) {
        fprintf(stderr, "meta_test: neither the end of the stream nor an error\n");
        failures++;
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = NULL;
        gst_message_parse_error(message, &error, NULL);
        fprintf(stderr, "meta_test: error: %s\n", error->message);
        g_error_free(error);
        failures++;
    }
    if (message != NULL) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (buffers_seen != BUFFERS) {
        fprintf(stderr, "meta_test: %d buffers, not %d\n", buffers_seen, BUFFERS);
        failures++;
    }
    printf("meta_test: %d buffers, %d failures\n", buffers_seen, failures);
    return failures == 0 ? 0 : 1;
}
