#include "v4l2_sys.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int real_open(const char* path, int flags)
{
    return ::open(path, flags);
}

int real_close(int fd)
{
    return ::close(fd);
}

int real_ioctl(int fd, unsigned long request, void* arg)
{
    return ::ioctl(fd, request, arg);
}

void* real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(addr, length, prot, flags, fd, offset);
}

int real_munmap(void* addr, size_t length)
{
    return ::munmap(addr, length);
}

int real_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms)
{
    return ::poll(fds, nfds, timeout_ms);
}

int64_t real_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const v4l2_sys_t real_sys = {real_open,   real_close, real_ioctl, real_mmap,
                             real_munmap, real_poll,  real_now_ms};

// Written by v4l2_set_sys (a test, before it calls the library, or between its cases); read by
// every backend call. The atomic orders the table's contents before its use.
std::atomic<const v4l2_sys_t*> current_sys{&real_sys};

// Written by v4l2_set_sysfs_root, read by the device listing; the mutex orders the two. Both
// made once and never destroyed: a host may return from main while a capture thread still
// lists devices, and exit would free the text under it.
std::mutex& sysfs_root_lock = *new std::mutex;
std::string& sysfs_root = *new std::string("/sys");

} // namespace

const v4l2_sys_t* v4l2_real_sys(void)
{
    return &real_sys;
}

void v4l2_set_sys(const v4l2_sys_t* sys)
{
    current_sys.store(sys != nullptr ? sys : &real_sys, std::memory_order_release);
}

const v4l2_sys_t* v4l2_sys(void)
{
    return current_sys.load(std::memory_order_acquire);
}

void v4l2_set_sysfs_root(const char* root)
{
    std::lock_guard<std::mutex> hold(sysfs_root_lock);
    sysfs_root = root != nullptr ? root : "/sys";
    while (sysfs_root.size() > 1 && sysfs_root.back() == '/') {
        sysfs_root.pop_back();
    }
}

std::string v4l2_sysfs_root(void)
{
    std::lock_guard<std::mutex> hold(sysfs_root_lock);
    return sysfs_root;
}
