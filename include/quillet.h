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
// Both drive the default camera. quillet_open gives a handle for each further camera, with its own
// threads, buffers and frame numbers (the quillet_camera_* calls); the measurement settings and
// regions (quillet_set_measurement, quillet_set_regions, quillet_set_settings for both at once,
// and their camera variants) turn the camera's apparent temperatures into object temperatures
// and alarms.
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
#define QUILLET_RECONNECT 8    // quillet_open only: a lost camera is waited for, not an end

typedef struct quillet_measurement quillet_measurement_t; /* below, with the measurement */
typedef struct quillet_region quillet_region_t;           /* below, with the regions */

typedef struct quillet_options {
    uint32_t size;          /* sizeof(quillet_options_t), or QUILLET_OPTIONS_SIZE_V1 for a host
                               built before the settings below existed */
    const char* camera;     /* "auto", "sim", "sim-fast", ...; NULL: QUILLET_CAMERA, else auto */
    uint32_t frame_budget;  /* frames to capture, then end; 0: until quillet_stop */
    uint32_t flags;         /* QUILLET_CONSOLE 1: read console commands on standard input;
                               QUILLET_PRINT 2: the diagnostic lines on standard output;
                               QUILLET_VERSION_FILE 4: write ../libs_version.txt; 0: none of them
                               (quillet_start); QUILLET_RECONNECT 8 (quillet_open): see there */
    /* quillet_open only: the settings the camera's first frame is already measured with, as
       quillet_camera_set_settings takes them, so that no frame is cut before them. measurement
       NULL: none given (a recording measures with its own); regions NULL: none given (a
       recording's own), else region_count of them (0: none). Both NULL for quillet_start: the
       default camera takes its settings before its start, through quillet_set_settings. */
    const quillet_measurement_t* measurement;
    const quillet_region_t* regions;
    int32_t region_count;
} quillet_options_t;

// The size of an options record of a host built before the settings at open existed.
#define QUILLET_OPTIONS_SIZE_V1 offsetof(quillet_options_t, measurement)

// ---- A frame ---------------------------------------------------------------------------------

typedef struct quillet_region_result quillet_region_result_t; /* below, with the regions */

typedef struct quillet_frame {
    uint32_t size;          /* sizeof(quillet_frame_t), or offsetof(quillet_frame_t, raw) for a
                               host that has no raw field (offsetof celsius and region_changes:
                               hosts built before those) */
    void* bgr_image;        /* the caller's buffer of QUILLET_BGR_BYTES (147456): as ExpData's */
    void* temperature;      /* the caller's buffer of QUILLET_TEMPERATURE_BYTES (98304): as ExpData's */
    uint64_t sequence;      /* out: 1 for the first frame after a start, then one more per frame cut */
    int64_t timestamp_ns;   /* out: monotonic time at which the frame was fetched from the camera
                               (CLOCK_MONOTONIC on Linux, QueryPerformanceCounter on Windows) */
    void* raw;              /* optional: NULL, or the caller's buffer of QUILLET_RAW_BYTES (196608):
                               the camera's frame as sent, the picture half (Y14 samples) then the
                               temperature half, 256 x 384 uint16 */
    /* From here on only in a record of this size (sizes up to raw and up to celsius are accepted): */
    float* celsius;         /* optional: NULL, or the caller's 256 x 192 floats: the object
                               temperatures (degrees Celsius, corrected by the camera's measurement
                               settings), laid out as temperature; NaN where a pixel has none */
    quillet_region_result_t* regions; /* optional: the caller's array of region_capacity
                               results, one per region set, in the order they were set */
    int32_t region_capacity;
    int32_t region_count;   /* out: how many regions are set (only region_capacity are filled) */
    /* From here on only in a record of this size; a record sized up to here gets the region
       results of QUILLET_REGION_RESULT_SIZE_V1 bytes each, as hosts built before them have: */
    int32_t region_changes; /* out: how many of the results filled changed state on this frame
                               (their changed_sequence is this frame's sequence) */
} quillet_frame_t;

// ---- Where capture is ------------------------------------------------------------------------

#define QUILLET_END_NONE 0         // not ended (or never started)
#define QUILLET_END_BUDGET 1       // the frame budget was used up
#define QUILLET_END_FAILURES 2     // three fetches in a row failed
#define QUILLET_END_STOPPED 3      // quillet_stop
#define QUILLET_END_START_FAILED 4 // the camera could not be started
#define QUILLET_END_SOURCE_ENDED 5 // the source ran out of frames (a recording played to its end)

typedef struct quillet_status {
    uint32_t size;          /* sizeof(quillet_status_t) */
    int32_t running;        /* 1 while capture streams */
    uint64_t frames;        /* frames cut since the last start */
    uint64_t failed_fetches;
    int32_t end_reason;     /* 0 not ended, 1 frame budget, 2 fetch failures, 3 stopped, 4 start
                               failed, 5 the source ended (a recording's last frame) */
    int32_t start_error;    /* the camera library's code when the start failed, else 0 */
    /* From here on only in a record of this size (offsetof(quillet_status_t, connected), the size
       of a host built before these, is accepted too): */
    int32_t connected;      /* 1 while frames come; 0 while a camera of QUILLET_RECONNECT waits for
                               its device to come back, and when capture does not run */
    uint32_t reconnects;    /* how often the device came back since the start */
    int64_t lost_ns;        /* monotonic time (as timestamp_ns) of the last loss of the device;
                               0 if none since the start */
} quillet_status_t;

// ---- Cameras ---------------------------------------------------------------------------------

#define QUILLET_MAX_MODES 32
#define QUILLET_NAME_BYTES 64
#define QUILLET_PATH_BYTES 512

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
    /* From here on only in a record of this size (an older host's smaller size is accepted): */
    char path[QUILLET_PATH_BYTES]; /* NUL-terminated: the device as options.camera names it
                               ("sim:1", "v4l2:/dev/video2", "mf:LINK", "replay:FILE") */
    int32_t open_in_process; /* 1 while a camera of this process has the device open */
    /* From here on only in a record of this size (offsetof(quillet_device_t, port) is accepted): */
    char port[QUILLET_NAME_BYTES]; /* NUL-terminated: the USB port the device is on, as
                               "usb:PORT" names it ("1-2.3"; Linux), else "" */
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
// QUILLET_E_TIMEOUT when none came. Once capture has ended or is being stopped, a caller that has
// not had the last frame cut gets it first (QUILLET_OK, without waiting); after that every call
// returns QUILLET_E_ENDED at once. QUILLET_E_NOT_STARTED before any start, QUILLET_E_ARGUMENT for
// a wrong size, a null buffer or a time-out below -1. Any number of threads may wait at once; every frame handed out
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
// capacity is 0); also while cameras run (open_in_process marks theirs). QUILLET_E_CAMERA when
// listing failed; QUILLET_E_ARGUMENT for a wrong size or capacity. devices[0].size may also be
// offsetof(quillet_device_t, path) or offsetof(quillet_device_t, port), for a host built before
// those existed.
QUILLET_API int quillet_list_devices(quillet_device_t* devices, int capacity, const char* camera);

// ---- Several cameras --------------------------------------------------------------------------
//
// Beside the default camera above (the one of quillet_start, Init and ExpData), a host opens any
// number of further cameras, each with its own threads, buffers and frame numbers. A camera is
// named in options.camera as: "auto" (the first matching camera not open in this process),
// "auto:N" (the N-th matching one, 0-based, in listing order), "v4l2:/dev/videoN", "mf:LINK" (a
// Media Foundation symbolic link), "usb:BUS-PORT" (Linux: the camera on that USB port as sysfs
// names it, such as "usb:1-2.3", whatever its /dev/videoN; on Windows the mf:LINK of a camera
// without a serial already names its port), "sim" (the simulated camera; "sim:N" the N-th entry
// of QUILLET_SIM_DEVICES), "replay:FILE", "replay-fast:FILE".
//
// Two opens of "auto" or "sim" at once each get a device of their own while one is free: the
// device is chosen by claiming it.

typedef struct quillet_camera quillet_camera_t; /* opaque: made by quillet_open, freed by quillet_close */

// Starts the camera that options name and returns once it streams, with *camera set: QUILLET_OK.
// The results of quillet_start otherwise; QUILLET_E_BUSY when the device is open in this process
// already; QUILLET_E_ARGUMENT for a null camera, a wrong size, or flags other than 0 and
// QUILLET_RECONNECT (the console, the diagnostic lines and the version file are the default
// camera's), or settings in options that quillet_camera_set_settings would refuse (nothing is
// opened then). *camera is set only on QUILLET_OK. Settings given in options hold from the first
// frame cut; a host that sets them after the open has its first frames measured without them.
//
// With QUILLET_RECONNECT a lost device (the system says it is gone, or three fetches in a row
// fail) does not end the camera. It waits for the same device to come back: the camera on the
// same USB port where the system gives ports (on Windows: the same symbolic link), else the same
// vendor, product and serial; a recording, the same file; never another camera of the same
// model. It looks again after 0.5 s, then after twice as long each time, at most 5 s apart, and
// on its return streams again in the same mode. Meanwhile quillet_camera_wait_frame returns
// QUILLET_E_TIMEOUT (not QUILLET_E_ENDED), the frame numbers go on from where they were (the
// timestamps show the gap), and quillet_camera_status says running 1, end_reason 0, connected 0,
// with lost_ns the time of the loss; reconnects counts the returns. A recording's end is still an
// end (end_reason 5). A stop or close during the wait ends it at once. Without the flag a lost
// device ends the camera as three failed fetches always have (end_reason 2).
QUILLET_API int quillet_open(const quillet_options_t* options, quillet_camera_t** camera);

// As quillet_wait_frame, for the camera of a handle.
QUILLET_API int quillet_camera_wait_frame(quillet_camera_t* camera, quillet_frame_t* frame,
                                          uint64_t after_sequence, int32_t timeout_ms);

// As quillet_status, for the camera of a handle.
QUILLET_API int quillet_camera_status(quillet_camera_t* camera, quillet_status_t* status);

// Ends the camera's capture and returns when its threads have left: QUILLET_OK. Its waiters return
// QUILLET_E_ENDED. The handle stays valid for quillet_camera_status until quillet_close.
QUILLET_API int quillet_camera_stop(quillet_camera_t* camera);

// Stops the camera if it runs, waits until no other thread is inside a call on the handle (a
// waiter there returns QUILLET_E_ENDED), and frees it: QUILLET_OK; QUILLET_E_ARGUMENT for NULL.
// The handle is invalid after: a call on it, and a second quillet_close above all, is the host's
// fault, as freeing memory twice is (nothing can tell a freed handle from a live one).
QUILLET_API int quillet_close(quillet_camera_t* camera);

// ---- Devices that come and go -------------------------------------------------------------

// Waits until the listing of camera (as quillet_list_devices takes it: "auto", "sim", NULL for
// QUILLET_CAMERA) differs from the one *generation stands for, then sets *generation to the new
// listing's and returns QUILLET_OK. *generation 0 (the first call) returns at once with the
// current listing's. QUILLET_E_TIMEOUT after timeout_ms (0: look once; -1: no limit) with the
// listing unchanged; QUILLET_E_CAMERA when listing failed; QUILLET_E_ARGUMENT for a null
// generation or a time-out below -1. Whether a device is open in this process is no change.
// Wakes on the system's device events (Linux: the kernel's uevents; Windows: the configuration
// manager's notifications) and on the simulated camera's unplugs and returns; where the system
// gives no events (a container that refuses the uevent socket, a Windows without
// CM_Register_Notification), it lists again every second. Any number of threads may wait, each
// with its own generation. The first wait starts a reader of the events (Linux: a thread of the
// library; Windows: a registered notification) that stays for the process's life, and the
// library is then never unloaded.
QUILLET_API int quillet_wait_devices(const char* camera, uint64_t* generation, int32_t timeout_ms);

// ---- Measurement: object temperatures ----------------------------------------------------------
//
// The camera reports apparent temperatures (a black body at no distance). With the settings below
// the library corrects them for the object's emissivity, the reflected temperature, the air between
// (distance, humidity) and an external window, on the 8-14 um band signal (or the five calibration
// constants of planck). The defaults leave every temperature as the camera reports it.

struct quillet_measurement {
    uint32_t size;              /* sizeof(quillet_measurement_t) */
    double emissivity;          /* 0.01 - 1 */
    double reflected_c;         /* reflected apparent temperature, degrees Celsius, -100 - 2000 */
    double air_c;               /* air temperature, -100 - 2000 */
    double humidity;            /* relative humidity, 0 - 1 */
    double distance_m;          /* 0 - 10000; 0: no atmosphere */
    double window_transmission; /* 0.01 - 1; 1: no window */
    double window_c;            /* the window's temperature; NaN: the air's */
    double planck[5];           /* R1, R2, B, F, O; all 0: the 8-14 um band */
};

#define QUILLET_MAX_REGIONS 32
#define QUILLET_REGION_NAME_BYTES 32

#define QUILLET_REGION_SPOT 0 // the pixel (x0, y0)
#define QUILLET_REGION_BOX 1  // the pixels x0..x1, y0..y1, corners included (x0 <= x1, y0 <= y1)
#define QUILLET_REGION_LINE 2 // the pixels of the straight line from (x0, y0) to (x1, y1), ends included
#define QUILLET_REGION_MASK 3 // a box (as _BOX) whose pixels every other region and the frame's
                              // object temperatures leave out (NaN there); no statistics, no alarm

// A region's state after a frame. When several conditions hold, above or below wins over
// rising, rising over warning. The words of every text are "clear", "above", "below",
// "warning", "rising".
#define QUILLET_ALARM_NONE 0    // clear
#define QUILLET_ALARM_ABOVE 1   // the value rose above above_c
#define QUILLET_ALARM_BELOW -1  // the value fell below below_c
#define QUILLET_ALARM_WARNING 2 // the value rose above warn_above_c or fell below warn_below_c
#define QUILLET_ALARM_RISING 3  // the value rose faster than rise_k_per_min over rise_window_s

// Which of a region's statistics its thresholds apply to (the field value).
#define QUILLET_VALUE_DEFAULT 0 // the maximum for above_c and warn_above_c and the rise, the
                                // minimum for below_c and warn_below_c
#define QUILLET_VALUE_MAX 1     // the maximum for every threshold
#define QUILLET_VALUE_MIN 2     // the minimum for every threshold
#define QUILLET_VALUE_MEAN 3    // the mean for every threshold

// Which of a region's warning levels are in use (the field warn).
#define QUILLET_WARN_ABOVE 1 // warn_above_c
#define QUILLET_WARN_BELOW 2 // warn_below_c

// The reserved reference name: the measurement's air temperature (air_c). No region is so named.
#define QUILLET_REFERENCE_AIR "air"

struct quillet_region {
    uint32_t size;          /* sizeof(quillet_region_t), or QUILLET_REGION_SIZE_V1 for a host
                               built before warn_above_c existed (the later fields then take
                               their defaults); an array is read with the stride of
                               regions[0].size, and every record of it has that size */
    char name[QUILLET_REGION_NAME_BYTES]; /* 1 - 31 characters of A-Z a-z 0-9 _ -, unique per
                               camera; not "air" */
    int32_t kind;           /* QUILLET_REGION_SPOT, _BOX, _LINE or _MASK */
    int32_t x0, y0, x1, y1; /* temperature-frame coordinates: column 0 - 255, row 0 - 191 */
    double emissivity;      /* the region's own, 0.01 - 1; NaN: the camera's */
    double above_c;         /* alarm when the value (the maximum by default) is above; NaN: none */
    double below_c;         /* alarm when the value (the minimum by default) is below; NaN: none */
    double hysteresis_k;    /* a state clears only this far back past its threshold; 0 - 100 */
    /* From here on only in a record of this size. Every field's 0 leaves its rule out, so that
       a record filled with zeros past hysteresis_k has the rules of the older record: */
    double warn_above_c;    /* warning when the value is above (a rank below above_c); used when
                               warn has QUILLET_WARN_ABOVE */
    double warn_below_c;    /* warning when the value is below; used with QUILLET_WARN_BELOW */
    double dwell_s;         /* 0 - 3600: a condition must hold this long without a break, in
                               frame timestamps, before the state changes (either way); 0: at once */
    double rise_k_per_min;  /* rising when the value's least-squares slope over the last
                               rise_window_s is above this (K a minute); it clears when the slope
                               falls below half of it. Needs a full window. 0 or NaN: none */
    double rise_window_s;   /* 1 - 600 with a rise rule (0 there is refused); unused without */
    int32_t value;          /* QUILLET_VALUE_DEFAULT, _MAX, _MIN or _MEAN */
    int32_t warn;           /* the warning levels in use: QUILLET_WARN_ABOVE, QUILLET_WARN_BELOW,
                               both, or 0 for none */
    char reference[QUILLET_REGION_NAME_BYTES]; /* empty: none; another region's name: the
                               thresholds apply to this region's value minus that region's mean
                               (of the same frame); QUILLET_REFERENCE_AIR: minus air_c. No circle
                               of references, no mask as a reference */
};

// The size of a region record of a host built before warn_above_c existed.
#define QUILLET_REGION_SIZE_V1 offsetof(quillet_region_t, warn_above_c)

struct quillet_region_result {
    uint32_t size;          /* out: sizeof(quillet_region_result_t); in a frame record that ends
                               before region_changes, QUILLET_REGION_RESULT_SIZE_V1 and the records
                               end after alarm, as hosts built before previous_alarm have them */
    char name[QUILLET_REGION_NAME_BYTES]; /* the region's */
    double min_c, max_c, mean_c; /* object temperatures of its pixels; NaN when none has one, and
                               for a mask */
    int32_t min_x, min_y;   /* where the minimum is (-1 when none) */
    int32_t max_x, max_y;   /* where the maximum is */
    int32_t alarm;          /* QUILLET_ALARM_*, after this frame */
    /* From here on only in a record of this size: */
    int32_t previous_alarm; /* the state before the last change */
    double value_c;         /* what the state's rule compared on this frame: the value (minus the
                               reference's), or for rising the slope in K a minute; for clear,
                               the value of the rule it last cleared from (else the above value) */
    double threshold_c;     /* that rule's threshold, as this frame was measured with it (NaN: none) */
    uint64_t changed_sequence; /* the frame whose cut changed the state last (0: never); equal to
                               the frame's sequence on the frame of a change */
};

#define QUILLET_REGION_RESULT_SIZE_V1 88

// Fills *m with its size and the defaults: emissivity 1, reflected 20, air 20, humidity 0.5,
// distance 0, window 1 at NaN (the air's), planck all 0.
QUILLET_API void quillet_measurement_defaults(quillet_measurement_t* m);

// Sets the measurement of the default camera (also before it starts; it holds across restarts)
// or of a handle's camera, from the next frame cut: QUILLET_OK. QUILLET_E_ARGUMENT for a wrong
// size, a value out of range or NaN where a number is needed; nothing changes then.
QUILLET_API int quillet_set_measurement(const quillet_measurement_t* m);
QUILLET_API int quillet_camera_set_measurement(quillet_camera_t* camera,
                                               const quillet_measurement_t* m);

// Fills the size bytes of *r with its size and the defaults: a spot at (0, 0), the camera's
// emissivity, no thresholds, a hysteresis of 0.5 K, no dwell, a rise window of 60 s, the default
// value, no reference, an empty name (which the host must set). size is sizeof(quillet_region_t)
// or QUILLET_REGION_SIZE_V1 (an older host's record); any other size leaves *r untouched.
// quillet_region_defaults(r) below passes the size of the record the host was compiled with.
QUILLET_API void quillet_region_defaults_sized(quillet_region_t* r, uint32_t size);

// The call of hosts built before the region record grew: it fills QUILLET_REGION_SIZE_V1 bytes
// only (size QUILLET_REGION_SIZE_V1), since their record has no more; such a record is accepted
// wherever regions are. Source that includes this header calls quillet_region_defaults_sized
// through the macro, with its own record's size.
QUILLET_API void quillet_region_defaults(quillet_region_t* r);
#define quillet_region_defaults(r) \
    quillet_region_defaults_sized((r), (uint32_t)sizeof(quillet_region_t))

// Replaces the regions of the default camera or of a handle's camera (count 0 clears them; at most
// QUILLET_MAX_REGIONS, masks included), from the next frame cut: QUILLET_OK. QUILLET_E_ARGUMENT
// for a bad region (a wrong size, a name that is empty, too long, of other characters, twice or
// "air", an unknown kind, a point outside the frame, an inverted box or mask, a bad emissivity,
// hysteresis, dwell, rise or value, a reference that is unknown, its own, a mask or part of a
// circle, a mask with a rule), with a line on standard error; nothing changes then. A region of a
// name set before keeps its state.
QUILLET_API int quillet_set_regions(const quillet_region_t* regions, int count);
QUILLET_API int quillet_camera_set_regions(quillet_camera_t* camera,
                                           const quillet_region_t* regions, int count);

// A recording's settings. A recording keeps the settings it was made with (its tag) and, where
// they changed while it was made, each change at its frame. Its replay measures every frame with
// the settings in force when that frame was recorded, the measurement and the regions changing
// together at the frame of the change, and under the host's own settings:
//  - a camera of quillet_open that has no settings yet when its first frame comes starts with the
//    recording's; the default camera's settings are the host's (they hold across restarts), so it
//    starts with what the host set;
//  - at each change, a measurement field that still has the recording's value from before the
//    change takes the new one, and so do the regions while they are the recording's; a field, or
//    regions, that the host set to something else stay the host's.
// Keys of a recording's settings this library does not know (a newer writer's) are named on
// standard error and skipped. A paced replay waits out a recorded pause of up to 10 s and
// shortens a longer one to 10 s, with a line on standard error; a stop does not wait for it.

// Sets the measurement and the regions of the default camera or of a handle's camera together,
// from the next frame cut: no frame is measured with one and not the other. m NULL keeps the
// measurement; count -1 keeps the regions (regions may then be NULL), 0 clears them. QUILLET_OK,
// or QUILLET_E_ARGUMENT as quillet_set_measurement and quillet_set_regions (both are checked
// before anything changes); nothing changes then. A frame's region results carry the thresholds
// it was measured with.
QUILLET_API int quillet_set_settings(const quillet_measurement_t* m,
                                     const quillet_region_t* regions, int count);
QUILLET_API int quillet_camera_set_settings(quillet_camera_t* camera,
                                            const quillet_measurement_t* m,
                                            const quillet_region_t* regions, int count);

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
