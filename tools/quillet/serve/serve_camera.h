// One camera of "quillet serve": opened once, its every frame taken by a thread of its own and
// made into one pack that every viewer shares (its object temperatures as the bytes the
// WebSocket and /celsius send, its measurement as JSON; its JPEG and PNG made on first use, once).
//
// DESIGN. The camera's thread is the only writer of the newest pack; it swaps the shared pointer
// under the camera's frame lock and wakes the waiters, and never waits on a viewer. A viewer takes
// a reference to the newest pack under that lock, lets go of the lock and then encodes or sends
// as slowly as its client reads: a pack lives as long as the last viewer that holds it, so the
// camera's buffers are never held by anyone else. A viewer that was slow sees the sequence jump
// and counts what it missed. The settings are changed whole under the settings lock, by the page,
// the API or MQTT alike; the camera's thread only reads them.
#ifndef QUILLET_TOOLS_SERVE_CAMERA_H
#define QUILLET_TOOLS_SERVE_CAMERA_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_library.h"
#include "output/json_tree.h"
#include "output/orient.h"
#include "output/publish_payload.h"
#include "quillet.h"

// One frame as every viewer gets it. Immutable once published, but for its lazily made codings.
struct serve_pack_t {
    uint64_t sequence = 0;
    int64_t timestamp_ns = 0; // the library's monotonic time of the cut
    int64_t unix_ms = 0;
    std::string time;                  // ISO 8601
    std::vector<uint16_t> temperature; // 256 x 192 raw
    std::vector<float> celsius;        // 256 x 192 object temperatures, NaN where none
    std::string celsius_bytes;         // the same as float32 little-endian, row by row
    std::string measurement_json;      // as MQTT's /measurement
    publish_stats_t stats{};
    std::vector<quillet_region_result_t> results;

    // Made by the first viewer that wants it, once; the others wait for it and share it.
    mutable std::once_flag jpeg_once;
    mutable std::vector<uint8_t> jpeg; // the camera's picture as the stream shows it
    mutable std::once_flag png_once;
    mutable std::vector<uint8_t> png; // the 16-bit PNG with its tEXt chunks
    mutable std::once_flag live_once;
    mutable std::string live; // the live WebSocket's two messages, framed (a server's: unmasked)
};

// The page's status words, as MQTT has them.
enum serve_state_t { SERVE_ONLINE, SERVE_RECONNECTING, SERVE_OFFLINE };
const char* serve_state_text(serve_state_t state);

// One point of a region's trend (or of the whole frame's, name "").
struct serve_trend_point_t {
    int64_t unix_ms;
    float max_c;
    float mean_c;
};

struct serve_camera_t {
    std::string camera; // as opened
    std::string id;
    const host_library_t* calls = nullptr;
    quillet_camera_t* handle = nullptr;
    std::vector<publish_mode_t> modes;
    int fps = 25;
    view_orientation_t orientation; // the pictures', as --rotate, --mirror and --flip said
    double history_min = 60;

    // Wait for a lost device (QUILLET_RECONNECT) rather than end: asked for before
    // serve_camera_open, and after it whether the camera was opened so (a recording never is:
    // its end is an end).
    bool reconnect = true;

    // The newest pack and the end; the camera's thread writes, viewers read (frame_lock).
    std::mutex frame_lock;
    std::condition_variable fresh;
    std::shared_ptr<const serve_pack_t> newest;
    int ended = 0; // the end reason once capture has ended
    // The device as the library's status said when the camera's thread last looked: lost
    // (connected false) while the library waits for it, and how often it came back.
    bool connected = true;
    uint32_t reconnects = 0;

    // The settings in force (settings_lock); changed only whole by serve_camera_apply.
    std::mutex settings_lock;
    quillet_measurement_t measurement{};
    std::vector<quillet_region_t> regions;

    // The trends and the alarm changes (history_lock), kept for --history minutes.
    std::mutex history_lock;
    std::vector<std::string> trend_names; // "" the frame, then the regions that had points
    std::vector<std::deque<serve_trend_point_t>> trends;
    std::deque<json_tree_t> alarm_changes; // as MQTT's alarm messages, oldest first
    json_tree_t alarm_states;              // the newest state of each region, by name

    // Counted by viewers: frames a viewer did not get because it was still sending.
    std::atomic<uint64_t> missed{0};
    std::atomic<int> viewers{0};

    // Cut to bytes handed to a WebSocket's socket, in nanoseconds: the newest 1024 (send_lock).
    std::mutex send_lock;
    std::vector<int64_t> send_latency_ns;
    size_t send_latency_next = 0;

    // Each frame as the library handed it, on the camera's thread before its pack is made (the
    // MQTT publisher); set before serve_camera_run, may be empty.
    std::function<void(const quillet_frame_t& frame)> on_frame;
    // Told on the camera's thread when the device is lost (connected false) and when it is back,
    // with how often it has come back and, on its return, how long it was away; may be empty.
    std::function<void(bool connected, uint32_t reconnects, double away_s)> on_device;

    std::thread thread;
    std::atomic<bool> stopping{false};
};

// Opens the camera (with QUILLET_RECONNECT when c->reconnect asks for it and the camera can come
// back: not a recording) and sets the settings every camera starts with: 0, or -1 with one line
// in *error (the camera closed again then).
int serve_camera_open(serve_camera_t* c, const quillet_measurement_t& measurement,
                      const std::vector<quillet_region_t>& regions, std::string* error);

// Starts the camera's thread.
void serve_camera_run(serve_camera_t* c);

// Stops the camera's thread; viewers get no more packs after it.
void serve_camera_halt(serve_camera_t* c);

// Closes the camera, once its thread has stopped.
void serve_camera_close(serve_camera_t* c);

// The newest pack after sequence `after`, waiting at most timeout_ms; null on time-out or once
// the camera has ended (*ended set then) or is stopping.
std::shared_ptr<const serve_pack_t> serve_camera_wait(serve_camera_t* c, uint64_t after,
                                                      int timeout_ms, bool* ended);

// The newest pack, or null before the first frame.
std::shared_ptr<const serve_pack_t> serve_camera_newest(serve_camera_t* c);

// Offline once capture has ended; reconnecting while the library waits for the lost device, or,
// for a camera that waits for its device, while it has given no frame for two seconds (none
// yet, or stalled); online otherwise. *reconnects (may be null) gets how often it came back.
serve_state_t serve_camera_state(serve_camera_t* c, uint32_t* reconnects = nullptr);

// A settings command (MQTT's /set body): applied whole, or refused with nothing changed. Returns
// the answer (as MQTT's /set/result); *accepted tells which.
std::string serve_camera_apply(serve_camera_t* c, const std::string& body, bool* accepted);

// The camera as GET /api/cameras lists it.
json_tree_t serve_camera_tree(serve_camera_t* c);
std::string serve_camera_json(serve_camera_t* c);

// The trends and alarm changes as GET .../history gives them.
std::string serve_camera_history_json(serve_camera_t* c);

// The pack's JPEG and PNG, made once (the first caller encodes, the others wait for it); empty
// when they could not be made.
const std::vector<uint8_t>& serve_pack_jpeg(const serve_pack_t& pack, const serve_camera_t& c);
const std::vector<uint8_t>& serve_pack_png(const serve_pack_t& pack);

// The pack as the live WebSocket sends it, framed once for every viewer: a binary message of its
// temperatures (celsius_bytes), then a text message of its measurement. The same bytes go to
// every viewer, since a server's frames are not masked.
const std::string& serve_pack_live(const serve_pack_t& pack);

// Notes one cut-to-sent time of a WebSocket frame; the median of those noted so far (0 none).
void serve_camera_note_sent(serve_camera_t* c, int64_t latency_ns);
int64_t serve_camera_sent_median_ns(serve_camera_t* c);

#endif
