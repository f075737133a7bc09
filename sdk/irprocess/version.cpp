/*
 * Returns the library's version string and holds its log level, clamped before it is stored.
 */
#include "sdk/irprocess.h"

#include "sdk_log.h"
#include "irprocess_log.h"

std::atomic<int> irprocess_log_level{1};

const char* irproc_version(void)
{
    return "libirprocess 1.0.0";
}

void irproc_log_register(int level)
{
    irprocess_log_level.store(sdk_log_clamp_level(level), std::memory_order_relaxed);
}
