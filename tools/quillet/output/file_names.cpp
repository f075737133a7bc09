/*
 * Builds time-stamped file stems and claims them on disk as sets of new, empty files. A stem from
 * view_time_stem is only text; view_create_exclusive then makes one file per suffix and reports
 * the stem it got, which may carry a number. The files are left closed, so the caller opens them
 * again by name to fill them.
 */
#include "output/file_names.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace {

// 1 made, 0 it exists, -1 another failure (errno set).
int create_new(const std::string& path)
{
    // O_EXCL makes the check and the creation one step, so two processes cannot both claim a name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno == EEXIST ? 0 : -1;
    }
    ::close(fd);
    return 1;
}

} // namespace

long view_local_now(std::tm* local)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
#if defined(_WIN32)
    localtime_s(local, &seconds);
#else
    localtime_r(&seconds, local);
#endif
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
}

std::string view_time_stem(const std::string& folder, const char* prefix)
{
    std::tm local{};
    const long ms = view_local_now(&local);
    char name[96];
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local);
    // The padding turns 7 into 007, so stems of one second sort by time; a prefix over 75
    // characters would cut the milliseconds.
    std::snprintf(name, sizeof name, "%s-%s-%03ld", prefix, when, ms);
    return (std::filesystem::path(folder) / name).string();
}

int view_create_exclusive(const std::string& stem, const std::vector<std::string>& suffixes,
                          std::string* chosen, std::string* error)
{
    for (int n = 1; n < 10000; ++n) {
        const std::string candidate = n == 1 ? stem : stem + "-" + std::to_string(n);
        std::vector<std::string> made;
        bool taken = false;
        for (const std::string& suffix : suffixes) {
            const std::string path = candidate + suffix;
            const int rc = create_new(path);
            // The message is built before the removals, which may overwrite errno.
            if (rc < 0) {
                *error = path + ": " + std::strerror(errno);
                for (const std::string& m : made) {
                    std::remove(m.c_str());
                }
                return -1;
            }
            if (rc == 0) {
                taken = true;
                break;
            }
            made.push_back(path);
        }
        if (!taken) {
            *chosen = candidate;
            return 0;
        }
        // With .png and .csv, an existing stem.csv gets the new stem.png removed, then stem-2 is
        // tried for both.
        for (const std::string& m : made) {
            std::remove(m.c_str());
        }
    }
    *error = stem + ": every name up to -9999 is taken";
    return -1;
}
