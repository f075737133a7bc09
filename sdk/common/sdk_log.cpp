/*
 * Formats each message on the stack, then writes it to standard error at once or, while the
 * calling thread is between begin and end, appends it to that thread's buffer. The outermost end
 * empties the buffer in one write. The buffer and its counters are per thread, so they need no
 * lock.
 */
#include "sdk_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// This thread's deferred lines. Plain thread-locals (no destructor), written and read only by
// their own thread.
const int deferred_capacity = 4096;
thread_local char deferred[deferred_capacity];
thread_local int deferred_length = 0;
thread_local int deferred_dropped = 0;
thread_local int defer_depth = 0;

} // namespace

int sdk_log_clamp_level(int level)
{
    return (level == 0 || level == 1) ? level : 2;
}

void sdk_log(const std::atomic<int>& current_level, int level, const char* library,
             const char* format, ...)
{
    if (level > current_level.load(std::memory_order_relaxed)) {
        return;
    }
    // A message longer than 511 characters is cut.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (defer_depth == 0) {
        std::fprintf(stderr, "%s: %s\n", library, line);
        return;
    }
    int room = deferred_capacity - deferred_length;
    int n = std::snprintf(deferred + deferred_length, static_cast<size_t>(room), "%s: %s\n",
                          library, line);
    // The count from snprintf leaves out the ending zero, so n == room already means a cut line.
    // deferred_length stays put, and the next line overwrites the partial text.
    if (n < 0 || n >= room) {
        deferred_dropped++;
        return;
    }
    deferred_length += n;
}

void sdk_log_defer_begin(void)
{
    defer_depth++;
}

void sdk_log_defer_end(void)
{
    // An end without a begin returns before the decrement, so the depth never goes negative.
    if (defer_depth <= 0 || --defer_depth > 0) {
        return;
    }
    // Taken out before the write, so a line logged from inside it is not lost or repeated.
    char lines[deferred_capacity];
    int length = deferred_length;
    int dropped = deferred_dropped;
    std::memcpy(lines, deferred, static_cast<size_t>(length));
    deferred_length = 0;
    deferred_dropped = 0;
    if (length > 0) {
        std::fwrite(lines, 1, static_cast<size_t>(length), stderr);
    }
    if (dropped > 0) {
        std::fprintf(stderr, "(%d more library lines dropped)\n", dropped);
    }
}

void sdk_say_why(char* why, size_t why_size, const char* format, ...)
{
    if (why == nullptr || why_size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, why_size, format, args);
    va_end(args);
}
