// The library's log level and its log macro; lines go to standard error.
#ifndef QUILLET_SDK_IRTEMP_LOG_H
#define QUILLET_SDK_IRTEMP_LOG_H

#include <atomic>

#include "sdk_log.h"

extern std::atomic<int> irtemp_log_level;

#define IRTEMP_LOG(level, ...) sdk_log(irtemp_log_level, (level), "libirtemp", __VA_ARGS__)

#endif
