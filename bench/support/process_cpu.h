// The processor time another process has used, for benches that run the built program.
#ifndef QUILLET_BENCH_PROCESS_CPU_H
#define QUILLET_BENCH_PROCESS_CPU_H

#include <sys/types.h>

// The user and system time of all the threads of process pid so far, in seconds: each thread's
// schedstat in nanoseconds (the clock ticks of /proc/PID/stat are too coarse for a process that
// needs a few per cent of a core), or those ticks where the kernel keeps no schedstat.
double process_cpu_seconds(pid_t pid);

#endif
