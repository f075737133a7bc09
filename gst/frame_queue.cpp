// DESIGN: the taker and the streaming thread meet under lock.
//
// Every slot is in exactly one place: free (the taker may fill it), filled (in the order taken,
// waiting for the streaming thread), held by the taker while it waits for a frame into it, or
// held by the streaming thread between frame_queue_next and frame_queue_release. The taker
// waits for a frame outside the lock, into a slot no one else can reach; it moves the slot into
// filled under the lock and signals ready. With no free slot it takes the oldest filled one
// (that frame is dropped): the consumer holds one slot at most, so with two or more slots the
// taker always finds one. The taker ends on stop, or when the camera's wait says capture ended
// or failed; ended is then set under the lock and the consumer, once filled is empty, hears it.
#include "frame_queue.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>

struct frame_queue_t {
    quillet_camera_t* camera = nullptr;
    uint64_t last_sequence = 0; // the taker's own
    std::vector<std::unique_ptr<frame_slot_t>> slots;

    std::mutex lock; // guards everything below
    std::condition_variable ready;
    std::deque<frame_slot_t*> free;
    std::deque<frame_slot_t*> filled;
    bool stop = false;
    bool flushing = false;
    bool ended = false;
    int end_code = 0;
    uint64_t dropped = 0;

    std::thread taker;
};

namespace {

// How long one wait of the taker lasts before it looks at stop again.
constexpr int32_t wait_slice_ms = 50;

void take_frames(frame_queue_t* q)
{
    for (;;) {
        frame_slot_t* slot = nullptr;
        {
            std::lock_guard<std::mutex> hold(q->lock);
            if (q->stop) {
                return;
            }
            if (!q->free.empty()) {
                slot = q->free.front();
                q->free.pop_front();
            } else {
                slot = q->filled.front();
                q->filled.pop_front();
                ++q->dropped;
            }
        }
        const int rc =
            quillet_camera_wait_frame(q->camera, &slot->frame, q->last_sequence, wait_slice_ms);
        std::lock_guard<std::mutex> hold(q->lock);
        if (rc == QUILLET_OK) {
            q->last_sequence = slot->frame.sequence;
            q->filled.push_back(slot);
            q->ready.notify_all();
            continue;
        }
        q->free.push_back(slot);
        if (rc != QUILLET_E_TIMEOUT) {
            q->ended = true;
            q->end_code = rc;
            q->ready.notify_all();
            return;
        }
    }
}

// Starts the taker with the asynchronous signals blocked from its first instruction (the
// element is a guest in its host's process: the host's handlers run on the host's threads); the
// caller's own mask is as it was.
bool start_taker(frame_queue_t* q)
{
    sigset_t block;
    sigset_t saved;
    sigfillset(&block);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&block, sig);
    }
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    bool started = true;
    try {
        q->taker = std::thread(take_frames, q);
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

} // namespace

frame_queue_t* frame_queue_make(bool raw, size_t slots)
{
    frame_queue_t* q = new (std::nothrow) frame_queue_t;
    if (q == nullptr) {
        return nullptr;
    }
    try {
        for (size_t i = 0; i < std::max<size_t>(slots, 2); ++i) {
            auto slot = std::make_unique<frame_slot_t>();
            slot->bgr.resize(QUILLET_BGR_BYTES);
            slot->temperature.resize(QUILLET_TEMPERATURE_BYTES / 2);
            if (raw) {
                slot->raw.resize(QUILLET_RAW_BYTES / 2);
            }
            slot->celsius.resize(QUILLET_TEMPERATURE_BYTES / 2);
            quillet_frame_t& f = slot->frame;
            f = quillet_frame_t{};
            f.size = sizeof f;
            f.bgr_image = slot->bgr.data();
            f.temperature = slot->temperature.data();
            f.raw = raw ? slot->raw.data() : nullptr;
            f.celsius = slot->celsius.data();
            f.regions = slot->results;
            f.region_capacity = QUILLET_MAX_REGIONS;
            for (quillet_region_result_t& r : slot->results) {
                r = quillet_region_result_t{};
                r.size = sizeof r;
            }
            q->free.push_back(slot.get());
            q->slots.push_back(std::move(slot));
        }
    } catch (const std::bad_alloc&) {
        delete q;
        return nullptr;
    }
    return q;
}

bool frame_queue_start(frame_queue_t* q, quillet_camera_t* camera, uint64_t after_sequence)
{
    q->camera = camera;
    q->last_sequence = after_sequence;
    return start_taker(q);
}

int frame_queue_next(frame_queue_t* q, frame_slot_t** slot, int* code)
{
    std::unique_lock<std::mutex> hold(q->lock);
    q->ready.wait(hold, [q] { return q->flushing || !q->filled.empty() || q->ended; });
    if (q->flushing) {
        return FRAME_FLUSHING;
    }
    if (!q->filled.empty()) {
        *slot = q->filled.front();
        q->filled.pop_front();
        return FRAME_TAKEN;
    }
    *code = q->end_code;
    return FRAME_ENDED;
}

void frame_queue_release(frame_queue_t* q, frame_slot_t* slot)
{
    std::lock_guard<std::mutex> hold(q->lock);
    q->free.push_back(slot);
}

void frame_queue_set_flushing(frame_queue_t* q, bool flushing, bool discard)
{
    std::lock_guard<std::mutex> hold(q->lock);
    q->flushing = flushing;
    if (!flushing && discard) {
        while (!q->filled.empty()) {
            q->free.push_back(q->filled.front());
            q->filled.pop_front();
        }
    }
    q->ready.notify_all();
}

uint64_t frame_queue_dropped(frame_queue_t* q)
{
    std::lock_guard<std::mutex> hold(q->lock);
    return q->dropped;
}

void frame_queue_stop(frame_queue_t* q)
{
    if (q == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(q->lock);
        q->stop = true;
    }
    if (q->taker.joinable()) {
        q->taker.join();
    }
    delete q;
}
