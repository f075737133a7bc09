/*
 * Serves the cameras' pictures, temperatures, settings and page over HTTP and WebSocket by means
 * of civetweb. Each request passes on_gate first; on_request then sends it to the JSON lists, to
 * one camera's paths or to the page's files, while a live WebSocket goes through the four on_live
 * handlers. Viewers never touch a camera's buffers: they take shared packs from serve_camera_wait
 * or serve_camera_newest and send them at their own pace. Streams and WebSockets share one count
 * of places, taken by take_viewer and given back when the viewer ends. serve_http_stop raises the
 * stop flag before it waits for civetweb's threads.
 */
#include "serve/serve_http.h"

#include <civetweb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "cli/options.h"
#include "output/json_tree.h"
#include "output/picture_jpeg.h"
#include "quillet/internal/palettes.h"
#include "serve/serve_tls.h"
#include "serve/web_files.h"

// One running server, handed to civetweb's handlers as their data pointer, so it must stay at one
// address until mg_stop has returned. The camera list is filled before civetweb starts and not
// changed after, so worker threads read it without a lock; the cameras themselves are not owned
// here.
struct serve_http_t {
    mg_context* context = nullptr;
    serve_http_settings_t settings;
    std::vector<serve_camera_t*> cameras;
    std::atomic<int> viewers{0}; // streams and WebSockets, of every camera
    // Read by each stream and live sender once a round; a viewer waiting for a frame sees it after
    // at most one viewer_slice_ms.
    std::atomic<bool> stopping{false};
    // The port clients connect to. While a TLS start is under way it briefly holds the loopback
    // port that the front forwards to.
    int port = 0;
    serve_tls_t* tls = nullptr; // HTTPS in front, when there is a certificate
};

namespace {

// How long a viewer waits for a frame before it looks whether it should stop.
constexpr int viewer_slice_ms = 200;
// Worker threads beyond the viewers': for the page's files and the API.
constexpr int spare_threads = 8;

using clock_type = std::chrono::steady_clock;

// Steady time in nanoseconds, subtracted from a pack's timestamp_ns in live_send; the difference
// means something only while both count on the same monotonic clock.
int64_t now_ns(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock_type::now().time_since_epoch())
        .count();
}

// ---- Answers ---------------------------------------------------------------------------------

// An answer, its headers written as they stand: civetweb's header functions stamp a Date with
// gmtime(), whose one buffer its worker threads would share. The connection is not kept for
// another request, as civetweb cannot tell where such an answer ends.
int answer(mg_connection* conn, int status, const char* type, const void* body, size_t size,
           const char* extra_header = nullptr, const char* extra_value = nullptr)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       mg_get_response_code_text(conn, status) + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(size) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                       "Connection: close\r\n";
    if (extra_header != nullptr) {
        head += std::string(extra_header) + ": " + extra_value + "\r\n";
    }
    head += "\r\n";
    mg_disable_connection_keep_alive(conn);
    mg_write(conn, head.data(), head.size());
    const mg_request_info* request = mg_get_request_info(conn);
    // A HEAD answer keeps the Content-Length of the full body but sends none of it.
    if (size > 0 && std::strcmp(request->request_method, "HEAD") != 0) {
        mg_write(conn, body, size);
    }
    return status;
}

int answer_json(mg_connection* conn, int status, const std::string& json)
{
    return answer(conn, status, "application/json", json.data(), json.size());
}

// A refusal: its code and one line that says what was wrong. Written as it stands, as answer's
// are (a WebSocket's handshake is no plain HTTP answer to civetweb's header functions either);
// the connection may hold an unread body, so it is not kept for another request.
int refuse(mg_connection* conn, int status, const std::string& reason,
           const char* extra_header = nullptr, const char* extra_value = nullptr)
{
    std::string json = serve_error_json(reason);
    std::string extra;
    if (extra_header != nullptr) {
        extra = std::string(extra_header) + ": " + extra_value + "\r\n";
    }
    mg_disable_connection_keep_alive(conn);
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + mg_get_response_code_text(conn, status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
        "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extra + "\r\n";
    mg_write(conn, head.data(), head.size());
    mg_write(conn, json.data(), json.size());
    // The status goes back to civetweb as the request handler's result: a value above zero says
    // the request has been answered.
    return status;
}

// ---- Cameras by path -------------------------------------------------------------------------

serve_camera_t* find_camera(serve_http_t* http, const std::string& id)
{
    // Ids are compared exactly, letter case included, and the first match wins.
    for (serve_camera_t* c : http->cameras) {
        if (c->id == id) {
            return c;
        }
    }
    return nullptr;
}

// "/api/cameras/ID/WHAT" split into ID and WHAT; false for any other form.
bool camera_path(const std::string& path, std::string* id, std::string* what)
{
    // For example "/api/cameras/a/live" gives "a" and "live". "/api/cameras/a/" gives an empty
    // WHAT and true, which allowed_methods then turns into a 404.
    const std::string prefix = "/api/cameras/";
    if (path.rfind(prefix, 0) != 0) {
        return false;
    }
    std::string rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) {
        return false;
    }
    *id = rest.substr(0, slash);
    *what = rest.substr(slash + 1);
    // A further slash, as in "/api/cameras/a/b/c", makes the answer false although *id and *what
    // are already filled, so callers must test the result before they use them.
    return what->find('/') == std::string::npos;
}

// ---- The gate --------------------------------------------------------------------------------

size_t header_bytes(const mg_request_info* r)
{
    // Rebuilds the size of the request head from its parsed parts. "GET /" counts 3 + 1 + 12 = 16,
    // the length of "GET / HTTP/1.1" with its line end; a query adds its "?", and each header adds
    // 4 for the colon, the space and the line end.
    size_t n = std::strlen(r->request_method) + std::strlen(r->request_uri) +
               (r->query_string != nullptr ? std::strlen(r->query_string) + 1 : 0) + 12;
    for (int i = 0; i < r->num_headers; ++i) {
        n += std::strlen(r->http_headers[i].name) + std::strlen(r->http_headers[i].value) + 4;
    }
    return n;
}

// Only the ending is looked at, so "/api/cameras/live" passes too; camera_path then rejects it for
// want of an ID and the gate answers 404.
bool is_live_path(const std::string& path)
{
    return path.size() > 5 && path.compare(path.size() - 5, 5, "/live") == 0;
}

// Every request, a WebSocket's too, before it is handled: 1 to go on, 0 when refused here.
int on_gate(mg_connection* conn, void* data)
{
    auto* http = static_cast<serve_http_t*>(data);
    const mg_request_info* r = mg_get_request_info(conn);
    // The checks run from the request's size to its password to its origin, and the first that
    // fails writes the one answer. The camera's existence is looked up only after the password has
    // matched.
    if (header_bytes(r) > serve_header_bytes) {
        refuse(conn, 431, "the request's headers are above 8 KB");
        return 0;
    }
    if (!serve_password_ok(http->settings.password, mg_get_header(conn, "Authorization"))) {
        refuse(conn, 401, "this page needs its user and password", "WWW-Authenticate",
               "Basic realm=\"quillet\", charset=\"UTF-8\"");
        return 0;
    }
    // civetweb itself speaks plain HTTP even behind the TLS front, so whether the page was loaded
    // over HTTPS has to come from the settings, not from the connection.
    if (!serve_origin_ok(mg_get_header(conn, "Origin"), mg_get_header(conn, "Host"),
                         !http->settings.tls_cert.empty())) {
        refuse(conn, 403, "a request from another site's page is refused");
        return 0;
    }
    const char* upgrade = mg_get_header(conn, "Upgrade");
    std::string path = r->local_uri_raw != nullptr ? r->local_uri_raw : "";
    // Only a live WebSocket is examined further here, because this is where it can still be
    // refused with a status and a reason; on_live_connect can only close the connection.
    if (upgrade != nullptr && mg_strcasecmp(upgrade, "websocket") == 0 && is_live_path(path)) {
        std::string id, what;
        if (!camera_path(path, &id, &what) || find_camera(http, id) == nullptr) {
            refuse(conn, 404, "no camera with the id '" + id + "'");
            return 0;
        }
        // An early look that takes no place. Two requests may both pass it for the last place, and
        // take_viewer in on_live_connect then decides between them.
        if (http->viewers.load() >= http->settings.viewers) {
            refuse(conn, 503, "as many viewers as --viewers allows are watching");
            return 0;
        }
    }
    return 1;
}

// Takes one viewer place, or none when all are taken. The add and the test are one atomic step:
// with a limit of 2, callers that find 0 or 1 get in, and one that finds 2 gives its count back.
// Each true result must be matched by one fetch_sub when the viewer ends.
bool take_viewer(serve_http_t* http)
{
    if (http->viewers.fetch_add(1) >= http->settings.viewers) {
        http->viewers.fetch_sub(1);
        return false;
    }
    return true;
}

// Reads one decoded query parameter. *given tells a parameter that is absent, which leaves the
// default in force, from one that is present but empty, which is checked like any other value.
std::string query_value(const mg_request_info* r, const char* name, bool* given)
{
    *given = false;
    if (r->query_string == nullptr) {
        return "";
    }
    char value[64] = {};
    // mg_get_var answers -1 when the name is absent and -2 when the value does not fit, here above
    // 63 characters. The second case yields 65 times "x", which is neither a palette nor a number,
    // so the caller's own check refuses it with a 400.
    int n = mg_get_var(r->query_string, std::strlen(r->query_string), name, value, sizeof value);
    if (n < 0) {
        *given = n == -2; // too long: given, and refused by its check
        return n == -2 ? std::string(65, 'x') : "";
    }
    *given = true;
    return value;
}

// The newest frame, or a 503 when the camera has none yet (or has ended before its first).
std::shared_ptr<const serve_pack_t> newest_or_refuse(mg_connection* conn, serve_camera_t* c)
{
    std::shared_ptr<const serve_pack_t> pack = serve_camera_newest(c);
    if (pack == nullptr) {
        refuse(conn, 503, "the camera " + c->id + " has no frame yet");
    }
    return pack;
}

// Sends one JPEG, with an optional palette and rotation of the client's choice. Both parameters
// are checked before a frame is fetched, so a bad one gets its 400 even while the camera has no
// frame.
int send_picture(mg_connection* conn, serve_camera_t* c)
{
    const mg_request_info* r = mg_get_request_info(conn);
    bool given = false;
    view_palette_t palette = VIEW_LIBRARY_1;
    std::string name = query_value(r, "palette", &given);
    if (given) {
        palette = view_palette_from_name(name.c_str());
        // VIEW_PALETTES, the number of palettes, doubles as the answer for an unknown name.
        if (palette == VIEW_PALETTES) {
            return refuse(conn, 400,
                          std::string("palette must be one of ") + view_palette_names() +
                              ", not '" + name + "'");
        }
    }
    // A copy, so a rotation asked for here changes this picture alone; the rest of the camera's
    // orientation stays as it was set.
    view_orientation_t o = c->orientation;
    std::string rotate = query_value(r, "rotate", &given);
    bool turned = given;
    if (given) {
        long degrees = -1;
        // The parse comes first because degrees is meaningful only once it has succeeded. "45"
        // lies within 0 to 270 and is turned away by view_rotation_valid; "abc" already fails the
        // parse.
        if (!cli_parse_whole(rotate, 0, 270, &degrees) ||
            !view_rotation_valid(static_cast<int>(degrees))) {
            return refuse(conn, 400, "rotate must be 0, 90, 180 or 270, not '" + rotate + "'");
        }
        o.rotate = static_cast<int>(degrees);
    }
    std::shared_ptr<const serve_pack_t> pack = newest_or_refuse(conn, c);
    if (pack == nullptr) {
        return 503;
    }
    // The default look is the one that the stream shows, so it uses the pack's shared JPEG. Asking
    // for the rotation that the camera already has counts as the default too. Any other look is
    // coded for this request alone and not kept.
    if (palette == VIEW_LIBRARY_1 && (!turned || o.rotate == c->orientation.rotate)) {
        const std::vector<uint8_t>& jpeg = serve_pack_jpeg(*pack, *c);
        return answer(conn, 200, "image/jpeg", jpeg.data(), jpeg.size());
    }
    std::vector<uint8_t> jpeg;
    if (picture_jpeg(pack->celsius.data(), palette, o, &jpeg) != 0) {
        return refuse(conn, 500, "the picture could not be coded");
    }
    return answer(conn, 200, "image/jpeg", jpeg.data(), jpeg.size());
}

// multipart/x-mixed-replace, one JPEG a part, each frame's coded once for every stream.
int send_stream(mg_connection* conn, serve_http_t* http, serve_camera_t* c)
{
    // A HEAD is answered before a place is taken, as it has no stream to watch.
    if (std::strcmp(mg_get_request_info(conn)->request_method, "HEAD") == 0) {
        mg_printf(conn, "HTTP/1.1 200 OK\r\n"
                        "Content-Type: multipart/x-mixed-replace; boundary=quilletframe\r\n"
                        "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
        return 200;
    }
    // From here until the end of the loop the request holds a viewer place and its worker thread;
    // each way out of the loop leads to the two decrements below it.
    if (!take_viewer(http)) {
        return refuse(conn, 503, "as many viewers as --viewers allows are watching");
    }
    c->viewers.fetch_add(1);
    mg_printf(conn, "HTTP/1.1 200 OK\r\n"
                    "Content-Type: multipart/x-mixed-replace; boundary=quilletframe\r\n"
                    "Cache-Control: no-store\r\n"
                    "X-Content-Type-Options: nosniff\r\n"
                    "Connection: close\r\n\r\n");
    uint64_t last = 0;
    bool ended = false;
    while (!http->stopping.load() && !ended) {
        std::shared_ptr<const serve_pack_t> pack =
            serve_camera_wait(c, last, viewer_slice_ms, &ended);
        // Null means a time-out, the camera's end or its stopping; going round again lets the
        // loop's condition look at both flags.
        if (pack == nullptr) {
            continue;
        }
        // A jump in the sequence is what this viewer missed: after 7, a pack numbered 10 counts 2.
        // The test for 0 keeps a newcomer whose first pack is number 500 from counting the 499
        // before it.
        if (last != 0 && pack->sequence > last + 1) {
            c->missed.fetch_add(pack->sequence - last - 1);
        }
        last = pack->sequence;
        // The reference points into the pack, which the local shared pointer keeps alive until the
        // writes below are done.
        const std::vector<uint8_t>& jpeg = serve_pack_jpeg(*pack, *c);
        std::string head = "--quilletframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(jpeg.size()) + "\r\n\r\n";
        // A failed write is how the loop learns that the client has gone, so the part's head, its
        // JPEG and its closing line end are each checked.
        if (mg_write(conn, head.data(), head.size()) <= 0 ||
            mg_write(conn, jpeg.data(), jpeg.size()) <= 0 || mg_write(conn, "\r\n", 2) <= 0) {
            break;
        }
    }
    c->viewers.fetch_sub(1);
    http->viewers.fetch_sub(1);
    return 200;
}

// Collects the request's body: 0 when it was read, 413 when it is above serve_body_bytes. A body
// of exactly that size is accepted.
int read_body(mg_connection* conn, std::string* body)
{
    const mg_request_info* r = mg_get_request_info(conn);
    // Refuses a declared length without reading any of it. A body sent without a length, such as a
    // chunked one, gets past this and is stopped by the count in the loop.
    if (r->content_length > static_cast<long long>(serve_body_bytes)) {
        return 413;
    }
    char buffer[4096];
    for (;;) {
        int n = mg_read(conn, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        body->append(buffer, static_cast<size_t>(n));
        // Checked after each piece, so the string never grows more than one buffer, 4096 bytes,
        // beyond the limit.
        if (body->size() > serve_body_bytes) {
            return 413;
        }
    }
    return 0;
}

// Checks the type, then the size, and leaves the content to serve_camera_apply, whose answer is
// sent back whether it accepted the settings or not.
int post_settings(mg_connection* conn, serve_http_t* http, serve_camera_t* c)
{
    const char* type = mg_get_header(conn, "Content-Type");
    std::string t = type != nullptr ? type : "";
    size_t semicolon = t.find(';');
    // Drops parameters: "application/json; charset=utf-8" becomes "application/json". Without a
    // semicolon the position is npos and the whole text is kept; the loop after it removes spaces
    // left before the semicolon.
    std::string bare = t.substr(0, semicolon);
    while (!bare.empty() && bare.back() == ' ') {
        bare.pop_back();
    }
    if (mg_strcasecmp(bare.c_str(), "application/json") != 0) {
        return refuse(conn, 415, "settings are sent as application/json, not '" + t + "'");
    }
    std::string body;
    if (read_body(conn, &body) != 0) {
        return refuse(conn, 413, "the body is above 64 KB");
    }
    bool accepted = false;
    std::string result = serve_camera_apply(c, body, &accepted);
    // Runs on this worker thread, after the settings are in force and before the client has its
    // answer; a refused command does not reach it.
    if (accepted && http->settings.settings_changed) {
        http->settings.settings_changed(c);
    }
    return answer_json(conn, accepted ? 200 : 400, result);
}

// What a known path accepts; "" for a path that is not one.
const char* allowed_methods(const std::string& what)
{
    // The text serves twice: on_camera_request takes an empty one as an unknown path and sends any
    // other as the Allow header of a 405.
    if (what == "settings") {
        return "POST";
    }
    for (const char* get :
         {"measurement", "frame.png", "picture.jpg", "stream.mjpg", "celsius", "history", "live"}) {
        if (what == get) {
            return "GET, HEAD";
        }
    }
    return "";
}

// Handles one camera's path in a fixed order: unknown path, unknown camera, wrong method, then the
// answer. The paths that do not need a frame come before newest_or_refuse, so settings, history
// and streams work before the first frame.
int on_camera_request(mg_connection* conn, serve_http_t* http, const std::string& id,
                      const std::string& what, const std::string& method)
{
    const char* allowed = allowed_methods(what);
    if (allowed[0] == '\0') {
        return refuse(conn, 404, "no such path");
    }
    serve_camera_t* c = find_camera(http, id);
    if (c == nullptr) {
        return refuse(conn, 404, "no camera with the id '" + id + "'");
    }
    bool is_get = method == "GET" || method == "HEAD";
    // The first half pairs settings with POST and nothing else: GET on settings and POST on
    // celsius both differ and get a 405. The second half catches what is neither, such as DELETE
    // on celsius.
    if ((what == "settings") != (method == "POST") || (what != "settings" && !is_get)) {
        return refuse(conn, 405, method + " is not taken here", "Allow", allowed);
    }
    if (what == "settings") {
        return post_settings(conn, http, c);
    }
    if (what == "history") {
        return answer_json(conn, 200, serve_camera_history_json(c));
    }
    if (what == "stream.mjpg") {
        return send_stream(conn, http, c);
    }
    if (what == "picture.jpg") {
        return send_picture(conn, c);
    }
    // Reached by a plain GET only; a request that asks for the upgrade goes to the WebSocket
    // handlers.
    if (what == "live") {
        return refuse(conn, 400, "live is a WebSocket: ask for an upgrade");
    }
    std::shared_ptr<const serve_pack_t> pack = newest_or_refuse(conn, c);
    if (pack == nullptr) {
        return 503;
    }
    if (what == "measurement") {
        return answer_json(conn, 200, pack->measurement_json);
    }
    if (what == "celsius") {
        // Kept in a variable because answer takes a plain character pointer, which must stay valid
        // during the call. The number lets a client tell whether two answers hold the same frame.
        std::string sequence = std::to_string(pack->sequence);
        return answer(conn, 200, "application/octet-stream", pack->celsius_bytes.data(),
                      pack->celsius_bytes.size(), "X-Quillet-Sequence", sequence.c_str());
    }
    // Only "frame.png" is left here. A name added to allowed_methods without a branch of its own
    // above would be answered with this PNG.
    const std::vector<uint8_t>& png = serve_pack_png(*pack);
    if (png.empty()) {
        return refuse(conn, 500, "the frame could not be coded");
    }
    return answer(conn, 200, "image/png", png.data(), png.size());
}

// A path made to leave the page's files: refused whatever follows.
bool climbs(const std::string& path)
{
    // Looks for whole path segments, so a file name that merely contains two dots passes. "/.." at
    // the very end has no slash after it and needs its own test.
    return path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
           path.find('\\') != std::string::npos || path.find('\0') != std::string::npos ||
           (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) ||
           path.find("//") != std::string::npos;
}

int on_request(mg_connection* conn, void* data)
{
    auto* http = static_cast<serve_http_t*>(data);
    const mg_request_info* r = mg_get_request_info(conn);
    // The raw form still has its dot segments, which civetweb removes from local_uri, so climbs
    // can see them. A null one becomes an empty path and gets the 404 below.
    std::string path = r->local_uri_raw != nullptr ? r->local_uri_raw : "";
    std::string method = r->request_method;
    if (path.empty() || path[0] != '/' || climbs(path)) {
        return refuse(conn, 404, "no such path");
    }
    bool is_get = method == "GET" || method == "HEAD";
    if (path == "/api/cameras" || path == "/api/palettes") {
        if (!is_get) {
            return refuse(conn, 405, method + " is not taken here", "Allow", "GET, HEAD");
        }
        return answer_json(conn, 200,
                           path == "/api/cameras" ? serve_cameras_json(http->cameras)
                                                  : serve_palettes_json());
    }
    std::string id, what;
    if (camera_path(path, &id, &what)) {
        return on_camera_request(conn, http, id, what, method);
    }
    // Whatever is neither a list nor a camera's path is looked up by its exact path among the
    // page's files. An unknown name is refused before the method is, so a POST to it gets 404, not
    // 405.
    const serve_web_file_t* file = serve_web_file(path);
    if (file == nullptr) {
        return refuse(conn, 404, "no such path");
    }
    if (!is_get) {
        return refuse(conn, 405, method + " is not taken here", "Allow", "GET, HEAD");
    }
    return answer(conn, 200, file->type, file->data, file->size, "Content-Security-Policy",
                  "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'");
}

// ---- The live WebSocket ----------------------------------------------------------------------

struct live_viewer_t {
    // One live WebSocket's state: made in on_live_connect, hung on the connection, given its
    // thread in on_live_ready, and joined and deleted in on_live_close. Its existence means that
    // one viewer place is held.
    serve_http_t* http = nullptr;
    serve_camera_t* camera = nullptr;
    mg_connection* conn = nullptr;
    std::thread sender;
    // Set by on_live_close and read by the sender, which must finish before the viewer is deleted.
    std::atomic<bool> closing{false};
};

// The sender thread's whole life: wait for a pack newer than the last, send it, note how long it
// took from the cut. It leaves on a close, a server stop, the camera's end or a failed write; it
// does not free the viewer, which on_live_close does after joining it.
void live_send(live_viewer_t* v)
{
    uint64_t last = 0;
    bool ended = false;
    while (!v->closing.load() && !v->http->stopping.load() && !ended) {
        std::shared_ptr<const serve_pack_t> pack =
            serve_camera_wait(v->camera, last, viewer_slice_ms, &ended);
        if (pack == nullptr) {
            continue;
        }
        if (last != 0 && pack->sequence > last + 1) {
            v->camera->missed.fetch_add(pack->sequence - last - 1);
        }
        last = pack->sequence;
        // the frame's two messages, framed once for every viewer, in one write; the lock keeps
        // civetweb's own answers (a pong) from landing inside them
        const std::string& framed = serve_pack_live(*pack);
        mg_lock_connection(v->conn);
        int written = mg_write(v->conn, framed.data(), framed.size());
        mg_unlock_connection(v->conn);
        if (written <= 0) {
            break;
        }
        // Noted only after a successful write, so it measures up to the handing over to the
        // socket, not to the client's receipt.
        serve_camera_note_sent(v->camera, now_ns() - pack->timestamp_ns);
    }
    // Only the camera's end is announced; after a failed write or a server stop nothing more is
    // sent from here.
    if (ended && !v->closing.load()) {
        // the page is told the camera has gone, and the connection ends in order
        const std::string offline = serve_offline_json();
        mg_websocket_write(v->conn, MG_WEBSOCKET_OPCODE_TEXT, offline.data(), offline.size());
        // The two bytes are the close code 1000, a normal closure, high byte first: 0x03E8.
        mg_websocket_write(v->conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, "\x03\xe8", 2);
    }
}

// Returns 0 to go on with the handshake and 1 to drop the connection. The path is parsed again
// because the gate hands nothing on to this handler.
int on_live_connect(const mg_connection* conn, void* data)
{
    auto* http = static_cast<serve_http_t*>(data);
    const mg_request_info* r = mg_get_request_info(conn);
    std::string id, what;
    serve_camera_t* c = nullptr;
    if (r->local_uri_raw != nullptr && camera_path(r->local_uri_raw, &id, &what) &&
        what == "live") {
        c = find_camera(http, id);
    }
    // The order matters: the camera is tested first, so an unknown one does not use up a place.
    // Once this line is passed, on_live_close is what gives the place back.
    if (c == nullptr || !take_viewer(http)) {
        return 1; // closed at once: an unknown camera, or a lost race for the last place
    }
    auto* v = new live_viewer_t;
    v->http = http;
    v->camera = c;
    c->viewers.fetch_add(1);
    mg_set_user_connection_data(conn, v);
    return 0;
}

// The sender starts only here, once the handshake is complete, since frames written earlier would
// mix with it. conn must be set before the thread starts, as the thread uses it without a check.
void on_live_ready(mg_connection* conn, void*)
{
    auto* v = static_cast<live_viewer_t*>(mg_get_user_connection_data(conn));
    if (v != nullptr) {
        v->conn = conn;
        v->sender = std::thread(live_send, v);
    }
}

// The low four bits are the frame's opcode and the high bit marks a final fragment: 0x88 & 0x0F
// gives 8, a close. Returning 0 has civetweb end the connection.
int on_live_data(mg_connection*, int bits, char*, size_t, void*)
{
    // the page sends nothing but pings and its close; a close ends the connection
    return (bits & 0x0F) == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE ? 0 : 1;
}

void on_live_close(const mg_connection* conn, void*)
{
    auto* v = static_cast<live_viewer_t*>(mg_get_user_connection_data(conn));
    if (v == nullptr) {
        return;
    }
    // Raised before the join, or a sender whose camera still gives frames would keep the join
    // waiting. A sender that waits for a frame notices within about viewer_slice_ms.
    v->closing.store(true);
    if (v->sender.joinable()) {
        v->sender.join();
    }
    // Only after the join are the counts given back and the viewer deleted, because the sender
    // uses it up to its last line.
    v->camera->viewers.fetch_sub(1);
    v->http->viewers.fetch_sub(1);
    mg_set_user_connection_data(conn, nullptr);
    delete v;
}

// ---- Start and stop --------------------------------------------------------------------------

int on_log(const mg_connection*, const char* message)
{
    // The returned 1 tells civetweb that the message has been dealt with, so it does not log it a
    // second time.
    std::fprintf(stderr, "quillet serve: %s\n", message);
    return 1;
}

} // namespace

// Brings up the library, civetweb, the handlers and last the TLS front, which needs the port that
// civetweb was given. A failure undoes the steps before it, leaves one line for the caller and
// returns null; the unique_ptr frees the server then.
serve_http_t* serve_http_start(const serve_http_settings_t& settings,
                               const std::vector<serve_camera_t*>& cameras, std::string* error)
{
    bool tls = !settings.tls_cert.empty();
    if ((mg_init_library(MG_FEATURES_WEBSOCKET) & MG_FEATURES_WEBSOCKET) == 0) {
        *error = "the HTTP library lacks WebSockets";
        mg_exit_library();
        return nullptr;
    }
    auto http = std::make_unique<serve_http_t>();
    http->settings = settings;
    http->cameras = cameras;
    // behind HTTPS, the server listens on loopback only, for the TLS front
    std::string ports =
        tls ? std::string("127.0.0.1:0") : settings.host + ":" + std::to_string(settings.port);
    // A stream or a WebSocket occupies a worker for as long as it lasts, so there is one for each
    // viewer place and some over: with 10 viewers, 18 threads.
    std::string threads = std::to_string(settings.viewers + spare_threads);
    // Twice the gate's limit, so that a request moderately above it still reaches on_gate and gets
    // its 431 with a reason.
    std::string header_limit = std::to_string(serve_header_bytes * 2);
    // Names and values alternate up to the closing null. The empty access_control values keep
    // civetweb from adding headers that open the answers to other sites.
    const char* options[] = {"listening_ports",
                             ports.c_str(),
                             "num_threads",
                             threads.c_str(),
                             "max_request_size",
                             header_limit.c_str(),
                             "request_timeout_ms",
                             "10000",
                             "enable_keep_alive",
                             "no",
                             "keep_alive_timeout_ms",
                             "5000",
                             "access_control_allow_origin",
                             "",
                             "access_control_allow_methods",
                             "",
                             "access_control_allow_headers",
                             "",
                             "enable_directory_listing",
                             "no",
                             "tcp_nodelay",
                             "1",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = on_log;
    http->context = mg_start(&callbacks, http.get(), options);
    if (http->context == nullptr) {
        *error = "cannot listen on " + settings.host + ":" + std::to_string(settings.port);
        mg_exit_library();
        return nullptr;
    }
    mg_set_auth_handler(http->context, "/", on_gate, http.get());
    mg_set_request_handler(http->context, "/", on_request, http.get());
    mg_set_websocket_handler(http->context, "/api/cameras/*/live$", on_live_connect, on_live_ready,
                             on_live_data, on_live_close, http.get());
    // The port is asked back from civetweb because port 0, used behind TLS, lets the system choose
    // one.
    mg_server_port ports_taken[4]{};
    int n = mg_get_server_ports(http->context, 4, ports_taken);
    http->port = n > 0 ? ports_taken[0].port : settings.port;
    if (tls) {
        http->tls =
            serve_tls_start(settings.host, settings.port, settings.tls_cert, settings.tls_key,
                            http->port, settings.viewers + spare_threads, error);
        if (http->tls == nullptr) {
            mg_stop(http->context);
            mg_exit_library();
            return nullptr;
        }
        // From here on the port is the front's, the one to show to users; the loopback port has
        // already been passed on above.
        http->port = serve_tls_port(http->tls);
    }
    return http.release();
}

int serve_http_port(serve_http_t* http)
{
    return http->port;
}

// Stops in the order of dependence. The flag comes first because mg_stop waits for the workers,
// and a stream's loop ends only when it sees the flag; the TLS front goes before the server it
// forwards to; the memory goes last, once no handler can use it. The pointer is dead afterwards.
void serve_http_stop(serve_http_t* http)
{
    http->stopping.store(true);
    if (http->tls != nullptr) {
        serve_tls_stop(http->tls);
    }
    mg_stop(http->context);
    mg_exit_library();
    delete http;
}

std::string serve_cameras_json(const std::vector<serve_camera_t*>& cameras)
{
    json_tree_t out;
    // Set as an array at once, so that a server without cameras still answers with a list.
    out["cameras"] = json_tree_t::array();
    for (serve_camera_t* c : cameras) {
        out["cameras"].push_back(serve_camera_tree(c));
    }
    return json_tree_text(out);
}

// Lists each palette's name and colours as one flat array of numbers, in the order of the palette
// enum.
std::string serve_palettes_json(void)
{
    json_tree_t out;
    out["palettes"] = json_tree_t::array();
    for (int p = 0; p < VIEW_PALETTES; ++p) {
        auto palette = static_cast<view_palette_t>(p);
        std::vector<uint8_t> bgr = view_palette_colours(palette);
        json_tree_t rgb = json_tree_t::array();
        // The colours come as blue, green, red and leave as red, green, blue: 10, 20, 30 becomes
        // 30, 20, 10. The bound i + 2 keeps an incomplete last triple from being read.
        for (size_t i = 0; i + 2 < bgr.size(); i += 3) {
            rgb.push_back(bgr[i + 2]);
            rgb.push_back(bgr[i + 1]);
            rgb.push_back(bgr[i]);
        }
        json_tree_t one;
        one["name"] = view_palette_name(palette);
        one["rgb"] = std::move(rgb);
        out["palettes"].push_back(std::move(one));
    }
    return json_tree_text(out);
}

// Going through the JSON tree escapes the reason, which may quote text from the request, such as a
// palette's name or a camera's id.
std::string serve_error_json(const std::string& reason)
{
    json_tree_t out;
    out["error"] = reason;
    return json_tree_text(out);
}

// The last text message that live_send gives a viewer when its camera ends; it uses the same state
// word as the camera's status.
std::string serve_offline_json(void)
{
    json_tree_t out;
    out["state"] = serve_state_text(SERVE_OFFLINE);
    return json_tree_text(out);
}
