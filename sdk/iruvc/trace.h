// The call trace of QUILLET_SIM_TRACE: one line for every call into libiruvc, its name and
// its arguments separated by blanks, appended to the file the setting names. Lines are
// buffered, written out at least once a second, and flushed whenever the front says (stream
// close, device close, release) and at a normal process exit.
//
// Thread-safe: any thread may write a line at any moment; the lines of two threads never mix.
#ifndef QUILLET_SDK_IRUVC_TRACE_H
#define QUILLET_SDK_IRUVC_TRACE_H

// Closes any trace file and opens the one QUILLET_SIM_TRACE names now (none when it is unset
// or empty). Returns 0, or IRUVC_ERR_SETTING after naming the setting on standard error when
// the file cannot be opened for appending.
int trace_start(void);

// Appends one line made from a printf format (no line end in it). When no trace_start has run
// since the last trace_stop, the setting is read first, and a file that cannot be opened is
// left for uvc_camera_init to report.
void trace_line(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes the buffered lines to the file.
void trace_flush(void);

// Flushes and closes the trace file; the next line reads the setting again.
void trace_stop(void);

#endif
