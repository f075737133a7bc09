/*
 * Creates files by exclusive creation, so that a taken name is reported rather than overwritten,
 * and leaves replacing to replace_file. write_new_file fills path + ".part" and then gives it the
 * final name through name_once; claim_free_name tries numbered names through claim_new_file, which
 * holds a name with an empty file. The internal helpers return errno values on both platforms, so
 * their callers handle EEXIST in one way.
 */
#include "output/out_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::string reason(const std::string& path, int error_number)
{
    return path + ": " + std::strerror(error_number);
}

// Writes bytes into path, which is created (and must not be there): 0, or errno.
int write_fresh(const std::string& path, const std::vector<uint8_t>& bytes)
{
#if defined(_WIN32)
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Windows errors are folded into errno values so that reason can put them into words: a
        // taken name is EEXIST, any other failure EACCES.
        return GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    }
    DWORD written = 0;
    // An empty vector needs no write. The count is compared with the full size, so a short write
    // counts as a failure.
    bool ok = bytes.empty() || (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()),
                                          &written, nullptr) != 0 &&
                                written == bytes.size());
    // CloseHandle stands first in the && so that the handle is closed even when the write failed.
    ok = CloseHandle(h) != 0 && ok;
    return ok ? 0 : ENOSPC;
#else
    // O_EXCL joins the test for the name and the creation into one step, so no other process can
    // take the name in between.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    size_t done = 0;
    int failure = 0;
    // write may take only part of the bytes, so the loop goes on from done; a call interrupted by
    // a signal (EINTR) is repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // close can report a write error that came late; an earlier failure is kept, as it is the
    // first cause.
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    return failure;
#endif
}

// Gives the whole file temporary the name path when no file has it: 0, or errno (EEXIST).
int name_once(const std::string& temporary, const std::string& path)
{
#if defined(_WIN32)
    // without MOVEFILE_REPLACE_EXISTING the move fails on a name that is taken
    if (MoveFileExA(temporary.c_str(), path.c_str(), 0) == 0) {
        DWORD e = GetLastError();
        return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    }
    return 0;
#else
    // a hard link fails on a taken name, where rename would replace it
    if (::link(temporary.c_str(), path.c_str()) != 0) {
        // The code tells a taken name (EEXIST) from a file system that refuses links, for which
        // write_new_file has another way.
        return errno;
    }
    ::unlink(temporary.c_str());
    return 0;
#endif
}

} // namespace

int write_new_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    std::error_code ec;
    // This early test only spares the writing. A file may still appear afterwards, so name_once
    // decides.
    if (std::filesystem::exists(path, ec)) {
        *error = path + " exists already";
        return out_file_exists;
    }
    std::string temporary = path + ".part";
    // A .part file left by an interrupted run would make the exclusive creation fail.
    std::remove(temporary.c_str());
    int e = write_fresh(temporary, bytes);
    if (e != 0) {
        std::remove(temporary.c_str());
        *error = reason(temporary, e);
        return -1;
    }
    e = name_once(temporary, path);
    if (e == 0) {
        return 0;
    }
    std::remove(temporary.c_str());
    if (e == EEXIST) {
        *error = path + " exists already";
        return out_file_exists;
    }
#if !defined(_WIN32)
    // a file system without hard links (FAT, some network shares): created in place, still only
    // where no file is
    if (e == EPERM || e == ENOTSUP || e == EXDEV || e == EMLINK) {
        e = write_fresh(path, bytes);
        if (e == 0) {
            return 0;
        }
        // This return must come before the removal below, which would otherwise delete a file that
        // this call did not create.
        if (e == EEXIST) {
            *error = path + " exists already";
            return out_file_exists;
        }
        std::remove(path.c_str());
    }
#endif
    *error = reason(path, e);
    return -1;
}

int claim_new_file(const std::string& path, std::string* error)
{
    int e = write_fresh(path, std::vector<uint8_t>());
    if (e == EEXIST) {
        *error = path + " exists already";
        return out_file_exists;
    }
    if (e != 0) {
        *error = reason(path, e);
        return -1;
    }
    return 0;
}

int claim_free_name(const std::string& folder, const std::string& stem, const std::string& ext,
                    std::string* path, std::string* error)
{
    // For stem "a" and ext ".png" the tries are a.png, a-2.png, a-3.png and so on.
    for (int n = 1; n < 100000; ++n) {
        std::string name = n == 1 ? stem + ext : stem + "-" + std::to_string(n) + ext;
        std::string candidate = (std::filesystem::path(folder) / name).string();
        int rc = claim_new_file(candidate, error);
        if (rc == 0) {
            *path = candidate;
            // *error may still hold the text of an earlier taken name here, so only the return
            // value tells success.
            return 0;
        }
        // Only a taken name is worth another try; other failures end the search with
        // claim_new_file's reason.
        if (rc != out_file_exists) {
            return -1;
        }
    }
    *error = "no free name for " + stem + ext + " in " + folder;
    return -1;
}

int highest_snapshot_number(const std::string& folder, std::string* first_name)
{
    int highest = 0;
    first_name->clear();
    std::error_code ec;
    // The error_code forms do not throw for a folder that cannot be read: the loop ends and the
    // result is what was found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("frame-", 0) != 0) {
            continue;
        }
        size_t i = 6;
        long number = 0;
        // The bound keeps number within an int: the last step starts from at most 99999999 and
        // gives at most 999999999. Digits beyond it stay in rest, so such a name is skipped.
        while (i < name.size() && name[i] >= '0' && name[i] <= '9' && number < 100000000) {
            number = number * 10 + (name[i] - '0');
            ++i;
        }
        const std::string rest = name.substr(i);
        // "frame-" is 6 characters, so i < 10 means fewer than four digits: frame-0012.png stops
        // at i = 10 and counts as 12, while frame-012.png stops at 9 and is skipped.
        if (i < 10 || (rest != ".png" && rest != "-raw.png" && rest != ".csv")) {
            continue;
        }
        // The test for an empty name lets frame-0000.png be reported although highest stays 0.
        if (first_name->empty() || number > highest) {
            *first_name = name;
        }
        if (number > highest) {
            highest = static_cast<int>(number);
        }
    }
    return highest;
}

int replace_file(const std::string& from, const std::string& path, std::string* error)
{
#if defined(_WIN32)
    if (MoveFileExA(from.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        *error = path + ": error " + std::to_string(GetLastError());
        return -1;
    }
#else
    // rename swaps the name in one step, so a reader opening path gets either the old file or the
    // new one.
    if (std::rename(from.c_str(), path.c_str()) != 0) {
        *error = reason(path, errno);
        return -1;
    }
#endif
    return 0;
}

bool same_file(const std::string& path, const std::string& other)
{
    std::error_code ec;
    // This compares the files themselves, not the spelling of the paths, so two links to one file
    // match; a failed lookup gives false.
    return std::filesystem::equivalent(path, other, ec) && !ec;
}
