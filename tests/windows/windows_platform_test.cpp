// The Windows platform layer against the real Win32 objects: the frame semaphores, the version
// file's path, the clock, and standard input of every kind a process can be given.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/semaphore.h"
#include "support/child_process.h"
#include "windows_support.h"

namespace {

TEST(WindowsSemaphore, ReleaseAtTheMaximumFailsAndLeavesTheCountAtOne)
{
    // Starts empty with room for one. Release and wait answer 0 for success and -1 for failure,
    // while count answers the count itself, so 0 there means empty.
    platform_sem_t sem = platform_sem_create(0, 1);
    ASSERT_NE(nullptr, sem);
    EXPECT_EQ(0, platform_sem_count(sem));
    EXPECT_EQ(0, platform_sem_release(sem));
    EXPECT_EQ(1, platform_sem_count(sem));
    EXPECT_EQ(-1, platform_sem_release(sem)); // lost: the count never passes 1
    EXPECT_EQ(1, platform_sem_count(sem));
    // The count is 1 here, so the wait returns at once and takes it back to 0.
    EXPECT_EQ(0, platform_sem_wait(sem));
    EXPECT_EQ(0, platform_sem_count(sem));
    EXPECT_EQ(0, platform_sem_release(sem)); // and a release is accepted again
    EXPECT_EQ(1, platform_sem_count(sem));
    platform_sem_close(sem);
}

TEST(WindowsSemaphore, CountsOutOfRangeAndNullHandlesAreRefused)
{
    const struct {
        // Each pair breaks one bound: a maximum of 0, a negative start, a start above the maximum,
        // and a negative maximum.
        int initial, max;
    } bad[] = {{0, 0}, {-1, 1}, {2, 1}, {1, -1}};
    for (const auto& c : bad) {
        EXPECT_EQ(nullptr, platform_sem_create(c.initial, c.max)) << c.initial << "/" << c.max;
    }
    // A start equal to the maximum is still valid; such a semaphore refuses a release until
    // someone has waited.
    platform_sem_t started_full = platform_sem_create(1, 1);
    ASSERT_NE(nullptr, started_full);
    EXPECT_EQ(1, platform_sem_count(started_full));
    EXPECT_EQ(-1, platform_sem_release(started_full));
    platform_sem_close(started_full);

    EXPECT_EQ(-1, platform_sem_wait(nullptr));
    EXPECT_EQ(-1, platform_sem_release(nullptr));
    EXPECT_EQ(-1, platform_sem_count(nullptr));
    // Close returns nothing to compare, so this passes by coming back at all.
    platform_sem_close(nullptr);
}

TEST(WindowsSemaphore, ReleaseWakesAThreadBlockedInWait)
{
    platform_sem_t sem = platform_sem_create(0, 1);
    ASSERT_NE(nullptr, sem);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        platform_sem_wait(sem);
        woke.store(true);
    });
    // The thread may not have reached its wait yet. That does no harm: with the count at 0 it
    // cannot get past the wait, and a release that comes first is kept in the count for it.
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(0, platform_sem_release(sem));
    // The limit of ten seconds turns a lost wake-up into a failed check instead of a test that
    // hangs.
    int64_t deadline = platform_clock_ms() + 10000;
    while (!woke.load() && platform_clock_ms() < deadline) {
        platform_sleep_ms(1);
    }
    EXPECT_TRUE(woke.load());
    if (!woke.load()) {
        platform_sem_release(sem); // let the thread go so the test can end
    }
    waiter.join();
    EXPECT_EQ(0, platform_sem_count(sem)); // the waiter took the release
    platform_sem_close(sem);
}

TEST(WindowsPlatform, VersionFileLandsInTheParentOfTheWorkingDirectory)
{
    // The path is relative, so where the file lands depends on the working directory at the moment
    // of opening. The test therefore works from a folder of its own, dir\work, and looks for the
    // file in dir.
    EXPECT_STREQ("..\\libs_version.txt", platform_version_file_path());
    std::string dir = make_temp_dir("quillet-version");
    ASSERT_FALSE(dir.empty());
    std::wstring work = widen(dir) + L"\\work";
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(SetCurrentDirectoryW(work.c_str()));
    FILE* file = std::fopen(platform_version_file_path(), "wb");
    if (file != nullptr) {
        std::fputs("x\n", file);
        std::fclose(file);
    }
    // The working directory belongs to the whole process. It is put back before the check on file,
    // because a fatal assertion leaves the test at once and later tests would run in the wrong
    // folder.
    SetCurrentDirectoryW(before);
    ASSERT_NE(nullptr, file);
    std::wstring expected = widen(dir) + L"\\libs_version.txt";
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(expected.c_str()));
    DeleteFileW(expected.c_str());
}

TEST(WindowsPlatform, SleepLastsAtLeastItsTimeOnAClockThatNeverGoesBack)
{
    for (int ms : {1, 16, 40}) {
        int64_t start = platform_clock_ms();
        platform_sleep_ms(ms);
        EXPECT_GE(platform_clock_ms() - start, ms);
    }
    int64_t last = platform_clock_ms();
    // Readings taken back to back may be equal, since the clock counts whole milliseconds; only a
    // smaller one fails.
    for (int i = 0; i < 100000; i++) {
        int64_t now = platform_clock_ms();
        ASSERT_GE(now, last);
        last = now;
    }
    platform_sleep_ms(0);
    // A negative time must return promptly as well. Passed unchanged to the Win32 Sleep, -5 would
    // become an unsigned number of milliseconds lasting about 49 days.
    platform_sleep_ms(-5);
}

// Gives the test process another standard input for one test, and its own back afterwards.
class StandardInput : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved = GetStdHandle(STD_INPUT_HANDLE);
    }
    void TearDown() override
    {
        // The standard handle is shared by the process, and gtest runs TearDown even after a fatal
        // assertion. Tests close their own handles before this, so nothing may read standard input
        // between that close and this line.
        SetStdHandle(STD_INPUT_HANDLE, saved);
    }
    HANDLE saved = nullptr;
};

// cap must not exceed the 64 bytes of buf. The result tells three cases apart: above 0 is the
// number of bytes, 0 means the time ran out, and -1 means the end or a refused call. The last two
// both return empty text, so callers check result too.
std::string read_text(int cap, int timeout_ms, int* result)
{
    char buf[64] = {};
    *result = platform_stdin_read(buf, cap, timeout_ms);
    return *result > 0 ? std::string(buf, static_cast<size_t>(*result)) : std::string();
}

TEST_F(StandardInput, PipeGivesWhatIsWrittenTimesOutWhenEmptyAndEndsWhenTheWriterGoes)
{
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    SetStdHandle(STD_INPUT_HANDLE, reader);
    int got = 0;
    // The writer is still open, so an empty pipe means "nothing yet" and gives 0, not the end.
    EXPECT_EQ("", read_text(16, 20, &got));
    EXPECT_EQ(0, got);
    DWORD written = 0;
    WriteFile(writer, "123\n", 4, &written, nullptr);
    // A cap of 2 splits the four bytes: "12" now, and "3\n" stays for the next read.
    EXPECT_EQ("12", read_text(2, 1000, &got));
    EXPECT_EQ("3\n", read_text(16, 1000, &got));
    // A null buffer or no room is refused with -1 even though the pipe is still open.
    EXPECT_EQ(-1, platform_stdin_read(nullptr, 16, 0));
    char one = 0;
    EXPECT_EQ(-1, platform_stdin_read(&one, 0, 0));
    CloseHandle(writer);
    read_text(16, 1000, &got);
    EXPECT_EQ(-1, got);
    CloseHandle(reader);
}

TEST_F(StandardInput, FileGivesItsDataThenTheEnd)
{
    std::string dir = make_temp_dir("quillet-stdin");
    std::wstring path = widen(dir) + L"\\input.txt";
    // The same handle writes the data and then serves as standard input. Delete-on-close removes
    // the file with CloseHandle below.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    WriteFile(file, "7\n", 2, &written, nullptr);
    // Writing left the file position after the two bytes; without going back, the first read would
    // already meet the end.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    SetStdHandle(STD_INPUT_HANDLE, file);
    int got = 0;
    EXPECT_EQ("7\n", read_text(16, 100, &got));
    EXPECT_EQ("", read_text(16, 100, &got));
    EXPECT_EQ(-1, got);
    CloseHandle(file);
}

TEST_F(StandardInput, NoStandardInputAtAllAndTheNulDeviceEndAtOnce)
{
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, nul);
    const HANDLE handles[] = {nullptr, INVALID_HANDLE_VALUE, nul};
    for (HANDLE h : handles) {
        SetStdHandle(STD_INPUT_HANDLE, h);
        int got = 0;
        // A wait that ran out would give 0, so -1 shows that the end was recognised and not merely
        // waited for.
        read_text(16, 5000, &got);
        EXPECT_EQ(-1, got);
    }
    CloseHandle(nul);
}

// Console input is a queue of events; this writes them into the test's own console.
INPUT_RECORD key(wchar_t c, bool down = true)
{
    // Only the character and the up or down state are filled in. The virtual key code stays 0, so
    // backspace and Enter are told by their characters alone.
    INPUT_RECORD r = {};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.uChar.UnicodeChar = c;
    return r;
}

void put_events(HANDLE console, std::initializer_list<INPUT_RECORD> events)
{
    DWORD written = 0;
    WriteConsoleInputW(console, events.begin(), static_cast<DWORD>(events.size()), &written);
    // A fatal assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(events.size(), written);
}

HANDLE open_console_input()
{
    // CONIN$ names the console's input buffer even when standard input is redirected. Write access
    // is what lets put_events add to the queue.
    return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(StandardInput, ConsoleHandsOutWholeLinesAndIgnoresEventsThatAreNotKeys)
{
    // The test's own console, or a new one. Under wine a working console exists only on a
    // terminal (ctest runs this case once more under script(1), with QUILLET_REQUIRE_CONSOLE).
    HANDLE console = open_console_input();
    DWORD mode = 0;
    // GetConsoleMode also fails on an invalid handle, so this covers a failed open as well. A
    // process has one console at most, hence FreeConsole before AllocConsole.
    if (!GetConsoleMode(console, &mode)) {
        CloseHandle(console);
        FreeConsole();
        AllocConsole();
        console = open_console_input();
    }
    if (!GetConsoleMode(console, &mode)) {
        CloseHandle(console);
        if (std::getenv("QUILLET_REQUIRE_CONSOLE") != nullptr) {
            FAIL() << "no working console (error " << GetLastError() << ")";
        }
        GTEST_SKIP() << "no working console here (error " << GetLastError() << ")";
    }
    SetStdHandle(STD_INPUT_HANDLE, console);
    SetConsoleMode(console, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));

    // focus, mouse and key releases wake the handle but carry no input: no read may block on them
    INPUT_RECORD focus = {}, mouse = {};
    focus.EventType = FOCUS_EVENT;
    mouse.EventType = MOUSE_EVENT;
    put_events(console, {focus, mouse, key(L'5', false)});
    int got = 0;
    EXPECT_EQ("", read_text(16, 50, &got));
    EXPECT_EQ(0, got);

    // a line is handed out at Enter, with what backspace left of it
    put_events(console, {key(L'1'), key(L'2')});
    EXPECT_EQ("", read_text(16, 50, &got));
    EXPECT_EQ(0, got);
    // Backspace removes the 2 typed before, 4 takes its place, the mouse event is passed over, and
    // Enter completes the line: "14", with the carriage return handed out as a newline.
    put_events(console, {key(L'\b'), key(L'4'), mouse, key(L'\r')});
    EXPECT_EQ("14\n", read_text(16, 1000, &got));

    // without line input every key goes out as it comes
    SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    put_events(console, {key(L'9')});
    EXPECT_EQ("9", read_text(16, 1000, &got));

    // The mode belongs to the console and not to this handle, so a shared terminal would otherwise
    // stay without echo and line input.
    SetConsoleMode(console, mode);
    CloseHandle(console);
}

} // namespace
