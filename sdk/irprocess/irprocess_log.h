// The library's log level and its log macro; lines go to standard error.
#ifndef QUILLET_SDK_IRPROCESS_LOG_H
#define QUILLET_SDK_IRPROCESS_LOG_H

#include <atomic>

#include "sdk_log.h"

extern std::atomic<int> irprocess_log_level;

#define IRPROCESS_LOG(level, ...) sdk_log(irprocess_log_level, (level), "libirprocess", __VA_ARGS__)

#endif
