// The capture record: everything of one capture, in one place. A start makes (or, for the default
// camera, resets) the record and hands its address to every thread of the capture as their
// argument; the threads report into it (counters, the phase, a condition the session waits on) and
// never call up into the room that started them.
//
// Who owns what (each member below carries its own note on who writes it, who reads it, and what
// orders the two):
//  - config, camera: written by the start before the capture thread starts; read-only after.
//  - the stream (stream_frame_info and its buffers): the capture thread describes it and makes the
//    buffers before the workers start; the acquisition thread cuts into the halves under the frame
//    guard and releases the buffers at the end.
//  - the handshake: the four frame semaphores (stream.h), is_streaming, the frame guard.
//  - what hosts see: the published halves and their number, the kept last frame, the phase, the end
//    reason and the counts; the session reads them under lock or the frame guard.
//
// Process-wide state is only the default camera (capture_default) and the calibration storage of
// temperature/calibration.h; every other capture is a record of its own, so two cameras share no
// lock or buffer on the frame path.
#ifndef QUILLET_STREAM_CAPTURE_RECORD_H
#define QUILLET_STREAM_CAPTURE_RECORD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core/types_c.h>
#include <pthread.h>

#include "platform/semaphore.h"
#include "sdk/iruvc.h"
#include "stream/stream.h"

// Why a capture ended; the values of quillet_status's end_reason.
enum capture_end_t {
    CAPTURE_END_NONE = 0,
    CAPTURE_END_BUDGET = 1,
    CAPTURE_END_FAILURES = 2,
    CAPTURE_END_STOPPED = 3,
    CAPTURE_END_START_FAILED = 4,
    CAPTURE_END_SOURCE_ENDED = 5
};

// Where a capture is, as its hosts see it.
enum capture_phase_t {
    PHASE_NEVER,     // never started
    PHASE_STARTING,  // capture_main opens the camera
    PHASE_STREAMING, // the stream runs
    PHASE_ENDED      // the stream ended, was stopped, or never started (its thread may still leave)
};

// What one capture does; set by the start before the capture thread runs, read-only after.
struct capture_config_t {
    bool camera_given = false; // camera replaces QUILLET_CAMERA
    std::string camera;
    bool classic = true;       // Init's capture: the budget of 100 x the frame rate, and "EXIT"
                               // followed by a wait for a character at the end
    uint64_t frame_budget = 0; // a host's: frames to cut, 0 none
    bool console = true;       // the console on standard input
    bool print = true;         // the lines on standard output
    bool version_file = true;  // ../libs_version.txt
    bool handle = false;       // a camera of quillet_open: its own camera library handle, no
                               // process-wide output, no OpenCV windows closed at its end
    bool reconnect = false;    // a handle's QUILLET_RECONNECT: a lost device is waited for
};

// Readers share, a writer is alone; a waiting writer goes before readers that come after it.
// The counts are guarded by lock (frame_guard.h has the calls).
struct frame_guard_t {
    std::mutex lock;
    std::condition_variable changed;
    int readers_active = 0;
    int writers_waiting = 0;
    bool writer_active = false;
};

// A capture's measurement state (temperature/measurement_frame.cpp). Opaque here, so that this
// room depends on none above it.
struct measurement_state_t;

struct capture_t {
    // ---- made by the start --------------------------------------------------------------
    capture_config_t config;
    // The camera library handle of a quillet_open camera; null for the default camera, which
    // uses the library's process-wide calls. Made by capture_main, given back by it.
    uvc_handle_t* camera = nullptr;

    // ---- the stream and the handshake ---------------------------------------------------
    // The stream record: described and given its buffers by capture_main before the workers
    // start; its halves rewritten by the acquisition thread under the frame guard.
    stream_frame_info_t stream_frame_info{};
    // The stream runs. Set by ir_camera_stream_on, cleared by the acquisition thread when it
    // stops and by ir_camera_close; read by the display, temperature and console loops.
    std::atomic<bool> is_streaming{false};
    // The frame semaphores (count 0..1); the handshake is described in stream_thread.cpp.
    // Atomics so that ExpData sees null once they are closed; it only touches them under the
    // frame guard, which close_frame_semaphores takes to close them.
    std::atomic<platform_sem_t> image_ready_sem{nullptr};
    std::atomic<platform_sem_t> temp_ready_sem{nullptr};
    std::atomic<platform_sem_t> image_done_sem{nullptr};
    std::atomic<platform_sem_t> temp_done_sem{nullptr};
    frame_guard_t frame_guard;

    // The halves of the most recently cut frame (stream_frame_info's image_frame and
    // temp_frame), null before the first cut and again once the buffers are released; whether
    // they have the export's shape; their number and fetch time (steady clock, ns). Stored by
    // the acquisition thread under the frame guard (writer), loaded by readers of the guard.
    std::atomic<uint8_t*> latest_image_frame{nullptr};
    std::atomic<uint16_t*> latest_temp_frame{nullptr};
    std::atomic<bool> latest_frame_exportable{false};
    std::atomic<uint64_t> latest_frame_sequence{0};
    std::atomic<int64_t> latest_frame_time_ns{0};
    // One more for every cut (a failed fetch's too, which re-cuts the raw buffer): what the
    // export's conversions are kept by. Written with the halves, under the frame guard.
    std::atomic<uint64_t> cut_generation{0};

    // Set by a stop, cleared by the start; read by the acquisition thread before each fetch.
    std::atomic<bool> stream_stop_requested{false};

    // How the acquisition thread ends (stream_thread.h); set before it starts.
    bool budget_classic = true;
    uint64_t budget_frames = 0;
    // Frames fetched and cut, fetches that failed; written by the acquisition thread, read by
    // quillet_status (atomic, no order needed).
    std::atomic<uint64_t> frames_cut{0};
    std::atomic<uint64_t> fetches_failed{0};
    // A reconnecting camera: whether frames come (0 from a loss until the device is back), how
    // often it came back, the steady time (ns) of the last loss (0: none). Written by the
    // acquisition thread, reset by stream_set_budget; read by quillet_status (atomic, no order).
    std::atomic<bool> connected{true};
    std::atomic<uint32_t> reconnects{0};
    std::atomic<int64_t> lost_ns{0};

    // The consumers still in their loops (consumer_leave); guarded by consumers_lock.
    std::mutex consumers_lock;
    std::condition_variable consumers_changed;
    int consumers_running = 0;

    // The last frame of an ended stream, both halves as cut (2 x 98304 bytes), with its number
    // and time, for hosts that have not had it. Written as writer of the frame guard (by the
    // acquisition thread at the end, by a start to drop it); read as reader. 0: nothing kept.
    uint8_t* kept_frame = nullptr;
    std::atomic<uint64_t> kept_sequence{0};
    std::atomic<int64_t> kept_time_ns{0};

    // ---- the export's --------------------------------------------------------------------
    // Serialises the users of export_buffer (ExpData, the waiters' copies, apply_export_rotation).
    std::mutex export_lock;
    // The export's work buffer of 147456 bytes: made once by export_buffers_allocate under
    // export_lock, never freed while the record lives.
    uint8_t* export_buffer = nullptr;
    // Each frame is converted for export at most once, on first demand: the picture (palette,
    // blue-green-red, the right turn) and the object temperatures, kept with the cut they were
    // made of (cut_generation; export_kept_key for the kept frame; 0 none). Under export_lock.
    uint8_t* export_picture = nullptr; // see pipeline/export_picture.h
    uint64_t export_picture_of = 0;
    float* export_celsius = nullptr;
    uint64_t export_celsius_of = 0;

    // ---- the display thread's own ------------------------------------------------------
    // width x height x 3 bytes each: display_out the converted, oriented picture, display_tmp
    // intermediate results. Allocated, used and freed by the display thread alone.
    uint8_t* display_tmp = nullptr;
    uint8_t* display_out = nullptr;
    // The legacy image record of the latest display picture, over display_out.
    IplImage display_image{};
    // Clock readings (monotonic ms) of the previous and the current pass; display thread only.
    int64_t prev_frame_clock = 0;
    int64_t cur_frame_clock = 0;
    // Handshake passes made; incremented by the display thread before it releases
    // image_done_sem; read by anyone.
    std::atomic<uint32_t> display_pass_count{0};
    // Whether the display thread's end closes every OpenCV window of the process, as Init's
    // capture does; set by capture_main before the display thread starts.
    std::atomic<bool> closes_windows{true};

    // ---- measurement ------------------------------------------------------------------
    // The camera's measurement settings, regions, alarm states and the results of the published
    // and the kept frame (temperature/measurement_frame.h). Made once by the first setting or
    // cut that needs it (compare-and-swap) and freed with the record through measurement_free;
    // its own lock orders the host's settings against the acquisition thread's cuts.
    std::atomic<measurement_state_t*> measurement{nullptr};
    void (*measurement_free)(measurement_state_t*) = nullptr;

    // ---- the session's ----------------------------------------------------------------
    // Guarded by lock; changed wakes whoever waits: a start waiting for the stream, hosts
    // waiting for a frame, stoppers waiting for another stopper's join.
    std::mutex lock;
    std::condition_variable changed;
    capture_phase_t phase = PHASE_NEVER;
    bool streamed = false;     // the capture of this start reached the stream
    uint64_t cut_sequence = 0; // the number of the last frame cut since this start
    int end_reason = CAPTURE_END_NONE;
    int start_error = 0;
    bool has_thread = false;   // a capture thread not joined yet
    bool joining = false;      // a caller is joining it now
    bool detached = false;     // Init's: detached, its end reported by capture_left
    bool left = true;          // capture_main has returned (or never ran)
    pthread_t thread{};
    int calls_inside = 0;      // host calls on a handle camera now running (quillet_close waits)
    // Host threads inside a wait for a frame now; written under lock, read by the acquisition
    // thread (atomic) to make a frame's export picture ahead of them.
    std::atomic<int> hosts_waiting{0};
    bool closing = false;      // quillet_close has begun: new calls are refused
};

// The default camera: Init, ExpData and quillet_start act on it. Made at first use and never
// destroyed (a host may end its process while its capture runs).
capture_t* capture_default(void);

// Makes a record for a quillet_open camera; never null (a failed allocation ends as new does).
capture_t* capture_record_new(void);
// Frees a record that no thread uses any more (its capture thread joined).
void capture_record_free(capture_t* c);

// Makes the record's kept-frame buffer once; false when memory is short.
bool capture_record_buffers(capture_t* c);

// ---- reports of the threads below the session, into the record --------------------------

// capture_main: the stream and its threads run.
void capture_report_streaming(capture_t* c);
// capture_main: the camera could not be opened or the stream not started (the library's code).
void capture_report_start_failed(capture_t* c, int code);
// The acquisition thread: a frame was cut (its number), after it left the frame guard.
void capture_report_cut(capture_t* c, uint64_t sequence);
// The acquisition thread: the stream has ended, for a capture_end_t reason.
void capture_report_ended(capture_t* c, int reason);
// The acquisition thread of a reconnecting camera: waits up to ms for a stop (or a close) of the
// capture; true when one came.
bool capture_wait_stop(capture_t* c, int64_t ms);
// capture_main, as its last step: it has left.
void capture_report_left(capture_t* c);

// Keeps a copy of the published frame (the last of a stream that ends) for hosts that have not
// had it; called by the acquisition thread as writer of the frame guard, before it unpublishes it.
void capture_keep_last_frame(capture_t* c);

// The two consumers (display, temperature) each call consumer_leave once, after their last pass;
// the acquisition thread waits for both before it releases the frame buffers.
void consumers_expect(capture_t* c, int count);
void consumer_leave(capture_t* c);
void consumers_wait_left(capture_t* c);

#endif
