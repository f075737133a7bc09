// A camera's RTSP side: rtsp://HOST:PORT/ID for each camera, H.264 of its colour picture, served
// by GStreamer's RTSP server from the frames the command already takes (a camera is opened once
// in a process), with the page's password (RTSP Basic) when the page has one.
//
// DESIGN. One encoder a camera, whoever watches: the camera's media is shared, made when its
// first viewer comes and ended when its last one goes. The camera's thread hands each frame to
// rtsp_server_feed, which colours it, times it by the media's running time and pushes it into
// the media's appsrc without ever waiting, but only while the appsrc plays (before that its
// clock and base time do not yet give the running time): the appsrc holds at most two pictures
// and drops the oldest when the encoder falls behind, so the camera is never held back. A viewer
// that stops reading loses its own packets when its connection's backlog is full, never the
// others'. A viewer joining a media already playing gets a key frame at once, asked for through the
// appsrc. A camera has at most options.viewers viewers (sessions holding its media); one more is
// answered 503 at its DESCRIBE or SETUP. A connection holding no stream is closed after a while,
// and connections beyond every camera's viewers and as many again at once. The server's requests
// are answered on a thread of its own (a GLib main loop); the feed's lock guards only which appsrc
// is current.
#ifndef QUILLET_TOOLS_RTSP_SERVER_H
#define QUILLET_TOOLS_RTSP_SERVER_H

#include <functional>
#include <string>
#include <vector>

#include "output/orient.h"
#include "quillet.h"
#include "rtsp/rtsp_options.h"

// One camera as the server offers it.
struct rtsp_camera_t {
    std::string id; // its path: rtsp://HOST:PORT/ID
    int fps = 25;   // the rate its frames come at
};

struct rtsp_settings_t {
    rtsp_options_t options;
    view_orientation_t orientation; // the pictures', as --rotate, --mirror and --flip say
    // True when an Authorization header's value (null: none) lets a viewer in; empty: no
    // password. Called on the server's threads, so it must keep nothing.
    std::function<bool(const char* authorization)> password_ok;
};

struct rtsp_server_t;

// Starts serving cameras (feed index i is cameras[i]): the server, or null with the reason in
// *error (an element GStreamer lacks, an address that cannot be taken). End it with
// rtsp_server_stop.
rtsp_server_t* rtsp_server_start(const rtsp_settings_t& settings,
                                 const std::vector<rtsp_camera_t>& cameras, std::string* error);

// The port it listens on (the one taken for port 0).
int rtsp_server_port(const rtsp_server_t* server);

// Hands camera index's frame (its celsius filled) to its viewers, if it has any; never waits
// for them. From the camera's own thread, one thread a camera.
void rtsp_server_feed(rtsp_server_t* server, int index, const quillet_frame_t& frame);

// Frames fed while a viewer watched, and those the encoder did not take because it was behind.
struct rtsp_feed_counts_t {
    unsigned long long fed = 0;
    unsigned long long dropped = 0;
    unsigned long long media_made = 0; // shared media made for the camera so far
    bool media_live = false;           // the camera's media is there now
};
rtsp_feed_counts_t rtsp_server_counts(rtsp_server_t* server, int index);

// Ends every viewer's session and the server, and frees it. Call once no feed is running.
void rtsp_server_stop(rtsp_server_t* server);

#endif
