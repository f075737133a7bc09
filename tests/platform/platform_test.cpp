// The platform layer: the frame semaphores' counting rule, the version file's path, output.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/output.h"
#include "platform/platform.h"
#include "platform/semaphore.h"

namespace {

TEST(Semaphore, ReleaseAtTheMaximumFailsAndLeavesTheCount)
{
    platform_sem_t sem = platform_sem_create(1, 1);
    ASSERT_NE(nullptr, sem);
    EXPECT_EQ(-1, platform_sem_release(sem));
    EXPECT_EQ(1, platform_sem_count(sem));
    EXPECT_EQ(0, platform_sem_wait(sem));
    EXPECT_EQ(0, platform_sem_count(sem));
    EXPECT_EQ(0, platform_sem_release(sem));
    EXPECT_EQ(-1, platform_sem_release(sem));  // the surplus release is lost
    EXPECT_EQ(1, platform_sem_count(sem));
    platform_sem_close(sem);
}

TEST(Semaphore, RefusesImpossibleCountsAndNullHandles)
{
    EXPECT_EQ(nullptr, platform_sem_create(2, 1));
    EXPECT_EQ(nullptr, platform_sem_create(-1, 1));
    EXPECT_EQ(nullptr, platform_sem_create(0, 0));
    EXPECT_EQ(-1, platform_sem_wait(nullptr));
    EXPECT_EQ(-1, platform_sem_release(nullptr));
    EXPECT_EQ(-1, platform_sem_count(nullptr));
    platform_sem_close(nullptr);
}

TEST(Semaphore, AWaitBlocksUntilARelease)
{
    platform_sem_t sem = platform_sem_create(0, 1);
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        platform_sem_wait(sem);
        passed.store(true);
    });
    // The waiter cannot pass before the release; wait until it is blocked, then release.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(passed.load());
    EXPECT_EQ(0, platform_sem_release(sem));
    while (!passed.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_TRUE(passed.load());
    EXPECT_EQ(0, platform_sem_count(sem));
    platform_sem_close(sem);
}

TEST(Platform, VersionFileIsInTheParentDirectory)
{
#if defined(_WIN32)
    EXPECT_STREQ("..\\libs_version.txt", platform_version_file_path());
#else
    EXPECT_STREQ("../libs_version.txt", platform_version_file_path());
#endif
}

TEST(Output, LinesAreWrittenWhole)
{
    testing::internal::CaptureStdout();
    out_line("EXIT");
    out_line("ir camera open failed!\n");
    out_printf("fps=%d\n", 25);
    EXPECT_EQ("EXIT\nir camera open failed!\n\nfps=25\n", testing::internal::GetCapturedStdout());
}

TEST(Platform, SleepLastsAtLeastItsTime)
{
    int64_t start = platform_clock_ms();
    platform_sleep_ms(30);
    EXPECT_GE(platform_clock_ms() - start, 29);
}

}  // namespace

#if !defined(_WIN32)
// A thread the library starts blocks the asynchronous signals from its first instruction, and
// faults stay deliverable; the starting thread's mask is as it was.
TEST(Platform, ThreadsStartWithTheAsynchronousSignalsBlocked)
{
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    pthread_t tid;
    static sigset_t seen;
    ASSERT_EQ(platform_thread_start(
                  &tid,
                  [](void*) -> void* {
                      pthread_sigmask(SIG_SETMASK, nullptr, &seen);
                      return nullptr;
                  },
                  nullptr),
              0);
    pthread_join(tid, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD, SIGALRM, SIGTTIN}) {
        EXPECT_EQ(sigismember(&seen, sig), 1) << "signal " << sig;
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        EXPECT_EQ(sigismember(&seen, sig), 0) << "signal " << sig;
    }
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < 32; sig++) {
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
    }
}

// Standard input as a pipe and as a socket: what is there is read, an empty input waits out its
// time and returns 0, the end is -1, and the host's descriptor keeps its status flags (no
// O_NONBLOCK slipped in).
TEST(Platform, StandardInputReadsWhatIsThereAndLeavesTheFlags)
{
    const int saved = dup(STDIN_FILENO);
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int ends[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends), 0);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        const int flags = fcntl(STDIN_FILENO, F_GETFL);
        ASSERT_EQ(write(ends[1], "3\n", 2), 2);
        char buf[256];
        EXPECT_EQ(platform_stdin_read(buf, sizeof buf, 5000), 2);
        EXPECT_EQ(std::string(buf, 2), "3\n");
        EXPECT_EQ(platform_stdin_read(buf, sizeof buf, 20), 0);
        close(ends[1]);
        EXPECT_EQ(platform_stdin_read(buf, sizeof buf, 5000), -1);
        EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL), flags);
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
}
#endif
