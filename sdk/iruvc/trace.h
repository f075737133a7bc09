// The call trace of QUILLET_SIM_TRACE: one line for every call into libiruvc, its name and
// its arguments separated by blanks, appended to the file the setting names. Lines are
// buffered, written out at least once a second, and flushed whenever the front says (stream
// close, device close, release) and at a normal process exit.
//
// A trace is fed by one setting: QUILLET_SIM_TRACE for the default handle and for every handle
// of a camera other than sim:N, QUILLET_SIM_TRACE_N for a handle of sim:N (N > 0). Handles that
// share a setting share its trace, so their lines go to the file one whole line at a time.
//
// Thread-safe: any thread may write a line at any moment; the lines of two threads never mix.
#ifndef QUILLET_SDK_IRUVC_TRACE_H
#define QUILLET_SDK_IRUVC_TRACE_H

typedef struct trace_t trace_t;

// The trace fed by the setting named setting; made at its first use and never freed, so a
// pointer to it stays valid for the life of the process. Null only when memory is short (every
// function below takes a null trace as one that is off).
trace_t* trace_of(const char* setting);

// The trace of the default handle, which the calls that take no handle write to (the front).
trace_t* default_handle_trace(void);

// Closes any trace file and opens the one the setting names now (none when it is unset or
// empty). Returns 0, or IRUVC_ERR_SETTING after naming the setting on standard error when the
// file cannot be opened for appending.
int trace_start(trace_t* trace);

// Appends one line made from a printf format (no line end in it). When no trace_start has run
// since the last trace_stop, the setting is read first, and a file that cannot be opened is
// left for the init call to report.
void trace_line(trace_t* trace, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Writes the buffered lines to the file.
void trace_flush(trace_t* trace);

// Flushes and closes the trace file; the next line reads the setting again.
void trace_stop(trace_t* trace);

#endif
