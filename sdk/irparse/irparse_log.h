// The library's log level and its log macro; lines go to standard error.
#ifndef QUILLET_SDK_IRPARSE_LOG_H
#define QUILLET_SDK_IRPARSE_LOG_H

#include <atomic>

#include "sdk_log.h"

extern std::atomic<int> irparse_log_level;

#define IRPARSE_LOG(level, ...) sdk_log(irparse_log_level, (level), "libirparse", __VA_ARGS__)

#endif
