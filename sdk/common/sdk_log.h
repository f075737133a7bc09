// Log lines of the camera-maker libraries. They go to standard error, never to standard
// output, whose lines belong to the system. Each library keeps its own level.
#ifndef QUILLET_SDK_LOG_H
#define QUILLET_SDK_LOG_H

#include <atomic>
#include <cstddef>

// Levels: 0 silent, 1 errors and warnings, 2 also debugging lines.
enum { SDK_LOG_ERROR = 1, SDK_LOG_DEBUG = 2 };

// The level as the log-register functions take it: 0 and 1 stay, anything else is 2.
int sdk_log_clamp_level(int level);

// Writes "library: message" and a newline to standard error when level is at most the
// library's current level.
void sdk_log(const std::atomic<int>& current_level, int level, const char* library,
             const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// Writes a printf-style reason into why (why_size bytes, always ended): how the parsers and
// checkers say what was wrong, for the caller to log. A null why or a size of 0 writes nothing.
void sdk_say_why(char* why, size_t why_size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Lines logged by this thread between sdk_log_defer_begin and the matching end are kept and
// written at the end, once the thread holds no lock: a blocked standard error (a terminal
// stopped with Ctrl-S, a pipe nobody reads) must never hold a lock of the library, and with it
// every thread that waits for that lock. Calls nest; the outermost end writes. A thread keeps
// up to 4 KiB of such lines; beyond that a line is dropped and the count of dropped lines is
// written with the rest.
void sdk_log_defer_begin(void);
void sdk_log_defer_end(void);

// Defers this thread's log lines for the life of the record: declare it before the lock it
// covers, so that the lock is released first and the lines are written after.
struct sdk_log_defer_t {
    sdk_log_defer_t()
    {
        sdk_log_defer_begin();
    }
    ~sdk_log_defer_t()
    {
        sdk_log_defer_end();
    }
    sdk_log_defer_t(const sdk_log_defer_t&) = delete;
    sdk_log_defer_t& operator=(const sdk_log_defer_t&) = delete;
};

#endif
