#include "trace.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "iruvc_log.h"
#include "sdk/iruvc.h"
#include "sdk_env.h"

namespace {

using trace_clock = std::chrono::steady_clock;

// Big enough that ten thousand fetches a second cost a handful of writes.
const size_t trace_buffer_size = 1 << 16;
const trace_clock::duration trace_flush_every = std::chrono::seconds(1);

enum trace_state_t {
    TRACE_UNREAD, // the setting has not been read since the last trace_stop
    TRACE_OFF,    // unset, empty, or the file could not be opened
    TRACE_ON
};

} // namespace

struct trace_t {
    std::mutex lock;
    std::string setting; // set when made, then only read
    // Written under lock; read without it too, so that a trace that is off costs a fetch no
    // lock shared with another handle's fetches.
    std::atomic<trace_state_t> state{TRACE_UNREAD};
    FILE* file = nullptr;
    trace_clock::time_point last_flush{};
};

namespace {

// Every trace made, by its setting's name, under traces_lock. A trace's own fields are read and
// written under its own lock, by whichever thread calls into the library. Never destroyed: a
// thread may trace while the process exits, and the C library flushes the open file at a
// normal exit.
std::mutex& traces_lock = *new std::mutex;
std::map<std::string, trace_t*>& traces = *new std::map<std::string, trace_t*>;

// The path is UTF-8, as every setting is; on Windows the C library's fopen would read it in
// the ANSI code page.
FILE* open_for_appending(const char* path)
{
#if defined(_WIN32)
    int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    if (n <= 0) {
        return nullptr;
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, &wide[0], n);
    // not inheritable ("N"), so the host's children do not hold the trace open
    return _wfopen(wide.c_str(), L"abN");
#else
    // close-on-exec ("e"), so the host's children do not hold the trace open
    return std::fopen(path, "abe");
#endif
}

void close_locked(trace_t& t)
{
    if (t.file != nullptr) {
        std::fclose(t.file);
        t.file = nullptr;
    }
}

// Opens the file the setting names; returns false when it names one that cannot be opened.
bool open_locked(trace_t& t, std::string* path_text, const char** path)
{
    close_locked(t);
    *path = sdk_env_read(t.setting.c_str(), path_text) ? path_text->c_str() : nullptr;
    t.state = TRACE_OFF;
    if (*path == nullptr || **path == '\0') {
        return true;
    }
    t.file = open_for_appending(*path);
    if (t.file == nullptr) {
        return false;
    }
    std::setvbuf(t.file, nullptr, _IOFBF, trace_buffer_size);
    t.state = TRACE_ON;
    t.last_flush = trace_clock::now();
    return true;
}

} // namespace

trace_t* trace_of(const char* setting)
{
    std::lock_guard<std::mutex> hold(traces_lock);
    try {
        trace_t*& t = traces[setting];
        if (t == nullptr) {
            t = new trace_t();
            t->setting = setting;
        }
        return t;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int trace_start(trace_t* trace)
{
    if (trace == nullptr) {
        return 0;
    }
    trace_t& t = *trace;
    std::lock_guard<std::mutex> hold(t.lock);
    std::string text;
    const char* path = nullptr;
    if (!open_locked(t, &text, &path)) {
        IRUVC_LOG(SDK_LOG_ERROR, "%s=\"%s\" refused: cannot open it for appending",
                  t.setting.c_str(), path);
        return IRUVC_ERR_SETTING;
    }
    return 0;
}

void trace_line(trace_t* trace, const char* format, ...)
{
    if (trace == nullptr) {
        return;
    }
    trace_t& t = *trace;
    if (t.state.load(std::memory_order_acquire) == TRACE_OFF) {
        return;
    }
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.state == TRACE_UNREAD) {
        std::string text;
        const char* path = nullptr;
        open_locked(t, &text, &path);
    }
    if (t.state != TRACE_ON) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(t.file, format, args);
    va_end(args);
    std::fputc('\n', t.file);
    const trace_clock::time_point now = trace_clock::now();
    if (now - t.last_flush >= trace_flush_every) {
        std::fflush(t.file);
        t.last_flush = now;
    }
}

void trace_flush(trace_t* trace)
{
    if (trace == nullptr) {
        return;
    }
    trace_t& t = *trace;
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.file != nullptr) {
        std::fflush(t.file);
        t.last_flush = trace_clock::now();
    }
}

void trace_stop(trace_t* trace)
{
    if (trace == nullptr) {
        return;
    }
    trace_t& t = *trace;
    std::lock_guard<std::mutex> hold(t.lock);
    close_locked(t);
    t.state = TRACE_UNREAD;
}
