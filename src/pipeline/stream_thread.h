// The acquisition thread and what it publishes.
#ifndef QUILLET_PIPELINE_STREAM_THREAD_H
#define QUILLET_PIPELINE_STREAM_THREAD_H

#include <atomic>
#include <stdint.h>

// The halves of the most recently cut frame: always the stream's image_frame and temp_frame,
// null before the first cut and again once the buffers are released. Stored by the acquisition
// thread under the frame guard (writer); loaded by ExpData under the frame guard (reader).
extern std::atomic<uint8_t*> latest_image_frame;
extern std::atomic<uint16_t*> latest_temp_frame;

// Whether the published halves have the export's shape (256 x 192 each, Y14 picture). Written
// with the pointers, under the frame guard; read by ExpData under the guard.
extern std::atomic<bool> latest_frame_exportable;

// Thread routine; arg is the capture's stream_frame_info_t.
void* stream_thread(void* arg);

// The two consumers (display, temperature) each call consumer_leave once, after their last
// pass, when they leave their loop. The acquisition thread waits for both before it releases
// the frame buffers. consumers_expect sets how many to wait for; capture_main calls it before
// it starts the threads (and calls consumer_leave itself for a consumer it could not start).
void consumers_expect(int count);
void consumer_leave(void);

// Blocks until every expected consumer has left.
void consumers_wait_left(void);

#endif
