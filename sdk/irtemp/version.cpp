/*
 * Serves a constant version string and an atomic log level.
 */
#include "sdk/irtemp.h"

#include "irtemp_log.h"
#include "sdk_log.h"

std::atomic<int> irtemp_log_level{1};

const char* irtemp_version(void)
{
    return "libirtemp 1.0.0";
}

void irtemp_log_register(int level)
{
    // Relaxed, as the level publishes no other data.
    irtemp_log_level.store(sdk_log_clamp_level(level), std::memory_order_relaxed);
}
