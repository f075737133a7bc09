#include "platform/platform.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The pipe that platform_stdin_wake writes to and platform_stdin_read also waits on; made on
// first use and kept for the life of the process. -1 when it could not be made (a read then
// just waits out its time).
int wake_pipe[2] = {-1, -1};
std::once_flag wake_pipe_made;

// A descriptor at or above 3, close-on-exec; the one given is closed. With standard input
// closed a new descriptor would take number 0 and pass for standard input.
int above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

void make_wake_pipe()
{
    int fds[2];
    // Close-on-exec from the start: a child the host starts meanwhile must not inherit it.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    fds[0] = above_standard(fds[0]);
    fds[1] = above_standard(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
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

// Empties the wake pipe; true when it held a wake-up.
bool take_wake(const pollfd& wake)
{
    if (wake.fd < 0 || (wake.revents & POLLIN) == 0) {
        return false;
    }
    char drain[64];
    while (read(wake.fd, drain, sizeof drain) > 0) {
    }
    return true;
}

// Standard input read without ever blocking. poll then read is not enough: another reader of
// the same input (the host, a child that inherited it) may take the bytes in between, and a
// blocking read would then wait for the next keystroke. The host's descriptor is not switched
// to O_NONBLOCK either, since its status flags are the host's: a pipe or terminal is opened
// again through /proc, as a description of the library's own that is non-blocking; a socket is
// read with MSG_DONTWAIT; a regular file never blocks. The private descriptor belongs to the
// input it was opened for (device and inode) and is opened again when the host points
// standard input elsewhere.
//
// Written and read under lock by the threads that read standard input (the console, and the
// capture thread's last wait, which may overlap it); a read holds the lock for its wait.
struct stdin_reader_t {
    std::mutex lock;
    int fd = -1; // the private description, or -1
    dev_t dev = 0;
    ino_t ino = 0;
};

stdin_reader_t& stdin_reader()
{
    static stdin_reader_t* reader = new stdin_reader_t; // never destroyed: a read may outlive exit
    return *reader;
}

// The private non-blocking descriptor for standard input as st describes it, or -1.
int private_stdin(stdin_reader_t& r, const struct stat& st)
{
    if (r.fd >= 0 && r.dev == st.st_dev && r.ino == st.st_ino) {
        return r.fd;
    }
    if (r.fd >= 0) {
        close(r.fd);
        r.fd = -1;
    }
    int fd = above_standard(
        open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev ||
                    opened.st_ino != st.st_ino)) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        r.fd = fd;
        r.dev = st.st_dev;
        r.ino = st.st_ino;
    }
    return fd;
}

// What a read of n bytes (or an error) means to the caller.
int read_result(ssize_t n)
{
    if (n < 0) {
        return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    return n == 0 ? -1 : static_cast<int>(n);
}

} // namespace

int platform_thread_start(pthread_t* tid, void* (*routine)(void*), void* arg)
{
    // The new thread inherits the mask of the moment it is made, so it runs blocked from its
    // first instruction; faults stay deliverable to the thread that raises them.
    sigset_t block;
    sigset_t saved;
    sigfillset(&block);
    const int synchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
    for (int sig : synchronous) {
        sigdelset(&block, sig);
    }
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    int rc = pthread_create(tid, nullptr, routine, arg);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return rc;
}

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
    stdin_reader_t& r = stdin_reader();
    std::lock_guard<std::mutex> hold(r.lock);
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0) {
        return -1; // standard input is closed
    }
    if (S_ISREG(st.st_mode)) {
        return read_result(read(STDIN_FILENO, buf, static_cast<size_t>(cap)));
    }
    const bool is_socket = S_ISSOCK(st.st_mode);
    int fd = is_socket ? STDIN_FILENO : private_stdin(r, st);
    const bool shared = fd < 0; // no private description: the host's own, read with care
    if (shared) {
        fd = STDIN_FILENO;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
    int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (ready == 0 || take_wake(fds[1])) {
        return 0;
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
        return -1;
    }
    if (is_socket) {
        return read_result(recv(fd, buf, static_cast<size_t>(cap), MSG_DONTWAIT));
    }
    if (!shared) {
        return read_result(read(fd, buf, static_cast<size_t>(cap)));
    }
    // Only what is there: a read of no more than that returns at once, unless another reader
    // takes it in the instant between. Nothing there though poll said so is the end of input
    // (a hung-up pipe, Ctrl-D at a terminal), or bytes another reader took; reading stops
    // rather than risk a wait.
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0 || available <= 0) {
        return -1;
    }
    int want = available < cap ? available : cap;
    return read_result(read(fd, buf, static_cast<size_t>(want)));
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
