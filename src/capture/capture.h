// The capture lifecycle: Init starts capture_main on a thread of its own; capture_main runs
// the whole capture from the version report to "EXIT".
#ifndef QUILLET_CAPTURE_CAPTURE_H
#define QUILLET_CAPTURE_CAPTURE_H

// The product type capture opens (its device and stream mode: camera_open.h).
enum { CAPTURE_PRODUCT_TYPE = 2 };

// Thread routine of the capture; its argument is the capture record, its config set by the
// start (null: the default camera with Init's options); returns null.
void* capture_main(void* arg);

// Prints the banner and the four library versions, and with write_file writes them to the
// version file.
void print_library_versions(bool write_file);

// Passes the level to the four libraries: 0 and 1 unchanged, anything else 2.
void set_library_log_level(int level);

struct capture_t;

// Stops the capture's stream if it runs, then closes and releases its camera. 0, or the negative
// code of a failing stream close (the camera then stays open).
int ir_camera_close(capture_t* c);

// Where the default camera's capture is; for hosts in tests, which cannot join the capture thread.
typedef enum capture_state_t {
    CAPTURE_NOT_STARTED = 0,  // Init has not been called
    CAPTURE_RUNNING = 1,      // capture_main runs (including its final wait for a character)
    CAPTURE_FINISHED = 2      // capture_main has returned
} capture_state_t;

capture_state_t capture_state(void);

#endif
