// The display thread: the consumer of the picture half in the frame handshake. Each pass
// converts the frame's picture half for display, mirrors, flips and rotates it as the stream's
// image_desc says, draws the frame rate on it and records it as display_image.
#ifndef QUILLET_PIPELINE_DISPLAY_THREAD_H
#define QUILLET_PIPELINE_DISPLAY_THREAD_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "stream/stream.h"

struct capture_t;

// The display buffers (display_tmp, display_out), the legacy image record (display_image), the
// clock readings and the pass count are members of the capture record (capture_record.h): each
// camera's display thread has its own.

// Whether the display thread's end closes every OpenCV window of the process, as Init's capture
// does. A host interface's capture leaves them alone: they are the host's. Set by capture_main
// before the display thread starts, read by that thread at its end (atomic).
void display_set_closes_windows(capture_t* c, bool closes);

// Thread routine; arg is the capture record. Allocates the display buffers,
// makes one pass per ready frame while is_streaming is set, then frees the buffers, prints
// "display thread exit!!" and leaves the pipeline (consumer_leave). Returns null.
void* display_thread(void* arg);

// Mirrors (1), flips (2) or mirrors then flips (3) the picture in buf as desc describes it,
// using display_tmp; any other status leaves it alone.
void apply_mirror_flip(capture_t* c, frame_desc_t* desc, uint8_t* buf, int mirror_flip_status);

// Turns the picture in buf left by 90 degrees (1), right by 90 (2) or by 180 (3), using
// display_tmp; any other side leaves it alone. desc gives the size before the turn.
void apply_rotation(capture_t* c, frame_desc_t* desc, uint8_t* buf, int rotate_side);

// Frees both display buffers and sets them back to null.
void free_display_buffers(capture_t* c);

// One display pass over the stream's current picture outside the handshake (no semaphore,
// display_image left as it is), then a 5 ms wait for a key. Needs the display buffers; does
// nothing when they are missing. Must not run while the display thread runs.
void display_one_frame(capture_t* c);

// The bytes requested for one display buffer of pixel_count pixels: 3 x pixel_count, or
// SIZE_MAX (which the heap refuses) when that does not fit in 32 bits.
size_t display_buffer_request_size(uint32_t pixel_count);

// The overlay text of a pass from the two clock readings: a single blank for the first pass (no
// previous reading), otherwise the frame rate such as "25.0 fps", ">999 fps" above that; always NUL
// terminated within the 10 characters.
void format_frame_text(char text[10], int64_t prev_clock, int64_t cur_clock);

#endif
