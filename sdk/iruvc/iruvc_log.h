// The library's log level and its log macro; lines go to standard error.
#ifndef QUILLET_SDK_IRUVC_LOG_H
#define QUILLET_SDK_IRUVC_LOG_H

#include <atomic>

#include "sdk_log.h"

extern std::atomic<int> iruvc_log_level;

#define IRUVC_LOG(level, ...) sdk_log(iruvc_log_level, (level), "libiruvc", __VA_ARGS__)

#endif
