// Hosts that make life hard for a library in their process, each running one capture:
//
//   guest_host blocked-stdout   standard output is a pipe nobody reads; once it is full and a
//                               library thread is stuck writing to it, ExpData calls from a host
//                               thread must still come back with frames
//   guest_host closed-stdout    standard output is a pipe whose reader is gone (SIGPIPE at its
//                               default); capture must run to its end without killing the host,
//                               and a signal sent to the process must run on a host thread
//   guest_host reads-stdin      the host reads its own standard input, racing the console for
//                               every byte; capture must still print EXIT
//   guest_host spawn-child      the host starts a child while capture runs; the child must hold
//                               none of the library's descriptors
//   guest_host list-fds         (the child) prints its open descriptors
//
// Exit status 0 when every check held; 3 on a failed check (named on standard error); 4 when a
// wait ran past its deadline. The hosts end at once, where library threads may still be stuck.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/capture.h"
#include "quillet.h"

namespace {

const size_t picture_bytes = 147456;
const size_t temp_bytes = 98304;

using steady = std::chrono::steady_clock;

int fail(const char* what)
{
    std::fprintf(stderr, "guest_host: %s\n", what);
    return 3;
}

pid_t thread_id()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Polls cond every few milliseconds until it holds or seconds have passed.
bool wait_until(const std::function<bool()>& cond, int seconds)
{
    const auto deadline = steady::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (steady::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One ExpData call into buffers filled with 0xA5; true when a frame was written.
bool frame_from_expdata()
{
    static thread_local std::vector<uint8_t> picture(picture_bytes);
    static thread_local std::vector<uint8_t> temp(temp_bytes);
    std::memset(picture.data(), 0xA5, picture.size());
    std::memset(temp.data(), 0xA5, temp.size());
    void* p = picture.data();
    void* t = temp.data();
    ExpData(&p, &t);
    return temp[0] != 0xA5 || temp[1] != 0xA5;
}

bool first_frame(int seconds)
{
    return wait_until(frame_from_expdata, seconds);
}

// The process's descriptors, from /proc/self/fd (the directory's own left out).
std::set<int> open_descriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            int fd = std::atoi(entry->d_name);
            if (fd != dirfd(dir)) {
                fds.insert(fd);
            }
        }
    }
    closedir(dir);
    return fds;
}

std::string descriptor_target(int fd)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char target[256];
    ssize_t n = readlink(path, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// True when a thread of this process other than skip is asleep in the kernel function named
// (pipe_write, pipe_read: the kernel may prefix it).
bool thread_blocked_in(const char* function, pid_t skip)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == skip) {
            continue;
        }
        std::ifstream wchan(std::string("/proc/self/task/") + entry->d_name + "/wchan");
        std::string text;
        std::getline(wchan, text);
        found = found || text.find(function) != std::string::npos;
    }
    closedir(dir);
    return found;
}

int blocked_stdout()
{
    int p[2];
    if (pipe(p) != 0) {
        return fail("pipe");
    }
    // One page: the library's own lines fill it within a few seconds.
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    int capacity = fcntl(p[1], F_GETPIPE_SZ);
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);

    // A host thread that polls for frames all along, as a viewer does.
    std::atomic<long> calls{0};
    std::atomic<long> frames{0};
    std::thread([&] {
        for (;;) {
            if (frame_from_expdata()) {
                frames++;
            }
            calls++;
        }
    }).detach();

    Init();
    if (!wait_until([&] { return frames.load() > 0; }, 60)) {
        return fail("no frame before standard output was blocked");
    }
    // Fill what is left of the pipe from a host thread of its own, which then stays blocked.
    // Byte by byte: small writes share the pipe's page with the library's lines, where a large
    // one would wait for a page of its own and leave room for the library.
    std::atomic<pid_t> filler{0};
    std::thread([&] {
        filler.store(thread_id());
        while (write(STDOUT_FILENO, "#", 1) == 1) {
        }
    }).detach();
    if (!wait_until([&] {
            int queued = 0;
            return ioctl(p[0], FIONREAD, &queued) == 0 && queued >= capacity && filler.load() != 0;
        }, 30)) {
        return 4;
    }
    // The library's next line (the temperature thread's, once a second) blocks its writer.
    if (!wait_until([&] { return thread_blocked_in("pipe_write", filler.load()); }, 60)) {
        return fail("no library thread ever blocked on the full standard output");
    }
    // A stuck reader of the guard shows at the next cut, when the acquisition thread queues as
    // its writer and every later reader behind it: give the stream a few frames' time first.
    long calls_before = calls.load();
    long frames_before = frames.load();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!wait_until([&] { return calls.load() >= calls_before + 50; }, 30)) {
        std::fprintf(stderr, "guest_host: %ld ExpData calls came back after the block\n",
                     calls.load() - calls_before);
        return fail("ExpData is held up by a blocked standard output");
    }
    if (frames.load() < frames_before + 50) {
        return fail("ExpData stopped handing out frames");
    }
    return 0;
}

std::atomic<int> usr1_count{0};
std::atomic<pid_t> usr1_thread{0};

void on_usr1(int)
{
    usr1_thread.store(thread_id());
    usr1_count++;
}

int closed_stdout()
{
    int p[2];
    if (pipe(p) != 0) {
        return fail("pipe");
    }
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    close(p[0]); // every line the library writes now raises SIGPIPE, whose default ends the host
    signal(SIGPIPE, SIG_DFL); // as a host has it, whatever the test runner left
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);

    Init();
    if (!first_frame(60)) {
        return fail("no frame");
    }
    // With every host thread blocking it, a process-directed SIGUSR1 may only stay pending: a
    // library thread that does not block it would take it. Unblocked again, it runs here.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    kill(getpid(), SIGUSR1);
    // Time for a thread that would take it to run its handler; the check below does not
    // depend on it in the passing case.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    if (!wait_until([] { return usr1_count.load() > 0; }, 10)) {
        return 4;
    }
    if (usr1_thread.load() != thread_id()) {
        return fail("the host's SIGUSR1 handler ran on a library thread");
    }
    if (!wait_until([] { return capture_state() == CAPTURE_FINISHED; }, 240)) {
        return fail("capture did not finish");
    }
    return 0;
}

int reads_stdin()
{
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        return fail("pipe");
    }
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    // Standard output through the host, which forwards it and watches for EXIT.
    int real_out = dup(STDOUT_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    std::atomic<bool> exit_seen{false};
    std::atomic<pid_t> forwarder{0};
    std::thread([&] {
        forwarder.store(thread_id());
        std::string tail;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) {
            ssize_t w = write(real_out, buf, static_cast<size_t>(n));
            (void)w;
            tail.append(buf, static_cast<size_t>(n));
            if (tail.find("EXIT\n") != std::string::npos) {
                exit_seen.store(true);
            }
            if (tail.size() > 64) {
                tail.erase(0, tail.size() - 64);
            }
        }
    }).detach();
    // The host's own reader of its standard input (a description of its own, non-blocking).
    int host_in = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (host_in < 0 || !wait_until([&] { return forwarder.load() != 0; }, 10)) {
        return fail("cannot read standard input");
    }

    Init();
    if (!first_frame(60)) {
        return fail("no frame");
    }
    // Each byte wakes the console's wait, and the host takes it a moment later: sooner or later
    // it is gone between the console's wait and its read. A console that then reads blocking
    // stays asleep in the read; nothing more is written after that.
    bool console_asleep = false;
    for (int i = 0; i < 2000 && !console_asleep && !exit_seen.load(); i++) {
        ssize_t w = write(in[1], "x", 1);
        (void)w;
        const auto until = steady::now() + std::chrono::microseconds(i % 64);
        while (steady::now() < until) {
        }
        char sink[16];
        ssize_t r = read(host_in, sink, sizeof sink);
        (void)r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        console_asleep = thread_blocked_in("pipe_read", forwarder.load());
    }
    bool ended = wait_until([&] { return exit_seen.load(); }, 300);
    close(in[1]); // the end of input ends capture's last wait
    if (!ended) {
        return fail(console_asleep ? "the console sleeps in a read of standard input and capture "
                                     "never printed EXIT"
                                   : "capture did not print EXIT");
    }
    if (!wait_until([] { return capture_state() == CAPTURE_FINISHED; }, 60)) {
        return fail("capture did not finish after EXIT");
    }
    return 0;
}

int spawn_child(const char* self)
{
    // What a child may inherit: the host's own descriptors without close-on-exec.
    std::set<int> inheritable;
    for (int fd : open_descriptors()) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            inheritable.insert(fd);
        }
    }
    std::set<int> before = open_descriptors();
    Init();
    if (!first_frame(60)) {
        return fail("no frame");
    }
    // The library's descriptors are there once its console waits for input: the trace file at
    // the camera's start, the wake pipe at the first wait.
    auto library_pipes = [&] {
        int pipes = 0;
        for (int fd : open_descriptors()) {
            if (before.count(fd) == 0 && descriptor_target(fd).compare(0, 5, "pipe:") == 0) {
                pipes++;
            }
        }
        return pipes;
    };
    if (!wait_until([&] { return library_pipes() >= 2; }, 60)) {
        return fail("the console's wake pipe never appeared");
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return fail("pipe");
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(report[1], STDOUT_FILENO);
        execl(self, self, "list-fds", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(report[1]);
    std::string listing;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) {
        listing.append(buf, static_cast<size_t>(n));
    }
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("the child did not run");
    }
    int failures = 0;
    const char* p = listing.c_str();
    char* end = nullptr;
    for (long fd = std::strtol(p, &end, 10); end != p; fd = std::strtol(p, &end, 10)) {
        p = end;
        if (fd > STDERR_FILENO && inheritable.count(static_cast<int>(fd)) == 0) {
            std::fprintf(stderr, "guest_host: the child inherited descriptor %ld (%s)\n", fd,
                         descriptor_target(static_cast<int>(fd)).c_str());
            failures++;
        }
    }
    if (failures > 0) {
        return 3;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (mode == "list-fds") {
        for (int fd : open_descriptors()) {
            std::printf("%d ", fd);
        }
        std::printf("\n");
        return 0;
    } else if (mode == "blocked-stdout") {
        rc = blocked_stdout();
    } else if (mode == "closed-stdout") {
        rc = closed_stdout();
    } else if (mode == "reads-stdin") {
        rc = reads_stdin();
    } else if (mode == "spawn-child") {
        rc = spawn_child(argv[0]);
    } else {
        std::fprintf(stderr, "guest_host: unknown mode %s\n", mode.c_str());
    }
    std::fflush(stderr);
    // Library threads may still be stuck on the host's pipes, one of them holding the C
    // library's lock of stdout: no exit handlers, no joins, no flush of stdout (which _exit under
    // the thread sanitizer would do, and wait for that lock).
    syscall(SYS_exit_group, rc);
    return rc;
}
