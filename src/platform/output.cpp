#include "platform/output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Written by the thread that starts a capture, before the capture's threads exist (their start
// orders it for them); read by any thread that writes a line. Atomic: a host thread in ExpData
// may print while another starts the next capture.
std::atomic<bool> print_enabled{true};

} // namespace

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
    if (!print_enabled.load()) {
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
    if (!print_enabled.load()) {
        return;
    }
    // one call, so the line and its newline are written under one lock
    std::fprintf(stdout, "%s\n", text);
    std::fflush(stdout);
}
