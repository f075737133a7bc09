#include "sdk_log.h"

#include <cstdarg>
#include <cstdio>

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
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", library, line);
}
