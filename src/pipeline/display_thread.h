// The display thread: the consumer of the picture half in the frame handshake. Each pass
// converts the frame's picture half for display, mirrors, flips and rotates it as the stream's
// image_desc says, draws the frame rate on it and records it as display_image.
#ifndef QUILLET_PIPELINE_DISPLAY_THREAD_H
#define QUILLET_PIPELINE_DISPLAY_THREAD_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include <opencv2/core/types_c.h>

#include "capture/stream.h"

// The display buffers, width x height x 3 bytes each: display_out holds the converted,
// oriented picture, display_tmp intermediate results. Null at load and after release.
// Allocated, used and freed by the display thread alone (display_one_frame uses them only
// while that thread does not run); anyone else reads them only after joining the thread.
extern uint8_t* display_tmp;
extern uint8_t* display_out;

// The legacy image record of the latest display picture, over display_out (not owning it);
// zero at load. Written by the display thread on every pass; read only after it is joined,
// and its pixels not at all once the thread has freed the buffers.
extern IplImage display_image;

// Clock readings (monotonic milliseconds) of the previous and the current pass, 0 at load.
// Written and read by the display thread (or display_one_frame) only.
extern int64_t prev_frame_clock;
extern int64_t cur_frame_clock;

// Handshake passes made since load, whether or not the picture could be drawn. Incremented by
// the display thread before it releases image_done_sem; read by anyone (atomic).
extern std::atomic<uint32_t> display_pass_count;

// Whether the display thread's end closes every OpenCV window of the process, as Init's capture
// does. A host interface's capture leaves them alone: they are the host's. Set by capture_main
// before the display thread starts, read by that thread at its end (atomic).
void display_set_closes_windows(bool closes);

// Thread routine; arg is the capture's stream_frame_info_t. Allocates the display buffers,
// makes one pass per ready frame while is_streaming is set, then frees the buffers, prints
// "display thread exit!!" and leaves the pipeline (consumer_leave). Returns null.
void* display_thread(void* arg);

// Mirrors (1), flips (2) or mirrors then flips (3) the picture in buf as desc describes it,
// using display_tmp; any other status leaves it alone.
void apply_mirror_flip(frame_desc_t* desc, uint8_t* buf, int mirror_flip_status);

// Turns the picture in buf left by 90 degrees (1), right by 90 (2) or by 180 (3), using
// display_tmp; any other side leaves it alone. desc gives the size before the turn.
void apply_rotation(frame_desc_t* desc, uint8_t* buf, int rotate_side);

// Frees both display buffers and sets them back to null.
void free_display_buffers(void);

// One display pass over the stream's current picture outside the handshake (no semaphore,
// display_image left as it is), then a 5 ms wait for a key. Needs the display buffers; does
// nothing when they are missing. Must not run while the display thread runs.
void display_one_frame(stream_frame_info_t* info);

// The bytes requested for one display buffer of pixel_count pixels: 3 x pixel_count, or
// SIZE_MAX (which the heap refuses) when that does not fit in 32 bits.
size_t display_buffer_request_size(uint32_t pixel_count);

// The overlay text of a pass from the two clock readings: a single blank for the first pass (no
// previous reading), otherwise the frame rate such as "25.0 fps", ">999 fps" above that; always NUL
// terminated within the 10 characters.
void format_frame_text(char text[10], int64_t prev_clock, int64_t cur_clock);

#endif
