// DESIGN: who runs what.
//
//  - The application's threads set the properties and change the state. Every property lives
//    under the object lock; format, palette and orientation are read once, by start, and hold
//    until stop (GStreamer lets them change only below PAUSED).
//  - start (READY to PAUSED) opens the camera, gives it the settings and starts the taker of
//    frames (frame_queue.h), so that every frame from the first is kept however long the
//    pipeline takes to get going; stop (PAUSED to READY) stops the taker and closes the camera.
//    GstBaseSrc calls stop only once the streaming thread has left create, so neither goes
//    under it. The settings may change while the camera runs: a setter applies them to the
//    camera under settings_lock, which start and stop also take around the handle, so a setter
//    never uses a closed handle.
//  - The streaming thread runs create: it takes the oldest frame of the queue into a buffer of
//    the pool. unlock (a flush, or a state change down) sets the queue flushing, which wakes it.
#include "quilletsrc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include <gst/base/gstpushsrc.h>

#include "frame_queue.h"
#include "meta.h"
#include "picture.h"
#include "quillet.h"
#include "quillet/internal/measurement.h"
#include "quillet/internal/palettes.h"

// The flag that makes a handle outlive its device; defined here until quillet.h has it.
#ifndef QUILLET_RECONNECT
#define QUILLET_RECONNECT 8
#endif

GST_DEBUG_CATEGORY_STATIC(quillet_src_debug);
#define GST_CAT_DEFAULT quillet_src_debug

namespace {

constexpr int frame_columns = 256;
constexpr int frame_rows = 192;
constexpr size_t frame_values = static_cast<size_t>(frame_columns) * frame_rows;
// Frames the queue holds for a pipeline that is slow for a moment: 320 ms of the camera.
constexpr size_t queue_slots = 8;
// The camera's stream: 25 frames a second, so a frame is 40 ms old when it is whole.
constexpr int fps = 25;

} // namespace

// The measurement settings and regions of a camera.
struct settings_t {
    quillet_measurement_t measurement;
    quillet_region_t regions[QUILLET_MAX_REGIONS];
    gint region_count;
};

struct GstQuilletSrc {
    GstPushSrc parent;

    // Properties, under the object lock.
    gchar* camera;
    quillet_src_format_t format;
    gchar* palette;
    gint rotate;
    gboolean mirror;
    gboolean flip;
    gboolean reconnect;
    gboolean live;

    // The settings in force and the handle they go to, under settings_lock. The handle is
    // written by start and stop only. The camera measures with them from frame from_sequence
    // on, with previous before it (a frame is measured as it is cut, and a change takes from the
    // next cut). given: a settings text was taken, so start gives the camera its settings before
    // the first frame is pushed. settings_error holds why the last text set while no camera ran
    // was refused (start refuses to run with it), or NULL.
    GMutex settings_lock;
    quillet_camera_t* handle;
    settings_t settings;
    settings_t previous;
    guint64 from_sequence;
    gboolean given;
    gchar* settings_error;

    // What start fixed for the run, read by the streaming thread and get_caps.
    quillet_src_format_t run_format;
    view_orientation_t run_orientation;
    bool run_palette;         // colour the object temperatures (else the library's own picture)
    uint8_t run_colours[768]; // the palette's, blue, green, red, coldest first

    // The taker of frames, made by start and stopped by stop (frame_queue.h for its threads);
    // the pointer is written under the object lock, and unlock, which may come from another
    // thread, reads it under that lock.
    frame_queue_t* queue;

    // The streaming thread's own.
    gint64 first_timestamp_ns; // of the first frame pushed, for a source that is not live
    gint64 live_shift_ns;      // live: how much earlier than PLAYING the first frame was taken
    gboolean have_first;
    guint64 last_pushed; // the sequence of the frame pushed last, to tell a gap
    guint8* frame_bgrx;  // the picture in the frame's layout, before it is turned
};

struct GstQuilletSrcClass {
    GstPushSrcClass parent_class;
};

G_DEFINE_TYPE(GstQuilletSrc, gst_quillet_src, GST_TYPE_PUSH_SRC)

namespace {

enum {
    PROP_0,
    PROP_CAMERA,
    PROP_FORMAT,
    PROP_PALETTE,
    PROP_ROTATE,
    PROP_MIRROR,
    PROP_FLIP,
    PROP_RECONNECT,
    PROP_SETTINGS,
    PROP_IS_LIVE
};

GType format_get_type(void)
{
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {
            {QUILLET_SRC_TEMPERATURES,
             "GRAY16_LE 256 x 192: the temperatures, 1/16 kelvin (degrees Celsius = value / 16 - "
             "273.15)",
             "temperatures"},
            {QUILLET_SRC_PICTURE,
             "BGRx: the colour picture, in the palette and orientation of palette, rotate, "
             "mirror and flip",
             "picture"},
            {QUILLET_SRC_RAW,
             "GRAY16_LE 256 x 384: the camera's frame as sent, its picture half (Y14 samples) "
             "above its temperature half",
             "raw"},
            {0, nullptr, nullptr}};
        GType made = g_enum_register_static("GstQuilletSrcFormat", values);
        g_once_init_leave(&type, made);
    }
    return static_cast<GType>(type);
}

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) GRAY16_LE, width = (int) 256, "
                    "height = (int) { 192, 384 }, framerate = (fraction) 25/1, "
                    "pixel-aspect-ratio = (fraction) 1/1; "
                    "video/x-raw, format = (string) BGRx, width = (int) { 192, 256 }, "
                    "height = (int) { 192, 256 }, framerate = (fraction) 25/1, "
                    "pixel-aspect-ratio = (fraction) 1/1"));

// The bytes of one buffer of a format.
size_t buffer_bytes(quillet_src_format_t format)
{
    switch (format) {
    case QUILLET_SRC_TEMPERATURES:
        return QUILLET_TEMPERATURE_BYTES;
    case QUILLET_SRC_RAW:
        return QUILLET_RAW_BYTES;
    default:
        return picture_bgrx_bytes;
    }
}

// The one caps of a format in an orientation.
GstCaps* caps_of(quillet_src_format_t format, const view_orientation_t& o)
{
    int width = frame_columns;
    int height = format == QUILLET_SRC_RAW ? 2 * frame_rows : frame_rows;
    const char* pixels = "GRAY16_LE";
    if (format == QUILLET_SRC_PICTURE) {
        picture_size(o, &width, &height);
        pixels = "BGRx";
    }
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, pixels, "width", G_TYPE_INT,
                               width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                               fps, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

// Why a palette name is refused, or an empty text when it is unset or known.
std::string palette_refusal(const char* name)
{
    if (name == nullptr || name[0] == '\0' || view_palette_known(name)) {
        return "";
    }
    return std::string("palette must be one of ") + view_palette_names() +
           " (or unset, the "
           "library's own picture), not \"" +
           name + "\"";
}

// Reads a settings text onto *settings (as a camera's /set does: each key given replaces its
// field, "regions" the whole list). true, or false with the reason in *why and nothing changed.
bool settings_read(const char* text, settings_t* settings, std::string* why)
{
    if (text == nullptr || text[0] == '\0') {
        return true;
    }
    settings_t next = *settings;
    int count = 0;
    int given = 0;
    char reason[MEASUREMENT_REASON_BYTES + 64] = "";
    if (measurement_from_json(text, &next.measurement, next.regions, &count, &given, reason,
                              sizeof reason) != 0) {
        *why = reason;
        return false;
    }
    if (given != 0) {
        next.region_count = count;
    } else {
        std::copy(settings->regions, settings->regions + settings->region_count, next.regions);
    }
    *settings = next;
    return true;
}

// Gives settings to the camera and notes from which frame they hold; the caller holds
// settings_lock and the handle is open. true, or false with the library's reason in *why (the
// settings that held stay in force: the parser has checked what the library checks, so a
// refusal here leaves nothing half set but in a library that checks more).
bool settings_apply(GstQuilletSrc* self, const settings_t& next, std::string* why)
{
    int rc = quillet_camera_set_measurement(self->handle, &next.measurement);
    if (rc == QUILLET_OK) {
        rc = quillet_camera_set_regions(self->handle, next.regions, next.region_count);
    }
    if (rc != QUILLET_OK) {
        quillet_camera_set_measurement(self->handle, &self->settings.measurement);
        *why = std::string("the camera refused the settings: ") + quillet_error_text(rc);
        return false;
    }
    // every frame cut by now was measured before the change; the next is measured after it
    quillet_status_t status{};
    status.size = sizeof status;
    quillet_camera_status(self->handle, &status);
    self->previous = self->settings;
    self->settings = next;
    self->from_sequence = status.frames + 1;
    return true;
}

void set_settings(GstQuilletSrc* self, const char* text)
{
    std::string why;
    g_mutex_lock(&self->settings_lock);
    settings_t next = self->settings;
    bool taken = settings_read(text, &next, &why);
    if (taken && self->handle != nullptr) {
        taken = settings_apply(self, next, &why);
    } else if (taken) {
        self->settings = next;
    }
    if (taken) {
        self->given = self->given || (text != nullptr && text[0] != '\0');
        g_clear_pointer(&self->settings_error, g_free);
    } else if (self->handle == nullptr) {
        g_free(self->settings_error);
        self->settings_error = g_strdup(why.c_str());
    }
    const bool running = self->handle != nullptr;
    g_mutex_unlock(&self->settings_lock);
    if (!taken && running) {
        // the camera keeps the settings it had; the application hears why on the bus
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("settings refused: %s", why.c_str()),
                            (nullptr));
    } else if (!taken) {
        GST_WARNING_OBJECT(self, "settings refused: %s", why.c_str());
    }
}

gchar* get_settings(GstQuilletSrc* self)
{
    g_mutex_lock(&self->settings_lock);
    const std::string json = measurement_to_json(
        &self->settings.measurement, self->settings.regions, self->settings.region_count);
    g_mutex_unlock(&self->settings_lock);
    return g_strdup(json.c_str());
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(object);
    if (id == PROP_SETTINGS) {
        set_settings(self, g_value_get_string(value));
        return;
    }
    if (id == PROP_IS_LIVE) {
        gst_base_src_set_live(GST_BASE_SRC(self), g_value_get_boolean(value));
        return;
    }
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_CAMERA:
        g_free(self->camera);
        self->camera = g_value_dup_string(value);
        break;
    case PROP_FORMAT:
        self->format = static_cast<quillet_src_format_t>(g_value_get_enum(value));
        break;
    case PROP_PALETTE:
        g_free(self->palette);
        self->palette = g_value_dup_string(value);
        break;
    case PROP_ROTATE:
        self->rotate = g_value_get_int(value);
        break;
    case PROP_MIRROR:
        self->mirror = g_value_get_boolean(value);
        break;
    case PROP_FLIP:
        self->flip = g_value_get_boolean(value);
        break;
    case PROP_RECONNECT:
        self->reconnect = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(object);
    if (id == PROP_SETTINGS) {
        g_value_take_string(value, get_settings(self));
        return;
    }
    if (id == PROP_IS_LIVE) {
        g_value_set_boolean(value, gst_base_src_is_live(GST_BASE_SRC(self)));
        return;
    }
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_CAMERA:
        g_value_set_string(value, self->camera);
        break;
    case PROP_FORMAT:
        g_value_set_enum(value, self->format);
        break;
    case PROP_PALETTE:
        g_value_set_string(value, self->palette);
        break;
    case PROP_ROTATE:
        g_value_set_int(value, self->rotate);
        break;
    case PROP_MIRROR:
        g_value_set_boolean(value, self->mirror);
        break;
    case PROP_FLIP:
        g_value_set_boolean(value, self->flip);
        break;
    case PROP_RECONNECT:
        g_value_set_boolean(value, self->reconnect);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(object);
    g_free(self->camera);
    g_free(self->palette);
    g_free(self->settings_error);
    g_mutex_clear(&self->settings_lock);
    G_OBJECT_CLASS(gst_quillet_src_parent_class)->finalize(object);
}

// The caps of the settings the element has now (or runs with, once started).
GstCaps* get_caps(GstBaseSrc* base, GstCaps* filter)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(base);
    GST_OBJECT_LOCK(self);
    view_orientation_t o;
    o.rotate = self->rotate;
    o.mirror = self->mirror != FALSE;
    o.flip = self->flip != FALSE;
    quillet_src_format_t format = self->format;
    GST_OBJECT_UNLOCK(self);
    if (!view_rotation_valid(o.rotate)) {
        o.rotate = 0; // start refuses it; until then the caps of the unturned picture
    }
    GstCaps* caps = caps_of(format, o);
    if (filter != nullptr) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

// A pool whose buffers hold a whole frame: GstBaseSrc's own would take its size from
// downstream, which may give none.
gboolean decide_allocation(GstBaseSrc* base, GstQuery* query)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(base);
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    const guint needed = static_cast<guint>(buffer_bytes(self->run_format));
    GstBufferPool* pool = nullptr;
    guint size = 0, min = 0, max = 0;
    const bool offered = gst_query_get_n_allocation_pools(query) > 0;
    if (offered) {
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    }
    if (pool == nullptr) {
        pool = gst_buffer_pool_new();
    }
    size = std::max(size, needed);
    if (offered) {
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    } else {
        gst_query_add_allocation_pool(query, pool, size, min, max);
    }
    gst_object_unref(pool);
    return GST_BASE_SRC_CLASS(gst_quillet_src_parent_class)->decide_allocation(base, query);
}

// Opens the camera and gives it the settings; any refusal goes to the bus as an error.
gboolean start(GstBaseSrc* base)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(base);
    GST_OBJECT_LOCK(self);
    gchar* camera = g_strdup(self->camera);
    const quillet_src_format_t format = self->format;
    view_orientation_t o;
    o.rotate = self->rotate;
    o.mirror = self->mirror != FALSE;
    o.flip = self->flip != FALSE;
    const std::string palette_why = palette_refusal(self->palette);
    const std::string palette = self->palette != nullptr ? self->palette : "";
    const uint32_t flags = self->reconnect ? QUILLET_RECONNECT : 0;
    GST_OBJECT_UNLOCK(self);

    if (!view_rotation_valid(o.rotate)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("rotate must be 0, 90, 180 or 270, not %d", o.rotate), (nullptr));
        g_free(camera);
        return FALSE;
    }
    if (format == QUILLET_SRC_PICTURE && !palette_why.empty()) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", palette_why.c_str()), (nullptr));
        g_free(camera);
        return FALSE;
    }
    g_mutex_lock(&self->settings_lock);
    if (self->settings_error != nullptr) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("settings refused: %s", self->settings_error),
                          (nullptr));
        g_mutex_unlock(&self->settings_lock);
        g_free(camera);
        return FALSE;
    }
    g_mutex_unlock(&self->settings_lock);

    frame_queue_t* queue = frame_queue_make(format == QUILLET_SRC_RAW, queue_slots);
    if (queue == nullptr) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("no memory for the frames"), (nullptr));
        g_free(camera);
        return FALSE;
    }
    quillet_options_t options{};
    options.size = sizeof options;
    options.camera = camera;
    options.flags = flags;
    quillet_camera_t* handle = nullptr;
    const int rc = quillet_open(&options, &handle);
    if (rc != QUILLET_OK) {
        frame_queue_stop(queue);
        const char* hint = "";
        if (rc == QUILLET_E_ARGUMENT && flags != 0) {
            hint = " (this libquillet cannot reconnect: leave reconnect off)";
        }
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                          ("could not open the camera %s: %s%s", camera ? camera : "(default)",
                           quillet_error_text(rc), hint),
                          ("quillet_open returned %d", rc));
        g_free(camera);
        return FALSE;
    }
    g_free(camera);

    std::string why;
    g_mutex_lock(&self->settings_lock);
    self->handle = handle;
    self->from_sequence = 1;
    bool applied = true;
    guint64 skip = 0;
    if (self->given) {
        const settings_t next = self->settings;
        applied = settings_apply(self, next, &why);
        // the frames cut before the camera had the settings are not pushed: each buffer's
        // measurement is the one the element was given
        skip = self->from_sequence - 1;
    }
    self->previous = self->settings;
    if (!applied) {
        self->handle = nullptr;
    }
    g_mutex_unlock(&self->settings_lock);
    if (!applied) {
        frame_queue_stop(queue);
        quillet_close(handle);
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", why.c_str()), (nullptr));
        return FALSE;
    }

    self->run_format = format;
    self->run_orientation = o;
    self->run_palette = !palette.empty();
    if (self->run_palette) {
        const std::vector<uint8_t> colours =
            view_palette_colours(view_palette_from_name(palette.c_str()));
        std::copy(colours.begin(), colours.end(), self->run_colours);
    }
    self->have_first = FALSE;
    if (!frame_queue_start(queue, handle, skip)) {
        frame_queue_stop(queue);
        g_mutex_lock(&self->settings_lock);
        self->handle = nullptr;
        g_mutex_unlock(&self->settings_lock);
        quillet_close(handle);
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("no thread to take the frames"), (nullptr));
        return FALSE;
    }
    GST_OBJECT_LOCK(self);
    self->queue = queue;
    GST_OBJECT_UNLOCK(self);
    self->frame_bgrx = static_cast<guint8*>(g_malloc(picture_bgrx_bytes));
    return TRUE;
}

gboolean stop(GstBaseSrc* base)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(base);
    // the taker first: it waits on the handle
    GST_OBJECT_LOCK(self);
    frame_queue_t* queue = self->queue;
    self->queue = nullptr;
    GST_OBJECT_UNLOCK(self);
    frame_queue_stop(queue);
    g_mutex_lock(&self->settings_lock);
    quillet_camera_t* handle = self->handle;
    self->handle = nullptr;
    g_mutex_unlock(&self->settings_lock);
    if (handle != nullptr) {
        quillet_close(handle);
    }
    g_clear_pointer(&self->frame_bgrx, g_free);
    return TRUE;
}

// A flush wakes create; a live source that resumes drops the frames taken while it was paused.
gboolean unlock(GstBaseSrc* base)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(base);
    GST_OBJECT_LOCK(self);
    if (self->queue != nullptr) {
        frame_queue_set_flushing(self->queue, true, false);
    }
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

gboolean unlock_stop(GstBaseSrc* base)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(base);
    const bool live = gst_base_src_is_live(base) != FALSE;
    GST_OBJECT_LOCK(self);
    if (self->queue != nullptr) {
        frame_queue_set_flushing(self->queue, false, live);
    }
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

// A live source answers with a frame's age: a frame is whole 40 ms after its first row.
gboolean query(GstBaseSrc* base, GstQuery* q)
{
    if (GST_QUERY_TYPE(q) == GST_QUERY_LATENCY) {
        const GstClockTime frame = GST_SECOND / fps;
        gst_query_set_latency(q, gst_base_src_is_live(base), frame, frame);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_quillet_src_parent_class)->query(base, q);
}

gint64 monotonic_now_ns(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<gint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The buffer's time. Live: the frame's fetch time in the pipeline's running time. The frames
// taken after the camera opened but before the pipeline played (at most the queue's) come
// first, so the times are shifted by how much earlier than PLAYING the first of them was taken:
// every time stays its frame's, plus one constant, and they rise as the frames came. Not live:
// the time since the first frame pushed.
GstClockTime frame_pts(GstQuilletSrc* self, gint64 timestamp_ns)
{
    GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
    const bool live = gst_base_src_is_live(GST_BASE_SRC(self)) && clock != nullptr;
    gint64 running = 0;
    if (live) {
        const GstClockTime clock_now = gst_clock_get_time(clock);
        const GstClockTime base_time = gst_element_get_base_time(GST_ELEMENT(self));
        const gint64 age = std::max<gint64>(0, monotonic_now_ns() - timestamp_ns);
        running = static_cast<gint64>(clock_now - base_time) - age;
    }
    if (clock != nullptr) {
        gst_object_unref(clock);
    }
    if (!self->have_first) {
        self->first_timestamp_ns = timestamp_ns;
        self->live_shift_ns = std::max<gint64>(0, -running);
        self->have_first = TRUE;
    }
    const gint64 pts =
        live ? running + self->live_shift_ns : timestamp_ns - self->first_timestamp_ns;
    return static_cast<GstClockTime>(std::max<gint64>(0, pts));
}

// The flow return of a camera that ended: a recording's end, a frame budget or a stop is the
// end of the stream; anything else is an error on the bus.
GstFlowReturn ended(GstQuilletSrc* self)
{
    quillet_status_t status{};
    status.size = sizeof status;
    quillet_camera_status(self->handle, &status);
    switch (status.end_reason) {
    case QUILLET_END_SOURCE_ENDED:
    case QUILLET_END_BUDGET:
    case QUILLET_END_STOPPED:
        GST_DEBUG_OBJECT(self, "the camera's stream ended (%d)", status.end_reason);
        return GST_FLOW_EOS;
    case QUILLET_END_FAILURES:
        GST_ELEMENT_ERROR(self, RESOURCE, READ,
                          ("the camera failed: three fetches of a frame in a row failed"),
                          ("%" G_GUINT64_FORMAT " failed fetches", status.failed_fetches));
        return GST_FLOW_ERROR;
    default:
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("the camera's capture ended"),
                          ("end reason %d", status.end_reason));
        return GST_FLOW_ERROR;
    }
}

void attach_meta(GstQuilletSrc* self, GstBuffer* buffer, const frame_slot_t& slot)
{
    const quillet_frame_t& frame = slot.frame;
    GstQuilletMeta* meta = reinterpret_cast<GstQuilletMeta*>(
        gst_buffer_add_meta(buffer, quillet_meta_get_info(), nullptr));
    meta->sequence = frame.sequence;
    meta->timestamp_ns = frame.timestamp_ns;
    quillet_meta_set_statistics(meta, slot.celsius.data());
    g_mutex_lock(&self->settings_lock);
    const settings_t& used =
        frame.sequence >= self->from_sequence ? self->settings : self->previous;
    meta->measurement = used.measurement;
    const gint set = used.region_count;
    std::copy(used.regions, used.regions + set, meta->regions_set);
    g_mutex_unlock(&self->settings_lock);
    // the results the library measured the frame with: the element's regions, or where it set
    // none, a recording's own (their definitions then unknown here: regions_set left zero)
    const gint count = std::min<gint>(frame.region_count, QUILLET_MAX_REGIONS);
    meta->region_count = count;
    for (gint i = 0; i < meta->region_count; ++i) {
        meta->regions[i] = slot.results[i];
        if (slot.results[i].alarm != QUILLET_ALARM_NONE) {
            ++meta->alarm_count;
        }
    }
}

// A buffer of the pool (or a new one) of bytes, mapped for writing: the buffer, or NULL with
// *flow set (an error posted).
GstBuffer* writable_buffer(GstQuilletSrc* self, size_t bytes, GstMapInfo* map, GstFlowReturn* flow)
{
    GstBuffer* buffer = nullptr;
    GstBufferPool* pool = gst_base_src_get_buffer_pool(GST_BASE_SRC(self));
    if (pool != nullptr) {
        *flow = gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr);
        gst_object_unref(pool);
        if (*flow != GST_FLOW_OK) {
            return nullptr;
        }
    } else {
        buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    }
    if (buffer == nullptr || gst_buffer_get_size(buffer) < bytes ||
        !gst_buffer_map(buffer, map, GST_MAP_WRITE)) {
        if (buffer != nullptr) {
            gst_buffer_unref(buffer);
        }
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("no buffer of %zu bytes", bytes),
                          (nullptr));
        *flow = GST_FLOW_ERROR;
        return nullptr;
    }
    return buffer;
}

GstFlowReturn create(GstPushSrc* push, GstBuffer** out)
{
    GstQuilletSrc* self = reinterpret_cast<GstQuilletSrc*>(push);
    frame_slot_t* slot = nullptr;
    int code = 0;
    switch (frame_queue_next(self->queue, &slot, &code)) {
    case FRAME_FLUSHING:
        return GST_FLOW_FLUSHING;
    case FRAME_ENDED:
        if (code == QUILLET_E_ENDED) {
            return ended(self);
        }
        GST_ELEMENT_ERROR(self, RESOURCE, READ,
                          ("could not take a frame: %s", quillet_error_text(code)),
                          ("quillet_camera_wait_frame returned %d", code));
        return GST_FLOW_ERROR;
    default:
        break;
    }

    const size_t bytes = buffer_bytes(self->run_format);
    GstMapInfo map;
    GstFlowReturn flow = GST_FLOW_OK;
    GstBuffer* buffer = writable_buffer(self, bytes, &map, &flow);
    if (buffer == nullptr) {
        frame_queue_release(self->queue, slot);
        return flow;
    }
    switch (self->run_format) {
    case QUILLET_SRC_TEMPERATURES:
        std::memcpy(map.data, slot->temperature.data(), QUILLET_TEMPERATURE_BYTES);
        break;
    case QUILLET_SRC_RAW:
        std::memcpy(map.data, slot->raw.data(), QUILLET_RAW_BYTES);
        break;
    default:
        if (self->run_palette) {
            picture_from_celsius(slot->celsius.data(), self->run_colours, self->frame_bgrx);
        } else {
            picture_from_exported(slot->bgr.data(), self->frame_bgrx);
        }
        picture_orient(self->frame_bgrx, self->run_orientation, map.data);
        break;
    }
    gst_buffer_unmap(buffer, &map);
    gst_buffer_set_size(buffer, static_cast<gssize>(bytes));
    const quillet_frame_t& frame = slot->frame;
    if (self->have_first && frame.sequence > self->last_pushed + 1) {
        GST_INFO_OBJECT(self,
                        "frames %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT
                        " not pushed: the pipeline was slower than the camera (%" G_GUINT64_FORMAT
                        " dropped by the queue so far)",
                        self->last_pushed + 1, frame.sequence - 1,
                        frame_queue_dropped(self->queue));
    }
    self->last_pushed = frame.sequence;
    GST_BUFFER_PTS(buffer) = frame_pts(self, frame.timestamp_ns);
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / fps;
    GST_BUFFER_OFFSET(buffer) = frame.sequence;
    GST_BUFFER_OFFSET_END(buffer) = frame.sequence + 1;
    attach_meta(self, buffer, *slot);
    frame_queue_release(self->queue, slot);
    *out = buffer;
    return GST_FLOW_OK;
}

} // namespace

static void gst_quillet_src_class_init(GstQuilletSrcClass* klass)
{
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(quillet_src_debug, "quilletsrc", 0, "quillet thermal camera source");

    object->set_property = set_property;
    object->get_property = get_property;
    object->finalize = finalize;

    const GParamFlags ready = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                       GST_PARAM_MUTABLE_READY);
    const GParamFlags playing = static_cast<GParamFlags>(
        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        object, PROP_CAMERA,
        g_param_spec_string("camera", "Camera",
                            "The camera, as libquillet names it: auto, auto:N, sim, sim:N, "
                            "sim-fast, replay:FILE, replay-fast:FILE, v4l2:/dev/videoN, "
                            "usb:BUS-PORT (unset: the QUILLET_CAMERA environment variable, else "
                            "auto)",
                            nullptr, ready));
    g_object_class_install_property(object, PROP_FORMAT,
                                    g_param_spec_enum("format", "Format", "What each buffer holds",
                                                      format_get_type(), QUILLET_SRC_PICTURE,
                                                      ready));
    g_object_class_install_property(
        object, PROP_PALETTE,
        g_param_spec_string("palette", "Palette",
                            "The palette of format picture: unset, the library's own picture (as "
                            "quillet capture writes it); or one of the view's, library-1, "
                            "library-2, white-hot, black-hot, iron, rainbow, colouring the object "
                            "temperatures over each frame's range as quillet view does",
                            nullptr, ready));
    g_object_class_install_property(
        object, PROP_ROTATE,
        g_param_spec_int("rotate", "Rotate",
                         "Degrees clockwise the picture of format picture is turned: 0, 90, 180 "
                         "or 270 (0: the camera's own orientation, 256 x 192; 90 and 270 give "
                         "192 x 256)",
                         0, 270, 0, ready));
    g_object_class_install_property(
        object, PROP_MIRROR,
        g_param_spec_boolean("mirror", "Mirror",
                             "After the turn, left and right swapped (format picture)", FALSE,
                             ready));
    g_object_class_install_property(
        object, PROP_FLIP,
        g_param_spec_boolean("flip", "Flip",
                             "After the mirror, top and bottom swapped (format picture)", FALSE,
                             ready));
    g_object_class_install_property(
        object, PROP_RECONNECT,
        g_param_spec_boolean("reconnect", "Reconnect",
                             "Keep the camera when its device is lost and stream on once the same "
                             "device is back, the frame numbers unbroken",
                             FALSE, ready));
    g_object_class_install_property(
        object, PROP_SETTINGS,
        g_param_spec_string(
            "settings", "Settings",
            "The measurement settings and regions as the JSON text of a camera's /set: keys "
            "emissivity, reflected_c, air_c, humidity, distance_m, window_transmission, "
            "window_c, planck (five numbers) and regions (objects of name, kind spot/box/line, "
            "x0, y0, x1, y1, emissivity, above_c, below_c, hysteresis_k). Each key given "
            "replaces its setting, regions the whole list; may be set while playing. Read back, "
            "the settings in force",
            nullptr, playing));
    g_object_class_install_property(
        object, PROP_IS_LIVE,
        g_param_spec_boolean("is-live", "Is live",
                             "A live source (the buffers timed by when the camera took them, "
                             "nothing before PLAYING); off, the first buffer is at 0 and the "
                             "pipeline prerolls",
                             TRUE, ready));

    gst_element_class_set_static_metadata(
        element, "quillet thermal camera source", "Source/Video",
        "The frames of a 256 x 192 USB thermal camera through libquillet: its temperatures "
        "(GRAY16_LE, 1/16 kelvin), its colour picture (BGRx) or its frame as sent, each buffer "
        "with a GstQuilletMeta (gst/quillet/quillet-meta.h) of the temperatures' scale, the "
        "frame's statistics and its regions' results and alarms",
        "the quillet developers");
    gst_element_class_add_static_pad_template(element, &src_template);

    base->get_caps = get_caps;
    base->decide_allocation = decide_allocation;
    base->start = start;
    base->stop = stop;
    base->unlock = unlock;
    base->unlock_stop = unlock_stop;
    base->query = query;
    push->create = create;

    gst_type_mark_as_plugin_api(format_get_type(), static_cast<GstPluginAPIFlags>(0));
}

static void gst_quillet_src_init(GstQuilletSrc* self)
{
    g_mutex_init(&self->settings_lock);
    self->format = QUILLET_SRC_PICTURE;
    quillet_measurement_defaults(&self->settings.measurement);
    self->settings.region_count = 0;
    self->previous = self->settings;
    self->run_orientation = view_orientation_t{};
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
