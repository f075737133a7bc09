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

// The number (1 for the first frame of a start, then one more per frame fetched and cut) and the
// fetch time (steady clock, nanoseconds) of the frame behind the published halves; 0 with them
// null. Written with the halves, under the frame guard; read by the export under the guard, so a
// host gets the number of exactly the frame it copied.
extern std::atomic<uint64_t> latest_frame_sequence;
extern std::atomic<int64_t> latest_frame_time_ns;

// Set by quillet_stop, cleared by the start of a capture; read by the acquisition thread before
// each fetch, which then ends the stream as after its budget.
extern std::atomic<bool> stream_stop_requested;

// How the acquisition thread ends: classic, after 100 x the stream's frame rate passes, each pass
// counted whether its fetch worked or not; otherwise after frame_budget frames fetched and cut (0:
// only when stopped or the camera fails). Set by capture_main before it starts the thread.
void stream_set_budget(bool classic, uint64_t frame_budget);

// Frames fetched and cut, and fetches that failed, since the stream of the last start began.
// Written by the acquisition thread; read by quillet_status (atomic, no order needed).
uint64_t stream_frames_cut(void);
uint64_t stream_failed_fetches(void);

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
