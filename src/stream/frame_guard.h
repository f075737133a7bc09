// The frame guard of a capture: holds readers off a frame that is being rewritten, and off
// buffers that are being released.
//
// Writers: the acquisition thread while it cuts a frame into image_frame and temp_frame, and
// while it releases the frame buffers; the capture thread while it closes the semaphores.
// Readers: the display and temperature passes while they read their half, and ExpData and
// quillet_wait_frame's copy (export_frame) while they read both. Readers share; a writer is
// alone. A waiting writer goes before readers that come after it, so a stream of ExpData calls
// never starves the cut. Nobody waits on a frame semaphore while holding the guard.
#ifndef QUILLET_STREAM_FRAME_GUARD_H
#define QUILLET_STREAM_FRAME_GUARD_H

struct capture_t;

void frame_read_begin(capture_t* c);
void frame_read_end(capture_t* c);

void frame_write_begin(capture_t* c);
void frame_write_end(capture_t* c);

#endif
