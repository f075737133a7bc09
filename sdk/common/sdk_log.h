// Log lines of the camera-maker libraries. They go to standard error, never to standard
// output, whose lines belong to the system. Each library keeps its own level.
#ifndef QUILLET_SDK_LOG_H
#define QUILLET_SDK_LOG_H

#include <atomic>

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

#endif
