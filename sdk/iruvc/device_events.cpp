// Device events: one process-wide count of the changes to the devices a listing can show, and a
// wait on it (uvc_device_events_count, uvc_device_events_wait in sdk/iruvc.h).
//
// DESIGN. The count is raised by whoever learns of a change: the system's own events (on Linux
// the kernel's uevents on a netlink socket, read by a thread of this file; on Windows the
// configuration manager's notifications for the capture interface class, where that call exists)
// and the simulated camera, whose unplugs say when they begin and when they will end (a return
// has no event of its own: a waiter wakes at its time). Where the system gives no events at all
// (the socket refused, a Windows without the call), a waiter wakes every second and the caller
// compares listings. Everything is guarded by one mutex; the count only grows.
#include "sdk/iruvc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "device_events.h"
#include "iruvc_log.h"
#include "sdk_thread.h"

#if defined(__linux__)
#include <cerrno>
#include <dlfcn.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace {

using steady = std::chrono::steady_clock;

// How often a waiter looks again where the system tells of no change.
const std::chrono::milliseconds poll_period(1000);

struct events_t {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 1;
    // Changes announced for later (simulated returns), in no order.
    std::vector<steady::time_point> announced;
    bool source_tried = false;
    bool system_events = false; // the system tells of its changes
};

// Process-wide, never destroyed: a host may end its process while a thread waits here.
events_t& events()
{
    static events_t* e = new events_t();
    return *e;
}

void note_change()
{
    events_t& e = events();
    {
        std::lock_guard<std::mutex> hold(e.lock);
        e.count++;
    }
    e.changed.notify_all();
}

#if defined(__linux__)

void uevent_loop(int fd)
{
    char message[8192];
    while (true) {
        ssize_t got = recv(fd, message, sizeof message, 0);
        if (got < 0) {
            if (errno == EINTR || errno == ENOBUFS) {
                // ENOBUFS: events were lost; some may have been ours.
                if (errno == ENOBUFS) {
                    note_change();
                }
                continue;
            }
            IRUVC_LOG(SDK_LOG_ERROR, "device events: %s; looking every second instead",
                      std::strerror(errno));
            std::lock_guard<std::mutex> hold(events().lock);
            events().system_events = false;
            return;
        }
        if (device_events_uevent_matters(message, static_cast<size_t>(got))) {
            note_change();
        }
    }
}

// The kernel's uevents on a netlink socket (close-on-exec), read by a thread of its own with the
// signals blocked; false where the socket cannot be had (a container may refuse it).
bool start_system_events()
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        IRUVC_LOG(SDK_LOG_DEBUG, "device events: no uevent socket: %s", std::strerror(errno));
        return false;
    }
    struct sockaddr_nl address;
    std::memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's own events
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) < 0) {
        IRUVC_LOG(SDK_LOG_DEBUG, "device events: uevent socket refused: %s", std::strerror(errno));
        close(fd);
        return false;
    }
    // The reading thread runs for the process's life: the library that holds its code must then
    // stay loaded, even if the host unloads it.
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&uevent_loop), &self) == 0 || self.dli_fname == nullptr ||
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
        IRUVC_LOG(SDK_LOG_DEBUG, "device events: cannot keep the library loaded; looking every "
                                 "second instead");
        close(fd);
        return false;
    }
    try {
        sdk_thread_start(uevent_loop, fd).detach();
    } catch (...) {
        close(fd);
        return false;
    }
    return true;
}

#elif defined(_WIN32)

// The configuration manager's notification call and its records, as Windows 8 and later have
// them; looked up at run time, since older systems (and wine 8) lack it.
struct notify_filter_t {
    DWORD cbSize;
    DWORD Flags;
    int FilterType; // 0: a device interface class
    DWORD Reserved;
    union {
        GUID ClassGuid;
        WCHAR InstanceId[200];
    } u;
};
typedef DWORD(CALLBACK* notify_callback_t)(HANDLE, void*, int, void*, DWORD);
typedef DWORD(WINAPI* register_notification_t)(notify_filter_t*, void*, notify_callback_t, HANDLE*);

DWORD CALLBACK on_notification(HANDLE, void*, int action, void*, DWORD)
{
    // 0: an interface arrived, 1: one was removed.
    if (action == 0 || action == 1) {
        note_change();
    }
    return 0;
}

bool start_system_events()
{
    HMODULE cfgmgr = LoadLibraryW(L"cfgmgr32.dll");
    if (cfgmgr == nullptr) {
        return false;
    }
    auto reg = reinterpret_cast<register_notification_t>(
        reinterpret_cast<void*>(GetProcAddress(cfgmgr, "CM_Register_Notification")));
    if (reg == nullptr) {
        IRUVC_LOG(SDK_LOG_DEBUG, "device events: no CM_Register_Notification; looking every "
                                 "second instead");
        return false;
    }
    notify_filter_t filter;
    std::memset(&filter, 0, sizeof filter);
    filter.cbSize = sizeof filter;
    // The capture interface class (KSCATEGORY_CAPTURE), under which every camera appears.
    filter.u.ClassGuid =
        GUID{0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    // The notification is kept for the process's life (the library never stops listening once a
    // host has waited), so the DLL that holds its callback must stay loaded, even if the host
    // unloads it.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&on_notification)),
                            &self)) {
        return false;
    }
    HANDLE notification = nullptr;
    return reg(&filter, nullptr, on_notification, &notification) == 0;
}

#else

bool start_system_events()
{
    return false;
}

#endif

} // namespace

bool device_events_uevent_matters(const char* message, size_t length)
{
    size_t at = 0;
    while (at < length) {
        const char* line = message + at;
        size_t n = 0;
        while (at + n < length && line[n] != '\0') {
            n++;
        }
        if ((n == 21 && std::memcmp(line, "SUBSYSTEM=video4linux", 21) == 0) ||
            (n == 13 && std::memcmp(line, "SUBSYSTEM=usb", 13) == 0)) {
            return true;
        }
        at += n + 1;
    }
    return false;
}

void device_events_note(void)
{
    note_change();
}

void device_events_note_in(uint32_t ms)
{
    events_t& e = events();
    {
        std::lock_guard<std::mutex> hold(e.lock);
        e.count++;
        try {
            e.announced.push_back(steady::now() + std::chrono::milliseconds(ms));
        } catch (const std::bad_alloc&) {
            // Without the note a waiter still finds the return at its next look.
        }
    }
    e.changed.notify_all();
}

uint64_t uvc_device_events_count(void)
{
    events_t& e = events();
    std::lock_guard<std::mutex> hold(e.lock);
    return e.count;
}

uint64_t uvc_device_events_wait(uint64_t seen, int32_t timeout_ms)
{
    events_t& e = events();
    std::unique_lock<std::mutex> hold(e.lock);
    if (!e.source_tried) {
        e.source_tried = true;
        hold.unlock();
        bool started = start_system_events();
        hold.lock();
        e.system_events = started;
    }
    const steady::time_point now = steady::now();
    steady::time_point until =
        timeout_ms < 0 ? steady::time_point::max() : now + std::chrono::milliseconds(timeout_ms);
    if (!e.system_events) {
        until = std::min(until, now + poll_period);
    }
    // An announced change that has come is a change of its own; the next one is looked for.
    while (e.count == seen) {
        const steady::time_point t = steady::now();
        steady::time_point next = steady::time_point::max();
        bool came = false;
        for (size_t i = 0; i < e.announced.size();) {
            if (e.announced[i] <= t) {
                e.announced[i] = e.announced.back();
                e.announced.pop_back();
                came = true;
                continue;
            }
            next = std::min(next, e.announced[i]);
            i++;
        }
        if (came) {
            e.count++;
            break;
        }
        if (t >= until) {
            break;
        }
        const steady::time_point wake = std::min(until, next);
        if (wake == steady::time_point::max()) {
            e.changed.wait(hold);
        } else {
            e.changed.wait_until(hold, wake);
        }
    }
    return e.count;
}
