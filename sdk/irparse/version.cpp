/*
 * Reports the version string and holds the library's shared log level, clamped before each store.
 */
#include "sdk/irparse.h"

#include "sdk_log.h"
#include "irparse_log.h"

std::atomic<int> irparse_log_level{1};

const char* irparse_version(void)
{
    return "libirparse 1.0.0";
}

void irparse_log_register(int level)
{
    irparse_log_level.store(sdk_log_clamp_level(level), std::memory_order_relaxed);
}
