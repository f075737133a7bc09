#include "sdk/iruvc.h"

#include "sdk_log.h"
#include "iruvc_log.h"

std::atomic<int> iruvc_log_level{1};

const char* libiruvc_version(void)
{
    return "libiruvc 1.0.0";
}

void iruvc_log_register(int level)
{
    iruvc_log_level.store(sdk_log_clamp_level(level), std::memory_order_relaxed);
}
