#include "platform/output.h"

#include <cstdarg>
#include <cstdio>

void out_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void out_line(const char* text)
{
    // one call, so the line and its newline are written under one lock
    std::fprintf(stdout, "%s\n", text);
    std::fflush(stdout);
}
