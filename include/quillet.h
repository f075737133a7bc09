// quillet: the host's interface.
//
// Two ways to drive the camera, over the same capture:
//
//  - The host interface (quillet_start ... quillet_error_text): a start that says whether the
//    camera runs, numbered and time-stamped frames handed out once, a wait that wakes on the next
//    frame, a stop that returns when everything is released, and restart. By default the library
//    reads nothing from standard input, writes nothing to standard output and no version file;
//    its error lines still go to standard error.
//  - The classic interface (Init, ExpData): Init starts a capture of 100 seconds with the console
//    on standard input, the diagnostic lines on standard output and the version file; ExpData
//    copies the newest frame whenever the host asks.
//
// Every function may be called at any moment and from any thread. Records the host fills carry
// their own size first, so that they can grow without breaking hosts built against this header.
#ifndef QUILLET_H
#define QUILLET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The library's own sources define QUILLET_BUILD and mark the definitions for export.
#if defined(_WIN32) && !defined(QUILLET_BUILD)
#define QUILLET_API __declspec(dllimport)
#else
#define QUILLET_API
#endif

// ---- Sizes of a frame ------------------------------------------------------------------------

// The picture: BGR, 192 columns by 256 rows, 3 bytes a pixel (the camera picture pseudo-coloured
// and turned right: picture pixel (r, c) shows camera pixel (191 - c, r)).
#define QUILLET_BGR_BYTES 147456
// The temperatures: 256 x 192 uint16 in 1/16 kelvin, little-endian (degrees Celsius = value / 16
// - 273.15).
#define QUILLET_TEMPERATURE_BYTES 98304
// The camera's frame as sent: the picture half (256 x 192 Y14 samples) then the temperature half
// (256 x 192), 256 x 384 uint16.
#define QUILLET_RAW_BYTES 196608

// ---- Result codes ----------------------------------------------------------------------------

#define QUILLET_OK 0
#define QUILLET_E_TIMEOUT -1     // no new frame within the time-out
#define QUILLET_E_ENDED -2       // capture has ended (frame budget, camera failure, stop)
#define QUILLET_E_NOT_STARTED -3 // no capture was ever started in this process
#define QUILLET_E_BUSY -4        // a capture runs (or the camera library is in use)
#define QUILLET_E_ARGUMENT -5    // a null pointer, a wrong record size, an unknown flag or value
#define QUILLET_E_CAMERA -6      // the camera could not be found, opened or started

// ---- Options of a start ----------------------------------------------------------------------

#define QUILLET_CONSOLE 1      // read console command numbers on standard input
#define QUILLET_PRINT 2        // write the diagnostic lines on standard output
#define QUILLET_VERSION_FILE 4 // write the library versions to ../libs_version.txt

typedef struct quillet_options {
    uint32_t size;          /* sizeof(quillet_options_t), so the record can grow */
    const char* camera;     /* "auto", "sim", "sim-fast", ...; NULL: QUILLET_CAMERA, else auto */
    uint32_t frame_budget;  /* frames to capture, then end; 0: until quillet_stop */
    uint32_t flags;         /* QUILLET_CONSOLE 1: read console commands on standard input;
                               QUILLET_PRINT 2: the diagnostic lines on standard output;
                               QUILLET_VERSION_FILE 4: write ../libs_version.txt; 0: none of them */
} quillet_options_t;

// ---- A frame ---------------------------------------------------------------------------------

typedef struct quillet_frame {
    uint32_t size;          /* sizeof(quillet_frame_t), or offsetof(quillet_frame_t, raw) for a
                               host that has no raw field */
    void* bgr_image;        /* the caller's buffer of QUILLET_BGR_BYTES (147456): as ExpData's */
    void* temperature;      /* the caller's buffer of QUILLET_TEMPERATURE_BYTES (98304): as ExpData's */
    uint64_t sequence;      /* out: 1 for the first frame after a start, then one more per frame cut */
    int64_t timestamp_ns;   /* out: monotonic time at which the frame was fetched from the camera
                               (CLOCK_MONOTONIC on Linux, QueryPerformanceCounter on Windows) */
    void* raw;              /* optional: NULL, or the caller's buffer of QUILLET_RAW_BYTES (196608):
                               the camera's frame as sent, the picture half (Y14 samples) then the
                               temperature half, 256 x 384 uint16 */
} quillet_frame_t;

// ---- Where capture is ------------------------------------------------------------------------

#define QUILLET_END_NONE 0         // not ended (or never started)
#define QUILLET_END_BUDGET 1       // the frame budget was used up
#define QUILLET_END_FAILURES 2     // three fetches in a row failed
#define QUILLET_END_STOPPED 3      // quillet_stop
#define QUILLET_END_START_FAILED 4 // the camera could not be started

typedef struct quillet_status {
    uint32_t size;          /* sizeof(quillet_status_t) */
    int32_t running;        /* 1 while capture streams */
    uint64_t frames;        /* frames cut since the last start */
    uint64_t failed_fetches;
    int32_t end_reason;     /* 0 not ended, 1 frame budget, 2 fetch failures, 3 stopped, 4 start failed */
    int32_t start_error;    /* the camera library's code when the start failed, else 0 */
} quillet_status_t;

// ---- Cameras ---------------------------------------------------------------------------------

#define QUILLET_MAX_MODES 32
#define QUILLET_NAME_BYTES 64

typedef struct quillet_mode {
    uint32_t width;         /* samples a row */
    uint32_t height;        /* rows (384 for a frame of both halves) */
    int32_t fps;            /* the fastest frame rate the mode offers */
} quillet_mode_t;

typedef struct quillet_device {
    uint32_t size;          /* sizeof(quillet_device_t); set in the first record of the array */
    uint16_t vendor_id;     /* USB ids */
    uint16_t product_id;
    char name[QUILLET_NAME_BYTES]; /* NUL-terminated, cut to fit */
    int32_t mode_count;     /* modes in modes[]; negative: the camera library's code when the
                               modes could not be read */
    quillet_mode_t modes[QUILLET_MAX_MODES];
    int32_t capture_opens;  /* 1 for the device quillet_start would open, else 0 */
} quillet_device_t;

// ---- The host interface, in the order a host calls it ----------------------------------------

// Starts capture and returns once the stream runs: QUILLET_OK. options NULL: all defaults (the
// camera of QUILLET_CAMERA, no frame budget, flags 0). QUILLET_E_CAMERA when no device was found
// or it could not be opened or started (quillet_status's start_error holds the camera library's
// code; a few seconds at most); QUILLET_E_BUSY while a capture runs, one started by Init
// included; QUILLET_E_ARGUMENT for a wrong size or an unknown flag. After any end a start begins
// a fresh capture, with the sequence from 1 again.
QUILLET_API int quillet_start(const quillet_options_t* options);

// Copies the newest frame whose sequence is above after_sequence into the caller's buffers and
// fills sequence and timestamp_ns: QUILLET_OK. A caller that passes the sequence it got last
// gets each frame at most once, and sees any it missed as a gap in the numbers. Waits at most
// timeout_ms (0: not at all; -1: without limit) and wakes as soon as a frame is cut:
// QUILLET_E_TIMEOUT when none came. QUILLET_E_ENDED at once when capture has ended or is being
// stopped, QUILLET_E_NOT_STARTED before any start, QUILLET_E_ARGUMENT for a wrong size, a null
// buffer or a time-out below -1. Any number of threads may wait at once; every frame handed out
// is whole, picture and temperatures (and raw) from the same cut. On any result but QUILLET_OK
// nothing is written.
QUILLET_API int quillet_wait_frame(quillet_frame_t* frame, uint64_t after_sequence,
                                   int32_t timeout_ms);

// Ends capture in order and returns when every capture thread has left and the frame buffers
// are released: QUILLET_OK, also when nothing runs. Waiting threads return QUILLET_E_ENDED. From
// any thread, any number of times, also while others wait or call ExpData; a capture of Init is
// stopped too.
QUILLET_API int quillet_stop(void);

// Fills *status (its size set by the caller): QUILLET_OK, or QUILLET_E_ARGUMENT. Describes the
// capture running now, or else the last one.
QUILLET_API int quillet_status(quillet_status_t* status);

// A short English text for a result code; never NULL, static, for any value.
QUILLET_API const char* quillet_error_text(int code);

// Lists the cameras of camera (as in quillet_options_t; NULL: QUILLET_CAMERA, else auto) into
// devices[0 .. capacity-1], devices[0].size set to sizeof(quillet_device_t). Returns how many
// were found, which may exceed capacity (only capacity are filled; devices may be NULL when
// capacity is 0); QUILLET_E_BUSY while a capture runs, since the camera library is in use;
// QUILLET_E_CAMERA when listing failed; QUILLET_E_ARGUMENT for a wrong size or capacity.
QUILLET_API int quillet_list_devices(quillet_device_t* devices, int capacity, const char* camera);

// ---- The classic interface -------------------------------------------------------------------

// Starts capture on a thread of its own and returns at once: the camera of QUILLET_CAMERA, a
// budget of 100 seconds of frames, the console on standard input, the diagnostic lines on
// standard output, the version file, and at the end "EXIT" and a wait for one character. A second
// Init in the same process starts nothing, and so does an Init while a capture runs.
QUILLET_API void Init(void);

// Copies the newest frame out: *bgr_image receives 147456 bytes, a BGR picture of 192 columns
// by 256 rows (the camera picture pseudo-coloured and turned right), *temperature receives
// 98304 bytes, 256 x 192 raw temperatures (uint16, 1/16 kelvin, little-endian). Where there
// is no frame (before the first, after capture has ended) nothing is written.
QUILLET_API void ExpData(void** bgr_image, void** temperature);

#ifdef __cplusplus
}
#endif

#endif
