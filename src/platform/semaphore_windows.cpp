#include "platform/semaphore.h"

#include <atomic>
#include <new>

#include <windows.h>

struct platform_sem {
    HANDLE handle; // made by CreateSemaphoreW in platform_sem_create, closed in platform_sem_close
    // threads inside platform_sem_wait, counted before they block: Windows keeps no such count
    std::atomic<int> waiters{0};
};

namespace {

// What NtQuerySemaphore reports: the only way to read a count without taking it.
struct semaphore_basic_information_t {
    LONG current_count;
    LONG maximum_count;
};

typedef LONG(NTAPI* nt_query_semaphore_fn)(HANDLE, int, void*, ULONG, ULONG*);

// Looked up once in ntdll (always loaded, so nothing is added to the import table); null when
// absent, and then the count is read by taking and giving back.
nt_query_semaphore_fn nt_query_semaphore(void)
{
    static const nt_query_semaphore_fn query = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, "NtQuerySemaphore") : nullptr;
        return reinterpret_cast<nt_query_semaphore_fn>(reinterpret_cast<void*>(proc));
    }();
    return query;
}

} // namespace

platform_sem_t platform_sem_create(int initial_count, int max_count)
{
    if (max_count < 1 || initial_count < 0 || initial_count > max_count) {
        return nullptr;
    }
    platform_sem_t sem = new (std::nothrow) platform_sem;
    if (sem == nullptr) {
        return nullptr;
    }
    sem->handle = CreateSemaphoreW(nullptr, initial_count, max_count, nullptr);
    if (sem->handle == nullptr) {
        delete sem;
        return nullptr;
    }
    return sem;
}

int platform_sem_wait(platform_sem_t sem)
{
    if (sem == nullptr) {
        return -1;
    }
    sem->waiters.fetch_add(1);
    DWORD got = WaitForSingleObject(sem->handle, INFINITE);
    sem->waiters.fetch_sub(1);
    return got == WAIT_OBJECT_0 ? 0 : -1;
}

int platform_sem_release(platform_sem_t sem)
{
    if (sem == nullptr) {
        return -1;
    }
    // at the maximum Windows refuses (ERROR_TOO_MANY_POSTS) and leaves the count alone
    return ReleaseSemaphore(sem->handle, 1, nullptr) ? 0 : -1;
}

int platform_sem_count(platform_sem_t sem)
{
    if (sem == nullptr) {
        return -1;
    }
    nt_query_semaphore_fn query = nt_query_semaphore();
    if (query != nullptr) {
        semaphore_basic_information_t info = {};
        if (query(sem->handle, 0, &info, sizeof info, nullptr) >= 0) {
            return static_cast<int>(info.current_count);
        }
    }
    // a count taken here is given straight back; a waiter may see it a moment late
    if (WaitForSingleObject(sem->handle, 0) != WAIT_OBJECT_0) {
        return 0;
    }
    LONG before = 0;
    ReleaseSemaphore(sem->handle, 1, &before);
    return static_cast<int>(before) + 1;
}

int platform_sem_waiters(platform_sem_t sem)
{
    return sem != nullptr ? sem->waiters.load() : -1;
}

void platform_sem_close(platform_sem_t sem)
{
    if (sem == nullptr) {
        return;
    }
    CloseHandle(sem->handle);
    delete sem;
}
