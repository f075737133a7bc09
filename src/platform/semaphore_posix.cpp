/*
 * Builds a counting semaphore from a mutex and a condition variable. A waiter sleeps until the
 * count is above 0 and takes one; a release adds one and wakes one sleeper. After creation, the
 * counts are read and changed only under the lock.
 */
#include "platform/semaphore.h"

#include <condition_variable>
#include <mutex>
#include <new>

struct platform_sem {
    std::mutex lock;
    std::condition_variable available;
    int count;    // guarded by lock
    int waiters;  // threads inside platform_sem_wait; guarded by lock
    int max_count;
};

platform_sem_t platform_sem_create(int initial_count, int max_count)
{
    if (max_count < 1 || initial_count < 0 || initial_count > max_count) {
        return nullptr;
    }
    platform_sem_t sem = new (std::nothrow) platform_sem;
    if (sem == nullptr) {
        return nullptr;
    }
    sem->count = initial_count;
    sem->waiters = 0;
    sem->max_count = max_count;
    return sem;
}

int platform_sem_wait(platform_sem_t sem)
{
    if (sem == nullptr) {
        return -1;
    }
    std::unique_lock<std::mutex> hold(sem->lock);
    sem->waiters++;
    // Sleeping gives up the lock, so a release can get in. The count is tested again after each
    // wake-up, as a wake-up may be spurious or another thread may have taken the count first.
    sem->available.wait(hold, [sem] { return sem->count > 0; });
    sem->waiters--;
    sem->count--;
    return 0;
}

int platform_sem_release(platform_sem_t sem)
{
    if (sem == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(sem->lock);
        if (sem->count >= sem->max_count) {
            return -1;
        }
        sem->count++;
    }
    sem->available.notify_one();
    return 0;
}

int platform_sem_count(platform_sem_t sem)
{
    if (sem == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(sem->lock);
    return sem->count;
}

int platform_sem_waiters(platform_sem_t sem)
{
    if (sem == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(sem->lock);
    return sem->waiters;
}

void platform_sem_close(platform_sem_t sem)
{
    delete sem;
}
