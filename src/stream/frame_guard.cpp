/*
 * Keeps a reader count, a waiting-writer count and a writer flag under one mutex; begin calls
 * sleep on a shared condition until they may enter, and end calls sign off and wake the sleepers.
 */
#include "stream/frame_guard.h"

#include "stream/capture_record.h"

void frame_read_begin(capture_t* c)
{
    frame_guard_t& g = c->frame_guard;
    std::unique_lock<std::mutex> hold(g.lock);
    // Readers that arrive while a writer waits queue behind it: the cut is never starved.
    g.changed.wait(hold, [&g] { return !g.writer_active && g.writers_waiting == 0; });
    g.readers_active++;
}

void frame_read_end(capture_t* c)
{
    frame_guard_t& g = c->frame_guard;
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        last = --g.readers_active == 0;
    }
    if (last) {
        g.changed.notify_all();
    }
}

void frame_write_begin(capture_t* c)
{
    frame_guard_t& g = c->frame_guard;
    std::unique_lock<std::mutex> hold(g.lock);
    // Counted before the wait, because this is what holds new readers back.
    g.writers_waiting++;
    g.changed.wait(hold, [&g] { return !g.writer_active && g.readers_active == 0; });
    g.writers_waiting--;
    g.writer_active = true;
}

void frame_write_end(capture_t* c)
{
    frame_guard_t& g = c->frame_guard;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.writer_active = false;
    }
    // Wakes all: a single woken reader could find another writer waiting and sleep again, leaving
    // that writer asleep.
    g.changed.notify_all();
}
