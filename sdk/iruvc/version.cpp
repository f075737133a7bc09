#include "sdk/iruvc.h"

#include "iruvc_log.h"
#include "sdk_log.h"
#include "trace.h"

// The library's log level. Written by iruvc_log_register on any thread, read by every log line;
// relaxed atomic: a line logged just after a change may still use the old level.
std::atomic<int> iruvc_log_level{1};

const char* libiruvc_version(void)
{
    trace_line(default_handle_trace(), "libiruvc_version");
    return "libiruvc 1.0.0";
}

void iruvc_log_register(int level)
{
    trace_line(default_handle_trace(), "iruvc_log_register %d", level);
    iruvc_log_level.store(sdk_log_clamp_level(level), std::memory_order_relaxed);
}
