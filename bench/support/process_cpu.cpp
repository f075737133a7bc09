/*
 * Reads a process's processor time from /proc, summing its threads' own counters and falling back
 * to the whole process's tick count when none can be read.
 */
#include "process_cpu.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// Fields 14 and 15 (utime, stime) of /proc/PID/stat, in seconds.
double stat_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in field 2 may itself hold spaces or parentheses, so the last ')' marks its
    // end; field 3 starts two characters on.
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

double process_cpu_seconds(pid_t pid)
{
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) {
        return stat_seconds(pid);
    }
    double total = 0;
    bool any = false;
    for (const auto& entry : tasks) {
        std::ifstream in(entry.path() / "schedstat");
        double ns = 0;
        if (in >> ns) {
            total += ns / 1e9;
            any = true;
        }
    }
    // A sum of 0 from readable threads still counts; the ticks stand in only if no schedstat could
    // be read, and give 0 when stat is unreadable too.
    return any ? total : stat_seconds(pid);
}
