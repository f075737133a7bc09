/*
 * Finds the quillet shared library at run time, loads it and fills a host_library_t with its
 * functions. host_library_load settles on one file, from the caller's path, the QUILLET_LIBRARY
 * variable or a short list of folders, and hands it to load_from, which resolves each name and
 * records the path last. Once a file is settled on, its failure is final and no later place is
 * tried. A failure returns -1 with a reason in *error. The #if branches hide the system's loader,
 * and both keep the handle as void*.
 */
#include "host_library.h"

#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

// Where the build tree puts the library, relative to this program's folder (set by CMake).
#ifndef QUILLET_LIBRARY_FROM_TOOL
#define QUILLET_LIBRARY_FROM_TOOL "."
#endif

namespace {

// The folder comes back without its trailing slash: /opt/bin/quillet gives /opt/bin. When the
// system gives no path, or one without a slash, the result is "." and the search goes on from the
// current folder.
std::string program_folder()
{
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n);
    size_t slash = p.find_last_of("\\/");
#else
    char path[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure, -1, becomes length 0.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    size_t slash = p.rfind('/');
#endif
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

bool file_exists(const std::string& path)
{
#if defined(_WIN32)
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return access(path.c_str(), F_OK) == 0;
#endif
}

// Finds one function of the loaded library by name; null when it is not there.
void* find_function(void* handle, const char* name)
{
#if defined(_WIN32)
    // through void*, as dlsym gives them: a direct cast of FARPROC trips -Wcast-function-type
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

// Loads one file and resolves its functions; on failure the system's reason.
int load_from(const std::string& path, host_library_t* library, std::string* error)
{
#if defined(_WIN32)
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) {
        *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return -1;
    }
    // through void*, as dlsym gives them: a direct cast of FARPROC trips -Wcast-function-type
    void* init = reinterpret_cast<void*>(GetProcAddress(handle, "Init"));
    void* exp_data = reinterpret_cast<void*>(GetProcAddress(handle, "ExpData"));
    auto find = [handle](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(handle, name));
    };
    library->handle = reinterpret_cast<void*>(handle);
#else
    // RTLD_NOW makes an unresolved function fail here, where a reason can be given, and not at a
    // later call. RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded
    // afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message once read, so it is called a single time and the pointer
        // kept.
        const char* why = dlerror();
        *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown reason");
        return -1;
    }
    void* init = dlsym(handle, "Init");
    void* exp_data = dlsym(handle, "ExpData");
    auto find = [handle](const char* name) { return dlsym(handle, name); };
    library->handle = handle;
#endif
    if (init == nullptr || exp_data == nullptr) {
        *error = path + " does not export Init and ExpData";
        return -1;
    }
    // A lookup by name carries no types, so nothing checks these two signatures against the
    // library's own.
    library->init = reinterpret_cast<void (*)(void)>(init);
    library->exp_data = reinterpret_cast<void (*)(void**, void**)>(exp_data);
    void* start = find_function(library->handle, "quillet_start");
    void* wait_frame = find_function(library->handle, "quillet_wait_frame");
    void* stop = find_function(library->handle, "quillet_stop");
    void* status = find_function(library->handle, "quillet_status");
    void* error_text = find_function(library->handle, "quillet_error_text");
    if (start == nullptr || wait_frame == nullptr || stop == nullptr || status == nullptr ||
        error_text == nullptr) {
        *error = path + " does not export the host interface (quillet_start and the rest)";
        return -1;
    }
    // decltype takes each type from the field, so a signature changed in host_library_t changes
    // its cast too.
    library->start = reinterpret_cast<decltype(library->start)>(start);
    library->wait_frame = reinterpret_cast<decltype(library->wait_frame)>(wait_frame);
    library->stop = reinterpret_cast<decltype(library->stop)>(stop);
    library->status = reinterpret_cast<decltype(library->status)>(status);
    library->error_text = reinterpret_cast<decltype(library->error_text)>(error_text);
    library->path = path;
    return 0;
}

} // namespace

const char* host_library_file_name(void)
{
#if defined(_WIN32)
    return "quillet.dll";
#else
    return "libquillet.so";
#endif
}

int host_library_load(const std::string& explicit_path, host_library_t* library, std::string* error)
{
    if (!explicit_path.empty()) {
        return load_from(explicit_path, library, error);
    }
    const char* from_env = std::getenv("QUILLET_LIBRARY");
    // A variable set to nothing counts as unset, and the search goes on to the folders.
    if (from_env != nullptr && from_env[0] != '\0') {
        if (load_from(from_env, library, error) != 0) {
            *error += " (from QUILLET_LIBRARY)";
            return -1;
        }
        return 0;
    }
    std::string folder = program_folder();
    std::string name = host_library_file_name();
    // The literals around QUILLET_LIBRARY_FROM_TOOL join at compile time; with its default "." the
    // second candidate is folder/./name, the same file as the first.
    std::vector<std::string> candidates = {folder + "/" + name,
                                           folder + "/" QUILLET_LIBRARY_FROM_TOOL "/" + name,
                                           folder + "/../lib/" + name};
    // The first candidate that exists decides; the message below lists the places only when none
    // does.
    for (const auto& path : candidates) {
        if (file_exists(path)) {
            return load_from(path, library, error);
        }
    }
    *error = "cannot find " + name + " (looked in";
    for (const auto& path : candidates) {
        *error += " " + path;
    }
    *error += "; give --library PATH or set QUILLET_LIBRARY)";
    return -1;
}

bool host_library_has_host_interface(const host_library_t& library, std::string* error)
{
    if (library.start == nullptr || library.wait_frame == nullptr || library.stop == nullptr ||
        library.status == nullptr || library.error_text == nullptr) {
        *error = library.path + " has no host interface (quillet_start, quillet_wait_frame, ...)";
        return false;
    }
    return true;
}
