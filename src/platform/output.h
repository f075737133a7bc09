// The system's lines on standard output. Every write is flushed at once, so a host that
// pipes or logs the output sees each line as it is written and loses none if it ends abruptly.
// Each call is one write under the C library's stream lock: lines of different threads never
// interleave within a line.
#ifndef QUILLET_PLATFORM_OUTPUT_H
#define QUILLET_PLATFORM_OUTPUT_H

// printf-style formatting onto standard output, then a flush.
void out_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The text followed by a newline (a line write, as puts), then a flush.
void out_line(const char* text);

// Whether out_printf and out_line write at all; on until switched off. Set by the start of a
// capture (the host's QUILLET_PRINT) before its threads run; read by every line. With it off the
// library's lines are dropped, and standard output stays the host's alone.
void out_set_enabled(bool enabled);
bool out_enabled(void);

// Whether the calling thread's lines are dropped whatever out_set_enabled says: set by each
// thread of a camera of quillet_open as it starts, since its lines are nobody's.
void out_thread_quiet(bool quiet);

#endif
