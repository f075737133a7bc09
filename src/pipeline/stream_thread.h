// The acquisition thread: fetches each frame, cuts it into the capture's halves, publishes them
// in the capture record, and ends the stream.
#ifndef QUILLET_PIPELINE_STREAM_THREAD_H
#define QUILLET_PIPELINE_STREAM_THREAD_H

#include <stdint.h>

struct capture_t;

// How the acquisition thread ends: classic, after 100 x the stream's frame rate passes, each pass
// counted whether its fetch worked or not; otherwise after frame_budget frames fetched and cut (0:
// only when stopped, the camera fails or its source ends). Set by capture_main before it starts
// the thread; also resets the counts.
void stream_set_budget(capture_t* c, bool classic, uint64_t frame_budget);

// Thread routine; arg is the capture record.
void* stream_thread(void* arg);

#endif
