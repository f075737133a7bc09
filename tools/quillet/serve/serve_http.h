// The web side of "quillet serve": the page, its API, the MJPEG stream and the live WebSocket,
// over civetweb (Debian's libcivetweb-dev), HTTPS through its OpenSSL.
//
// DESIGN. civetweb gives each connection one of its worker threads; a stream's handler loops in
// its own, and a WebSocket gets a sender thread of its own beside the worker that reads it. Both
// take the newest pack of their camera (serve_camera.h) and write it as fast as their client
// takes it: a blocked write blocks only that viewer's thread, never the camera's or another
// viewer's, and what it missed meanwhile is counted. The number of viewers is bounded (--viewers)
// and there are worker threads for all of them and for the API besides, so a full house of
// viewers never leaves the API without a thread. Every request passes one gate first (the auth
// handler): its header size, its password, its origin.
#ifndef QUILLET_TOOLS_SERVE_HTTP_H
#define QUILLET_TOOLS_SERVE_HTTP_H

#include <functional>
#include <string>
#include <vector>

#include "serve/serve_auth.h"
#include "serve/serve_camera.h"

struct serve_http_settings_t {
    std::string host = "127.0.0.1";
    int port = 8080; // 0: a free one
    std::string tls_cert;
    std::string tls_key;
    int viewers = 16;
    serve_password_t password;
    // Called after the settings of a camera were changed through the API (MQTT tells its
    // subscribers then); may be empty.
    std::function<void(serve_camera_t*)> settings_changed;
};

struct serve_http_t; // made by serve_http_start, ended by serve_http_stop

// Starts listening: the server, or null with one line in *error (the address taken, a
// certificate refused). The cameras must outlive it.
serve_http_t* serve_http_start(const serve_http_settings_t& settings,
                               const std::vector<serve_camera_t*>& cameras, std::string* error);

// The port it listens on (the one taken when 0 was asked).
int serve_http_port(serve_http_t* http);

// Ends every viewer and the server, and frees it.
void serve_http_stop(serve_http_t* http);

// The API's texts: GET /api/cameras of these cameras, GET /api/palettes, a refusal's body
// ({"error":REASON}) and the live WebSocket's last message once its camera has ended.
std::string serve_cameras_json(const std::vector<serve_camera_t*>& cameras);
std::string serve_palettes_json(void);
std::string serve_error_json(const std::string& reason);
std::string serve_offline_json(void);

#endif
