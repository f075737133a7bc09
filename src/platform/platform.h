// What differs between Windows and POSIX, apart from the semaphores: the export mark of the
// two host functions, a millisecond sleep, a millisecond clock, the version file's path,
// and standard input that can be waited on with a time-out.
#ifndef QUILLET_PLATFORM_PLATFORM_H
#define QUILLET_PLATFORM_PLATFORM_H

#include <pthread.h>
#include <stdint.h>

// Marks Init and ExpData for export; everything else in the library stays hidden.
#if defined(_WIN32)
#define QUILLET_EXPORT extern "C" __declspec(dllexport)
#else
#define QUILLET_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Starts a thread running routine(arg), as pthread_create with default attributes, and
// returns what pthread_create returns. The thread blocks the asynchronous signals (SIGPIPE,
// SIGINT, SIGTERM, SIGUSR1, ...) from its first instruction: the host's handlers run on the
// host's threads only, and a write to a closed pipe fails with EPIPE instead of ending the
// host. The calling thread's own signal mask is left as it was.
int platform_thread_start(pthread_t* tid, void* (*routine)(void*), void* arg);

// Sleeps at least ms milliseconds; 0 or less returns at once.
void platform_sleep_ms(int ms);

// A monotonic clock in milliseconds, for measuring intervals.
int64_t platform_clock_ms(void);

// The version file, in the parent of the working directory: "..\libs_version.txt" on
// Windows, "../libs_version.txt" on POSIX (where a backslash would be part of the name).
const char* platform_version_file_path(void);

// Waits at most timeout_ms for standard input. Reads up to cap bytes of what is there into buf
// and returns how many (more than 0); 0 when nothing arrived in time, or when another reader
// (the host, a child that shares the descriptor) took what had arrived; -1 at the end of input,
// on an error, or when there is no standard input at all. It never blocks past timeout_ms, and
// leaves the status flags of the host's standard input as they were.
int platform_stdin_read(char* buf, int cap, int timeout_ms);

// Makes a platform_stdin_read in progress on another thread, or the next one, return 0 at once:
// the way to stop a thread that waits for input.
void platform_stdin_wake(void);

#endif
