#include "rtsp/rtsp_server.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/video/video-event.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "rtsp/rtsp_picture.h"

namespace {

// Pictures the appsrc holds for the encoder at most; a newer one pushes the oldest out.
constexpr int queued_pictures = 2;
// How long a stop waits for the media of its last viewers to be taken down.
constexpr int stop_wait_ms = 3000;
// How often sessions whose viewer vanished without a word, and connections that hold no stream,
// are looked for, in seconds.
constexpr guint session_sweep_s = 1;
// A connection that holds no stream this long is closed: one that sends half a request and
// waits, one refused that stays, one whose stream ended (its session timed out, say).
constexpr auto idle_close = std::chrono::seconds(10);

using steady = std::chrono::steady_clock;

// One camera's feed. lock guards appsrc and media (the server's threads set them when the shared
// media is made and clear them when it ends; the camera's thread takes a reference to push).
// A camera's side of the server. appsrc and media are the camera's current media: the server's
// thread sets them as a media is made and clears them as it ends (notifying gone), the clients'
// handlers and the camera's thread (rtsp_server_feed) take a reference of them; all under lock.
// The counters are written by the camera's thread (fed, dropped) and the server's (media_made),
// and only read, for the tests and the bench, by whoever asks; no order between them is needed.
struct rtsp_feed_t {
    rtsp_camera_t camera;
    std::mutex lock;
    std::condition_variable gone;  // appsrc became null
    GstElement* appsrc = nullptr;  // a reference of ours
    GstRTSPMedia* media = nullptr; // a reference of ours, to let go of its signal at the end
    std::atomic<unsigned long long> fed{0};
    std::atomic<unsigned long long> dropped{0};
    std::atomic<unsigned long long> media_made{0};
};

// The password check of Basic authorization: the server's own check only matches a header
// against passwords it holds in clear, so this one asks the command's check instead.
struct rtsp_auth_t {
    GstRTSPAuth parent;
    const std::function<bool(const char*)>* password_ok; // the server's, which outlives it
    GstRTSPToken* token;                                 // what a viewer with the password gets
};
struct rtsp_auth_class_t {
    GstRTSPAuthClass parent;
};

constexpr const char* viewer_role = "viewer";

} // namespace

struct rtsp_server_t {
    rtsp_settings_t settings;
    rtsp_colours_t colours{};
    size_t picture_bytes = 0;
    std::vector<std::unique_ptr<rtsp_feed_t>> feeds;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    GSource* listening = nullptr;
    GSource* sweep = nullptr;
    std::thread thread;
    int port = 0;
    // The connected clients, each with the moment since which it has held no stream
    // (time_point::max() while it holds one); the server's thread and the clients' own share it.
    std::mutex clients_lock;
    std::map<GstRTSPClient*, steady::time_point> clients;
    size_t max_clients = 0; // connections at once; one more is closed as it comes
    // The clients' handlers run on the server's client threads, each inside gate; once stopping
    // is set (the clients are closed by then) they do nothing, and the server may be freed.
    std::mutex gate;
    bool stopping = false;
};

namespace {

gboolean auth_authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx)
{
    auto* self = reinterpret_cast<rtsp_auth_t*>(auth);
    gchar* value = nullptr; // the request's own, not ours to free
    if (ctx->request != nullptr &&
        gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &value, 0) !=
            GST_RTSP_OK) {
        value = nullptr;
    }
    // without a token the server answers 401 and asks for Basic
    if (value != nullptr && (*self->password_ok)(value)) {
        ctx->token = self->token;
    }
    return TRUE;
}

void auth_finalize(GObject* object)
{
    auto* self = reinterpret_cast<rtsp_auth_t*>(object);
    gst_rtsp_token_unref(self->token);
    GObjectClass* parent = G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)));
    parent->finalize(object);
}

void auth_class_init(gpointer klass, gpointer)
{
    GST_RTSP_AUTH_CLASS(klass)->authenticate = auth_authenticate;
    G_OBJECT_CLASS(klass)->finalize = auth_finalize;
}

GType auth_type(void)
{
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType made = g_type_register_static_simple(
            GST_TYPE_RTSP_AUTH, "QuilletRtspPassword", sizeof(rtsp_auth_class_t), auth_class_init,
            sizeof(rtsp_auth_t), nullptr, static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, made);
    }
    return static_cast<GType>(type);
}

GstRTSPAuth* auth_new(const std::function<bool(const char*)>* password_ok)
{
    auto* self = static_cast<rtsp_auth_t*>(g_object_new(auth_type(), nullptr));
    self->password_ok = password_ok;
    self->token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, viewer_role, nullptr);
    return &self->parent;
}

// The elements a media is made of, each with the package that brings it.
int check_elements(std::string* error)
{
    const char* const needed[][2] = {{"appsrc", "gstreamer1.0-plugins-base"},
                                     {"x264enc", "gstreamer1.0-plugins-ugly"},
                                     {"rtph264pay", "gstreamer1.0-plugins-good"}};
    for (const auto& n : needed) {
        GstElementFactory* factory = gst_element_factory_find(n[0]);
        if (factory == nullptr) {
            *error =
                std::string("RTSP needs GStreamer's ") + n[0] + " (apt-get install " + n[1] + ")";
            return -1;
        }
        gst_object_unref(factory);
    }
    return 0;
}

// The media of one camera: its pictures as they come (timed by rtsp_server_feed), H.264 for live
// viewing (no frame waits for a later one, a key frame every second so that a viewer joining
// shows a picture within a second), packed for RTP with the stream's parameters before every
// key frame. One encoder thread: a picture is then one slice, since the parameters sent before
// each slice of a key frame would make a receiver decode it once a slice.
std::string launch_line(int width, int height, int fps)
{
    std::string size = "width=" + std::to_string(width) + ",height=" + std::to_string(height);
    std::string rate = std::to_string(fps);
    return "( appsrc name=src is-live=true format=time do-timestamp=false block=false "
           "max-buffers=" +
           std::to_string(queued_pictures) +
           " leaky-type=downstream caps=video/x-raw,format=I420," + size + ",framerate=" + rate +
           "/1,pixel-aspect-ratio=1/1,colorimetry=bt601 ! x264enc tune=zerolatency "
           "speed-preset=veryfast threads=1 key-int-max=" +
           rate +
           " bitrate=1024 ! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 "
           "pt=96 config-interval=-1 )";
}

void on_media_unprepared(GstRTSPMedia* media, gpointer data)
{
    auto* feed = static_cast<rtsp_feed_t*>(data);
    GstElement* appsrc = nullptr;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        if (feed->media == media) {
            appsrc = feed->appsrc;
            feed->appsrc = nullptr;
            feed->media = nullptr;
            feed->gone.notify_all();
        }
    }
    if (appsrc != nullptr) {
        gst_object_unref(appsrc);
        g_signal_handlers_disconnect_by_data(media, feed);
        g_object_unref(media); // the emission holds a reference of its own
    }
}

void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    auto* feed = static_cast<rtsp_feed_t*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstElement* appsrc = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
    gst_object_unref(bin);
    if (appsrc == nullptr) {
        return;
    }
    g_signal_connect(media, "unprepared", G_CALLBACK(on_media_unprepared), feed);
    GstElement* before = nullptr;
    GstRTSPMedia* before_media = nullptr;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        before = feed->appsrc;
        before_media = feed->media;
        feed->appsrc = appsrc;
        feed->media = GST_RTSP_MEDIA(g_object_ref(media));
    }
    feed->media_made.fetch_add(1);
    if (before != nullptr) {
        // a media still ending when the next was made: it no longer tells this feed anything
        gst_object_unref(before);
        g_signal_handlers_disconnect_by_data(before_media, feed);
        g_object_unref(before_media);
    }
}

// A viewer that joins a media already playing gets a key frame at once, not at the next second.
// The request travels with the pictures (from the appsrc, before its next one), so nothing but
// the media's own thread ever touches the encoder.
void on_play_request(GstRTSPClient*, GstRTSPContext* ctx, gpointer data)
{
    auto* s = static_cast<rtsp_server_t*>(data);
    std::lock_guard<std::mutex> in(s->gate);
    if (s->stopping) {
        return;
    }
    GstElement* appsrc = nullptr;
    for (auto& feed : s->feeds) {
        std::lock_guard<std::mutex> hold(feed->lock);
        if (ctx->media != nullptr && feed->media == ctx->media && feed->appsrc != nullptr) {
            appsrc = GST_ELEMENT(gst_object_ref(feed->appsrc));
        }
    }
    if (appsrc == nullptr) {
        return;
    }
    gst_element_send_event(
        appsrc, gst_video_event_new_downstream_force_key_unit(
                    GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(appsrc);
}

// The camera a request names by its path (/ID, or /ID/... of its stream), or null.
rtsp_feed_t* requested_feed(rtsp_server_t* s, const GstRTSPContext* ctx)
{
    if (ctx->uri == nullptr || ctx->uri->abspath == nullptr) {
        return nullptr;
    }
    std::string path = ctx->uri->abspath;
    for (auto& feed : s->feeds) {
        std::string own = "/" + feed->camera.id;
        if (path == own || path.compare(0, own.size() + 1, own + "/") == 0) {
            return feed.get();
        }
    }
    return nullptr;
}

// The viewers of a camera: the sessions that hold its media now. *own_holds tells whether own
// (null: none) is one of them.
int camera_viewers(rtsp_server_t* s, rtsp_feed_t* feed, GstRTSPSession* own, bool* own_holds)
{
    *own_holds = false;
    GstRTSPMedia* media = nullptr;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        if (feed->media != nullptr) {
            media = GST_RTSP_MEDIA(g_object_ref(feed->media));
        }
    }
    if (media == nullptr) {
        return 0;
    }
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(s->server);
    GList* sessions = gst_rtsp_session_pool_filter(pool, nullptr, nullptr); // each a reference
    int n = 0;
    for (GList* l = sessions; l != nullptr; l = l->next) {
        auto* session = GST_RTSP_SESSION(l->data);
        GList* medias = gst_rtsp_session_filter(session, nullptr, nullptr);
        for (GList* m = medias; m != nullptr; m = m->next) {
            if (gst_rtsp_session_media_get_media(GST_RTSP_SESSION_MEDIA(m->data)) == media) {
                ++n;
                *own_holds = *own_holds || session == own;
                break;
            }
        }
        g_list_free_full(medias, g_object_unref);
    }
    g_list_free_full(sessions, g_object_unref);
    g_object_unref(pool);
    g_object_unref(media);
    return n;
}

// A camera is described to anyone while it has room for one more viewer; when it has none, the
// answer is 503 before anything is made for the request.
GstRTSPStatusCode on_pre_describe(GstRTSPClient*, GstRTSPContext* ctx, gpointer data)
{
    auto* s = static_cast<rtsp_server_t*>(data);
    std::lock_guard<std::mutex> in(s->gate);
    rtsp_feed_t* feed = s->stopping ? nullptr : requested_feed(s, ctx);
    bool own = false;
    if (feed != nullptr && camera_viewers(s, feed, nullptr, &own) >= s->settings.options.viewers) {
        return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    }
    return GST_RTSP_STS_OK;
}

// A SETUP makes a viewer: refused with 503 when the camera has as many as allowed, unless the
// request's own session is already one of them (a stream set up again).
GstRTSPStatusCode on_pre_setup(GstRTSPClient*, GstRTSPContext* ctx, gpointer data)
{
    auto* s = static_cast<rtsp_server_t*>(data);
    std::lock_guard<std::mutex> in(s->gate);
    rtsp_feed_t* feed = s->stopping ? nullptr : requested_feed(s, ctx);
    if (feed == nullptr) {
        return GST_RTSP_STS_OK;
    }
    GstRTSPSession* own = nullptr;
    gchar* value = nullptr; // the request's own
    if (ctx->request != nullptr &&
        gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_SESSION, &value, 0) == GST_RTSP_OK) {
        std::string id(value);
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(s->server);
        own = gst_rtsp_session_pool_find(pool, id.substr(0, id.find(';')).c_str());
        g_object_unref(pool);
    }
    bool holds = false;
    int viewers = camera_viewers(s, feed, own, &holds);
    if (own != nullptr) {
        g_object_unref(own);
    }
    return holds || viewers < s->settings.options.viewers ? GST_RTSP_STS_OK
                                                          : GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

void on_client_closed(GstRTSPClient* client, gpointer data)
{
    auto* s = static_cast<rtsp_server_t*>(data);
    std::lock_guard<std::mutex> in(s->gate);
    if (s->stopping) {
        return;
    }
    std::lock_guard<std::mutex> hold(s->clients_lock);
    s->clients.erase(client);
}

// From the server's thread, once the client it was handed is attached.
gboolean close_client(gpointer data)
{
    gst_rtsp_client_close(GST_RTSP_CLIENT(data));
    return G_SOURCE_REMOVE;
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer data)
{
    auto* s = static_cast<rtsp_server_t*>(data);
    g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), data);
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_pre_describe), data);
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(on_pre_setup), data);
    g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), data);
    bool over = false;
    {
        std::lock_guard<std::mutex> hold(s->clients_lock);
        s->clients[client] = steady::now();
        over = s->clients.size() > s->max_clients;
    }
    if (over) {
        // the client is attached after this signal; it is closed right after that
        GSource* later = g_idle_source_new();
        g_source_set_callback(later, close_client, g_object_ref(client), g_object_unref);
        g_source_attach(later, s->context);
        g_source_unref(later);
    }
}

// Closes the connections that have held no stream for idle_close, and forgets the clients the
// server no longer has.
void sweep_clients(rtsp_server_t* s)
{
    GList* clients = gst_rtsp_server_client_filter(s->server, nullptr, nullptr); // references
    std::vector<GstRTSPClient*> idle;
    std::set<GstRTSPClient*> present;
    steady::time_point now = steady::now();
    for (GList* l = clients; l != nullptr; l = l->next) {
        auto* client = GST_RTSP_CLIENT(l->data);
        GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
        bool holds = sessions != nullptr;
        g_list_free_full(sessions, g_object_unref);
        present.insert(client);
        std::lock_guard<std::mutex> hold(s->clients_lock);
        auto it = s->clients.emplace(client, now).first;
        if (holds) {
            it->second = steady::time_point::max();
        } else if (it->second == steady::time_point::max()) {
            it->second = now;
        } else if (now - it->second >= idle_close) {
            idle.push_back(client);
        }
    }
    {
        std::lock_guard<std::mutex> hold(s->clients_lock);
        for (auto it = s->clients.begin(); it != s->clients.end();) {
            it = present.count(it->first) != 0 ? std::next(it) : s->clients.erase(it);
        }
    }
    for (GstRTSPClient* client : idle) {
        gst_rtsp_client_close(client);
    }
    g_list_free_full(clients, g_object_unref);
}

gboolean sweep_sessions(gpointer data)
{
    auto* s = static_cast<rtsp_server_t*>(data);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(s->server);
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    sweep_clients(s);
    return G_SOURCE_CONTINUE;
}

GstRTSPFilterResult remove_client(GstRTSPServer*, GstRTSPClient*, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

// Quits the loop from inside it: a quit asked for before the loop runs would be lost, and the
// loop would then never end.
gboolean quit_loop(gpointer data)
{
    g_main_loop_quit(static_cast<rtsp_server_t*>(data)->loop);
    return G_SOURCE_REMOVE;
}

gboolean end_viewers(gpointer data)
{
    auto* s = static_cast<rtsp_server_t*>(data);
    gst_rtsp_server_client_filter(s->server, remove_client, nullptr);
    return G_SOURCE_REMOVE;
}

void free_server(rtsp_server_t* s)
{
    if (s->listening != nullptr) {
        g_source_destroy(s->listening);
        g_source_unref(s->listening);
    }
    if (s->sweep != nullptr) {
        g_source_destroy(s->sweep);
        g_source_unref(s->sweep);
    }
    if (s->server != nullptr) {
        g_object_unref(s->server);
    }
    for (auto& feed : s->feeds) {
        if (feed->appsrc != nullptr) {
            gst_object_unref(feed->appsrc);
            g_signal_handlers_disconnect_by_data(feed->media, feed.get());
            g_object_unref(feed->media);
        }
    }
    if (s->loop != nullptr) {
        g_main_loop_unref(s->loop);
    }
    if (s->context != nullptr) {
        g_main_context_unref(s->context);
    }
    delete s;
}

void server_main(rtsp_server_t* s)
{
    g_main_context_push_thread_default(s->context);
    g_main_loop_run(s->loop);
    g_main_context_pop_thread_default(s->context);
}

} // namespace

rtsp_server_t* rtsp_server_start(const rtsp_settings_t& settings,
                                 const std::vector<rtsp_camera_t>& cameras, std::string* error)
{
    GError* failure = nullptr;
    if (!gst_init_check(nullptr, nullptr, &failure)) {
        *error = std::string("GStreamer did not start: ") +
                 (failure != nullptr ? failure->message : "no reason given");
        g_clear_error(&failure);
        return nullptr;
    }
    if (check_elements(error) != 0) {
        return nullptr;
    }
    auto* s = new rtsp_server_t;
    s->settings = settings;
    s->colours = rtsp_palette_colours(settings.options.palette);
    s->picture_bytes = rtsp_picture_bytes(settings.orientation);
    // every camera with all its viewers, and as many again being answered (or refused)
    s->max_clients =
        static_cast<size_t>(std::max(settings.options.viewers, 1)) * (cameras.size() + 1);
    int width = 0, height = 0;
    view_shown_size(settings.orientation, &width, &height);
    s->context = g_main_context_new();
    s->loop = g_main_loop_new(s->context, FALSE);
    s->server = gst_rtsp_server_new();
    std::string service = std::to_string(settings.options.port);
    gst_rtsp_server_set_address(s->server, settings.options.host.c_str());
    gst_rtsp_server_set_service(s->server, service.c_str());
    if (s->settings.password_ok) {
        GstRTSPAuth* auth = auth_new(&s->settings.password_ok);
        gst_rtsp_server_set_auth(s->server, auth);
        g_object_unref(auth);
    }
    // One thread answers every client (the server's default, kept on purpose): a camera's count
    // of viewers is read and the SETUP that adds one is made without another client's between.
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(s->server);
    gst_rtsp_thread_pool_set_max_threads(threads, 1);
    g_object_unref(threads);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(s->server);
    for (const rtsp_camera_t& camera : cameras) {
        auto feed = std::make_unique<rtsp_feed_t>();
        feed->camera = camera;
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, launch_line(width, height, camera.fps).c_str());
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_add_role(factory, viewer_role, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                        G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                        G_TYPE_BOOLEAN, TRUE, nullptr);
        g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), feed.get());
        gst_rtsp_mount_points_add_factory(mounts, ("/" + camera.id).c_str(), factory);
        s->feeds.push_back(std::move(feed));
    }
    g_object_unref(mounts);
    g_signal_connect(s->server, "client-connected", G_CALLBACK(on_client_connected), s);
    s->listening = gst_rtsp_server_create_source(s->server, nullptr, &failure);
    if (s->listening == nullptr) {
        *error = "RTSP cannot listen on " + settings.options.host + ":" + service + ": " +
                 (failure != nullptr ? failure->message : "no reason given");
        g_clear_error(&failure);
        free_server(s);
        return nullptr;
    }
    g_source_attach(s->listening, s->context);
    s->port = gst_rtsp_server_get_bound_port(s->server);
    s->sweep = g_timeout_source_new_seconds(session_sweep_s);
    g_source_set_callback(s->sweep, sweep_sessions, s, nullptr);
    g_source_attach(s->sweep, s->context);
    s->thread = std::thread(server_main, s);
    return s;
}

int rtsp_server_port(const rtsp_server_t* server)
{
    return server->port;
}

void rtsp_server_feed(rtsp_server_t* server, int index, const quillet_frame_t& frame)
{
    if (index < 0 || static_cast<size_t>(index) >= server->feeds.size() ||
        frame.size < offsetof(quillet_frame_t, celsius) + sizeof frame.celsius ||
        frame.celsius == nullptr) {
        return;
    }
    rtsp_feed_t* feed = server->feeds[static_cast<size_t>(index)].get();
    GstElement* appsrc = nullptr;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        if (feed->appsrc != nullptr) {
            appsrc = GST_ELEMENT(gst_object_ref(feed->appsrc));
        }
    }
    if (appsrc == nullptr) {
        return; // nobody watches: nothing is coloured or encoded
    }
    // Each picture is timed by the media's running time as it enters. The appsrc's own clock and
    // base time give it only once the appsrc itself plays: while the media starts, the pipeline
    // hands its clock to every element before each one gets its base time, and a picture timed
    // in between (by the appsrc's timestamping, say) would be stamped with the clock's absolute
    // time, hours ahead, and the viewers' sinks would wait for it that long. A picture fed
    // before the media plays, or while it is paused, is dropped here instead.
    GstClock* clock = gst_element_get_clock(appsrc);
    GstState state = GST_STATE_NULL;
    if (clock == nullptr ||
        gst_element_get_state(appsrc, &state, nullptr, 0) == GST_STATE_CHANGE_FAILURE ||
        state != GST_STATE_PLAYING) {
        if (clock != nullptr) {
            gst_object_unref(clock);
        }
        gst_object_unref(appsrc);
        return;
    }
    GstClockTime base = gst_element_get_base_time(appsrc);
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, server->picture_bytes, nullptr);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        rtsp_picture_i420(frame.celsius, server->colours, server->settings.orientation, map.data);
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = now > base ? now - base : 0;
        GST_BUFFER_DURATION(buffer) =
            gst_util_uint64_scale_int(GST_SECOND, 1, feed->camera.fps > 0 ? feed->camera.fps : 25);
        guint queued = 0;
        g_object_get(appsrc, "current-level-buffers", &queued, nullptr);
        if (queued >= static_cast<guint>(queued_pictures)) {
            feed->dropped.fetch_add(1); // the push below lets the oldest go
        }
        feed->fed.fetch_add(1);
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer); // takes the buffer; never waits
    } else if (buffer != nullptr) {
        gst_buffer_unref(buffer);
    }
    gst_object_unref(appsrc);
}

rtsp_feed_counts_t rtsp_server_counts(rtsp_server_t* server, int index)
{
    rtsp_feed_counts_t counts;
    if (index >= 0 && static_cast<size_t>(index) < server->feeds.size()) {
        rtsp_feed_t& feed = *server->feeds[static_cast<size_t>(index)];
        counts.fed = feed.fed.load();
        counts.dropped = feed.dropped.load();
        counts.media_made = feed.media_made.load();
        std::lock_guard<std::mutex> hold(feed.lock);
        counts.media_live = feed.media != nullptr;
    }
    return counts;
}

void rtsp_server_stop(rtsp_server_t* server)
{
    if (server == nullptr) {
        return;
    }
    // No new viewer; the ones there are told goodbye and their media taken down on the server's
    // thread, which runs until that is done (bounded: a media that never ends is left to the
    // process's end).
    g_source_destroy(server->listening);
    g_main_context_invoke(server->context, end_viewers, server);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stop_wait_ms);
    for (auto& feed : server->feeds) {
        std::unique_lock<std::mutex> hold(feed->lock);
        feed->gone.wait_until(hold, deadline, [&] { return feed->appsrc == nullptr; });
    }
    g_main_context_invoke(server->context, quit_loop, server);
    server->thread.join();
    {
        std::lock_guard<std::mutex> in(server->gate);
        server->stopping = true;
    }
    free_server(server);
}
