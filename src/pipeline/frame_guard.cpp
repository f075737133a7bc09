#include "pipeline/frame_guard.h"

#include <condition_variable>
#include <mutex>

namespace {

// All three guarded by guard_lock.
std::mutex guard_lock;
std::condition_variable guard_changed;
int readers_active = 0;
int writers_waiting = 0;
bool writer_active = false;

}  // namespace

void frame_read_begin(void)
{
    std::unique_lock<std::mutex> hold(guard_lock);
    // Readers that arrive while a writer waits queue behind it: the cut is never starved.
    guard_changed.wait(hold, [] { return !writer_active && writers_waiting == 0; });
    readers_active++;
}

void frame_read_end(void)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(guard_lock);
        last = --readers_active == 0;
    }
    if (last) {
        guard_changed.notify_all();
    }
}

void frame_write_begin(void)
{
    std::unique_lock<std::mutex> hold(guard_lock);
    writers_waiting++;
    guard_changed.wait(hold, [] { return !writer_active && readers_active == 0; });
    writers_waiting--;
    writer_active = true;
}

void frame_write_end(void)
{
    {
        std::lock_guard<std::mutex> hold(guard_lock);
        writer_active = false;
    }
    guard_changed.notify_all();
}
