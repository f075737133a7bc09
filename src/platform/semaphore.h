// Counting semaphores for the frame handshake.
//
// Shaped as the Windows calls they stand for: create (CreateSemaphoreW with no security
// attributes and no name), wait without time-out (WaitForSingleObject, INFINITE), release by
// one (ReleaseSemaphore), close (CloseHandle). On POSIX a mutex and a condition variable.
#ifndef QUILLET_PLATFORM_SEMAPHORE_H
#define QUILLET_PLATFORM_SEMAPHORE_H

typedef struct platform_sem* platform_sem_t;

// A semaphore counting from initial_count up to max_count; null when it cannot be made
// (a count out of range, or no memory).
platform_sem_t platform_sem_create(int initial_count, int max_count);

// Blocks until the count is above 0, then takes one. Returns 0, or -1 for a null handle.
int platform_sem_wait(platform_sem_t sem);

// Adds one. Returns 0; -1 when the count is already at its maximum (the count stays as it
// was and the release is lost) or the handle is null.
int platform_sem_release(platform_sem_t sem);

// The current count, for tests and diagnostics; -1 for a null handle.
int platform_sem_count(platform_sem_t sem);

// How many threads are inside platform_sem_wait on it (waiting, or about to), for tests that
// must know a thread has reached its wait; -1 for a null handle.
int platform_sem_waiters(platform_sem_t sem);

// Destroys the semaphore; null is ignored. No thread may be waiting on it.
void platform_sem_close(platform_sem_t sem);

#endif
