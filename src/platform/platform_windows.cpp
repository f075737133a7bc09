#include "platform/platform.h"

#include <cstring>
#include <atomic>
#include <mutex>

#include <windows.h>

namespace {

// Ticks of the performance counter per second; fixed at boot, so read once.
int64_t counter_frequency(void)
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    return frequency;
}

// A console in line mode hands its text over only at Enter, and ReadFile would block until
// then. So the key events are taken one by one and the line is assembled here, echoed as the
// console would, and handed out once Enter has been pressed; events that are not key presses
// (mouse, focus, window size, key releases) are dropped, so they never wake a read that then
// blocks.
//
// Written and read only with console_lock held: by the console thread and, at the very end,
// by the capture thread's last read, which may overlap it.
struct console_line_t {
    char text[256];
    int length; // bytes in text
    int ready;  // the first `ready` bytes are final and may be handed out
    bool ended; // Ctrl+Z at the start of a line: no input after what is ready
};
std::mutex console_lock;
console_line_t console_line;

void console_echo(const wchar_t* text, DWORD length)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
        DWORD written = 0;
        WriteConsoleW(out, text, length, &written, nullptr);
    }
}

void console_append(wchar_t key)
{
    char bytes[8];
    int n = WideCharToMultiByte(GetConsoleCP(), 0, &key, 1, bytes, sizeof bytes, nullptr, nullptr);
    if (n <= 0 || console_line.length + n > static_cast<int>(sizeof console_line.text)) {
        return;
    }
    std::memcpy(console_line.text + console_line.length, bytes, static_cast<size_t>(n));
    console_line.length += n;
}

// Takes one pressed key into the line being assembled.
void console_key(wchar_t key, bool line_mode, bool echo)
{
    if (key == 0) {
        return; // a key without a character: shift, arrows, function keys
    }
    if (!line_mode) {
        console_append(key);
        console_line.ready = console_line.length;
        return;
    }
    if (key == L'\r') {
        if (console_line.length < static_cast<int>(sizeof console_line.text)) {
            console_line.text[console_line.length++] = '\n';
        }
        console_line.ready = console_line.length;
        if (echo) {
            console_echo(L"\r\n", 2);
        }
    } else if (key == L'\b') {
        if (console_line.length > console_line.ready) {
            console_line.length--;
            if (echo) {
                console_echo(L"\b \b", 3);
            }
        }
    } else if (key == 0x1a && console_line.length == console_line.ready) {
        console_line.ended = true;
    } else {
        console_append(key);
        if (echo) {
            console_echo(&key, 1);
        }
        // a line longer than the buffer goes out in pieces rather than being lost
        if (console_line.length == static_cast<int>(sizeof console_line.text)) {
            console_line.ready = console_line.length;
        }
    }
}

// Hands out up to cap of the ready bytes; 0 when none are ready.
int console_take(char* buf, int cap)
{
    int n = console_line.ready < cap ? console_line.ready : cap;
    if (n == 0) {
        return 0;
    }
    std::memcpy(buf, console_line.text, static_cast<size_t>(n));
    std::memmove(console_line.text, console_line.text + n,
                 static_cast<size_t>(console_line.length - n));
    console_line.length -= n;
    console_line.ready -= n;
    return n;
}

// Set by platform_stdin_wake, for the reads of pipes that poll; the console read waits on
// wake_event as well. Both made on first use and kept for the life of the process.
std::atomic<bool> wake_requested{false};

HANDLE wake_event()
{
    static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

bool take_wake()
{
    return wake_requested.exchange(false);
}

int read_console(HANDLE in, char* buf, int cap, int timeout_ms)
{
    std::lock_guard<std::mutex> hold(console_lock);
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    const bool line_mode = (mode & ENABLE_LINE_INPUT) != 0;
    const bool echo = line_mode && (mode & ENABLE_ECHO_INPUT) != 0;
    const int64_t deadline = platform_clock_ms() + timeout_ms;
    for (;;) {
        int got = console_take(buf, cap);
        if (got > 0) {
            return got;
        }
        if (console_line.ended) {
            return -1;
        }
        int64_t left = deadline - platform_clock_ms();
        HANDLE handles[2] = {in, wake_event()};
        DWORD waited = WaitForMultipleObjects(handles[1] != nullptr ? 2 : 1, handles, FALSE,
                                              left > 0 ? static_cast<DWORD>(left) : 0);
        bool woken = take_wake();
        if (waited == WAIT_TIMEOUT || waited == WAIT_OBJECT_0 + 1 || woken) {
            return 0;
        }
        if (waited != WAIT_OBJECT_0) {
            return -1;
        }
        // Only the events that are there: another reader (the host) may have taken them since
        // the wait, and ReadConsoleInput of an empty queue would wait for the next key.
        DWORD pending = 0;
        if (!GetNumberOfConsoleInputEvents(in, &pending)) {
            return -1;
        }
        if (pending == 0) {
            continue;
        }
        INPUT_RECORD records[32];
        DWORD count = 0;
        if (!ReadConsoleInputW(in, records, pending < 32 ? pending : 32, &count)) {
            return -1;
        }
        for (DWORD i = 0; i < count; i++) {
            const INPUT_RECORD& record = records[i];
            if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) {
                continue;
            }
            for (WORD r = 0; r < record.Event.KeyEvent.wRepeatCount; r++) {
                console_key(record.Event.KeyEvent.uChar.UnicodeChar, line_mode, echo);
            }
        }
    }
}

int read_pipe(HANDLE in, char* buf, int cap, int timeout_ms)
{
    // an anonymous pipe cannot be waited on; poll what is buffered until the time is up
    const int64_t deadline = platform_clock_ms() + timeout_ms;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
            return -1; // ERROR_BROKEN_PIPE: the writer is gone and everything has been read
        }
        if (available > 0) {
            // No more than is there, so the read returns at once; the pipe's mode is the host's
            // and stays blocking.
            DWORD want = available < static_cast<DWORD>(cap) ? available : static_cast<DWORD>(cap);
            DWORD got = 0;
            if (!ReadFile(in, buf, want, &got, nullptr)) {
                return -1;
            }
            return static_cast<int>(got);
        }
        int64_t left = deadline - platform_clock_ms();
        if (left <= 0 || take_wake()) {
            return 0;
        }
        Sleep(left < 10 ? static_cast<DWORD>(left) : 10);
    }
}

int read_file(HANDLE in, char* buf, int cap)
{
    // a file, or the NUL device: data or the end, never a wait
    DWORD got = 0;
    if (!ReadFile(in, buf, static_cast<DWORD>(cap), &got, nullptr) || got == 0) {
        return -1;
    }
    return static_cast<int>(got);
}

} // namespace

int platform_thread_start(pthread_t* tid, void* (*routine)(void*), void* arg)
{
    // Windows has no asynchronous signals to block: a console's Ctrl+C runs on a thread of its own.
    return pthread_create(tid, nullptr, routine, arg);
}

void platform_sleep_ms(int ms)
{
    if (ms <= 0) {
        return;
    }
    // Sleep may come back up to a timer tick early; sleep again for what is left
    const int64_t until = platform_clock_ms() + ms;
    for (int64_t left = ms; left > 0; left = until - platform_clock_ms()) {
        Sleep(static_cast<DWORD>(left));
    }
}

int64_t platform_clock_ms(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t frequency = counter_frequency();
    const int64_t ticks = static_cast<int64_t>(now.QuadPart);
    // seconds and the rest apart, so that ticks * 1000 cannot overflow
    return (ticks / frequency) * 1000 + (ticks % frequency) * 1000 / frequency;
}

const char* platform_version_file_path(void)
{
    return "..\\libs_version.txt";
}

void platform_stdin_wake(void)
{
    wake_requested.store(true);
    if (wake_event() != nullptr) {
        SetEvent(wake_event());
    }
}

int platform_stdin_read(char* buf, int cap, int timeout_ms)
{
    if (buf == nullptr || cap <= 0) {
        return -1;
    }
    if (timeout_ms < 0) {
        timeout_ms = 0;
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        return -1; // started without standard input (a GUI host, or DETACHED_PROCESS)
    }
    DWORD mode = 0;
    switch (GetFileType(in)) {
    case FILE_TYPE_CHAR:
        if (GetConsoleMode(in, &mode)) {
            return read_console(in, buf, cap, timeout_ms);
        }
        return read_file(in, buf, cap);
    case FILE_TYPE_PIPE:
        return read_pipe(in, buf, cap, timeout_ms);
    case FILE_TYPE_DISK:
        return read_file(in, buf, cap);
    default:
        return -1;
    }
}
