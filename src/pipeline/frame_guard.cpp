#include "pipeline/frame_guard.h"

#include <condition_variable>
#include <mutex>

namespace {

// The guard's state; the counts are guarded by lock. Made once and never destroyed: a host may
// end its process while capture threads still use the guard, and a static destructor would
// pull it from under them.
struct guard_state_t {
    std::mutex lock;
    std::condition_variable changed;
    int readers_active = 0;
    int writers_waiting = 0;
    bool writer_active = false;
};

guard_state_t& guard()
{
    static guard_state_t* state = new guard_state_t;
    return *state;
}

}  // namespace

void frame_read_begin(void)
{
    guard_state_t& g = guard();
    std::unique_lock<std::mutex> hold(g.lock);
    // Readers that arrive while a writer waits queue behind it: the cut is never starved.
    g.changed.wait(hold, [&g] { return !g.writer_active && g.writers_waiting == 0; });
    g.readers_active++;
}

void frame_read_end(void)
{
    guard_state_t& g = guard();
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        last = --g.readers_active == 0;
    }
    if (last) {
        g.changed.notify_all();
    }
}

void frame_write_begin(void)
{
    guard_state_t& g = guard();
    std::unique_lock<std::mutex> hold(g.lock);
    g.writers_waiting++;
    g.changed.wait(hold, [&g] { return !g.writer_active && g.readers_active == 0; });
    g.writers_waiting--;
    g.writer_active = true;
}

void frame_write_end(void)
{
    guard_state_t& g = guard();
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.writer_active = false;
    }
    g.changed.notify_all();
}
