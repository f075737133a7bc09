// The element's taker of frames: a thread of its own that takes every frame from the camera as
// it is cut (quillet_camera_wait_frame hands out the newest frame only, so a host busy elsewhere
// misses the frames cut meanwhile) into a ring of slots, from which the streaming thread pushes
// them. A pipeline slow for a moment (its first buffer, a file opened, a scheduler's hiccup)
// thus loses no frame; one slower than the camera for longer than the ring holds loses the
// oldest frames, seen as gaps in the buffers' offsets.
//
// One producer (the taker) and one consumer (the streaming thread); any thread may flush.
#ifndef QUILLET_GST_FRAME_QUEUE_H
#define QUILLET_GST_FRAME_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quillet.h"

// One frame as the camera gave it: the picture, the temperatures, the camera's frame as sent
// (when asked for), the object temperatures and the regions' results.
struct frame_slot_t {
    quillet_frame_t frame; // its buffers point into the vectors below
    std::vector<uint8_t> bgr;
    std::vector<uint16_t> temperature;
    std::vector<uint16_t> raw; // empty unless the queue takes raw frames
    std::vector<float> celsius;
    quillet_region_result_t results[QUILLET_MAX_REGIONS];
};

struct frame_queue_t;

// A queue of slots slots (at least 2), with the camera's frames as sent when raw; made before the
// camera opens, so that the taker starts at once when it has. NULL without the memory.
frame_queue_t* frame_queue_make(bool raw, size_t slots);

// Starts taking the frames after after_sequence from camera, which must stay open until
// frame_queue_stop. false when the thread could not be started (the queue stays, to be freed by
// frame_queue_stop).
bool frame_queue_start(frame_queue_t* q, quillet_camera_t* camera, uint64_t after_sequence);

enum {
    FRAME_TAKEN = 0,    // *slot holds the oldest frame not yet handed out
    FRAME_FLUSHING = 1, // the queue is flushing (frame_queue_set_flushing)
    FRAME_ENDED = 2     // the camera's capture ended and every frame was handed out
};

// Waits for the oldest frame taken and not yet handed out. FRAME_TAKEN with *slot, which the
// caller gives back with frame_queue_release before its next call; FRAME_FLUSHING; or FRAME_ENDED
// with *code the wait's last result (QUILLET_E_ENDED for an ended capture, else a failure).
int frame_queue_next(frame_queue_t* q, frame_slot_t** slot, int* code);

// Gives a slot back to the taker.
void frame_queue_release(frame_queue_t* q, frame_slot_t* slot);

// While flushing, frame_queue_next returns FRAME_FLUSHING at once (and wakes a caller inside it).
// Ending a flush with discard drops the frames taken meanwhile (a live source resumes with what
// the camera sees now).
void frame_queue_set_flushing(frame_queue_t* q, bool flushing, bool discard);

// How many frames the ring had to drop, the oldest first, since the start.
uint64_t frame_queue_dropped(frame_queue_t* q);

// Stops the taker, if it runs (within one wait of 50 ms), and frees the queue; NULL is accepted.
void frame_queue_stop(frame_queue_t* q);

#endif
