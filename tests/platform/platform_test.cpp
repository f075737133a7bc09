// The platform layer: the frame semaphores' counting rule, the version file's path, output.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
