#include "platform/platform.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <unistd.h>

void platform_sleep_ms(int ms)
{
    if (ms <= 0) {
        return;
    }
    timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t platform_clock_ms(void)
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char* platform_version_file_path(void)
{
    return "../libs_version.txt";
}

int platform_stdin_read(char* buf, int cap, int timeout_ms)
{
    if (buf == nullptr || cap <= 0) {
        return -1;
    }
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    int ready = poll(&in, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (ready == 0) {
        return 0;
    }
    if ((in.revents & POLLNVAL) != 0) {
        return -1;  // standard input is closed
    }
    ssize_t got = read(STDIN_FILENO, buf, static_cast<size_t>(cap));
    if (got < 0) {
        return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
    }
    return got == 0 ? -1 : static_cast<int>(got);
}
