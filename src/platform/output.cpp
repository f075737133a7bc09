#include "platform/output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Written by the thread that starts a capture, before the capture's threads exist (their start
// orders it for them); read by any thread that writes a line. Atomic: a host thread in ExpData
// may print while another starts the next capture.
std::atomic<bool> print_enabled{true};

// Each thread's own: set once as it starts, read by its own lines only.
thread_local bool thread_quiet = false;

bool writes(void)
{
    return print_enabled.load() && !thread_quiet;
}

} // namespace

void out_thread_quiet(bool quiet)
{
    thread_quiet = quiet;
}

void out_set_enabled(bool enabled)
{
    print_enabled.store(enabled);
}

bool out_enabled(void)
{
    return print_enabled.load();
}

void out_printf(const char* format, ...)
{
    if (!writes()) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void out_line(const char* text)
{
    if (!writes()) {
        return;
    }
    // one call, so the line and its newline are written under one lock
    std::fprintf(stdout, "%s\n", text);
    std::fflush(stdout);
}
