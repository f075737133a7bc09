// The capture session: the one capture a process runs at a time, as the host interface starts,
// waits on, stops and describes it. The capture threads tell it where they are through the
// session_* calls below; the host-facing functions (quillet_start and the rest) are in session.cpp.
#ifndef QUILLET_CAPTURE_SESSION_H
#define QUILLET_CAPTURE_SESSION_H

#include <stdint.h>

#include <string>

// Why a capture ended; the values of quillet_status's end_reason.
enum session_end_t {
    SESSION_END_NONE = 0,
    SESSION_END_BUDGET = 1,
    SESSION_END_FAILURES = 2,
    SESSION_END_STOPPED = 3,
    SESSION_END_START_FAILED = 4
};

// What one capture does; made by the start and kept by the session until the capture thread
// that reads it has been joined.
struct capture_config_t {
    bool camera_given = false; // camera replaces QUILLET_CAMERA
    std::string camera;
    bool classic = true;       // Init's capture: the budget of 100 x the frame rate, and "EXIT"
                               // followed by a wait for a character at the end
    uint64_t frame_budget = 0; // a host's: frames to cut, 0 none
    bool console = true;       // the console on standard input
    bool print = true;         // the lines on standard output
    bool version_file = true;  // ../libs_version.txt
};

// Starts Init's capture unless one runs; returns at once.
void session_start_classic(void);

// Called by capture_main once the stream and its threads run.
void session_streaming(void);

// Called by capture_main when the camera could not be opened or the stream not started; code is
// the camera library's (or -1).
void session_start_failed(int code);

// Called by the acquisition thread after each frame it cut (the number it gave the frame), and
// once as the stream ends, with a session_end_t.
void session_frame_cut(uint64_t sequence);
void session_stream_ended(int reason);

// Called by capture_main as its last step, after capture_state has become CAPTURE_FINISHED.
void session_capture_left(void);

// Whether quillet_stop has asked the capture of this start to end; read by capture_main's waits.
bool session_stop_requested(void);

#endif
