#include "platform/platform.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The pipe that platform_stdin_wake writes to and platform_stdin_read also waits on; made on
// first use and kept for the life of the process. -1 when it could not be made (a read then
// just waits out its time).
int wake_pipe[2] = {-1, -1};
std::once_flag wake_pipe_made;

void make_wake_pipe()
{
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    for (int& fd : fds) {
        // With standard input closed the pipe would take descriptor 0 and pass for standard
        // input; it is moved above the three standard ones.
        if (fd <= STDERR_FILENO) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(fd);
            fd = moved;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (fds[0] < 0 || fds[1] < 0) {
        return;
    }
    wake_pipe[0] = fds[0];
    wake_pipe[1] = fds[1];
}

int wake_fd()
{
    std::call_once(wake_pipe_made, make_wake_pipe);
    return wake_pipe[0];
}

}  // namespace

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
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
    int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (ready == 0) {
        return 0;
    }
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0) {
        char drain[64];
        while (read(fds[1].fd, drain, sizeof drain) > 0) {
        }
        return 0;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
        return -1;  // standard input is closed
    }
    ssize_t got = read(STDIN_FILENO, buf, static_cast<size_t>(cap));
    if (got < 0) {
        return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
    }
    return got == 0 ? -1 : static_cast<int>(got);
}

void platform_stdin_wake(void)
{
    wake_fd();
    if (wake_pipe[1] >= 0) {
        char byte = 1;
        // A full pipe already holds a wake-up: nothing is lost when this write fails.
        if (write(wake_pipe[1], &byte, 1) < 0) {
            return;
        }
    }
}
