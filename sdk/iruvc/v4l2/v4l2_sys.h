// The thin seam between the V4L2 backend and the system: every call the backend makes into the
// kernel goes through a v4l2_sys_t table, and sysfs is read below a root directory. The real
// table calls the C library and the root is /sys; a test installs a fake uvcvideo driver (its
// own table and a sysfs tree in a temporary directory) before it calls the library.
//
// A table's functions behave like the system calls they stand for: -1 (MAP_FAILED for mmap)
// with errno set on failure.
#ifndef QUILLET_SDK_IRUVC_V4L2_SYS_H
#define QUILLET_SDK_IRUVC_V4L2_SYS_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

typedef struct v4l2_sys_t {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*poll)(struct pollfd* fds, nfds_t nfds, int timeout_ms);
    // A monotonic clock in milliseconds; frame time-outs are measured against it.
    int64_t (*now_ms)(void);
} v4l2_sys_t;

// The table that calls the real system.
const v4l2_sys_t* v4l2_real_sys(void);

// Installs the table the backend uses from its next call on; null restores the real one. The
// table must outlive its use.
void v4l2_set_sys(const v4l2_sys_t* sys);

// The table in use.
const v4l2_sys_t* v4l2_sys(void);

// Sets the directory that stands for /sys; null restores /sys.
void v4l2_set_sysfs_root(const char* root);

// The sysfs root in use, without a trailing slash.
std::string v4l2_sysfs_root(void);

#endif
