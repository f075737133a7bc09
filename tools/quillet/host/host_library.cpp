#include "host/host_library.h"

#include <cstdlib>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <vector>
#endif

// The file name asked for (set by CMake): libquillet.so.0, the SONAME, or quillet.dll.
#ifndef QUILLET_LIBRARY_NAME
#error "QUILLET_LIBRARY_NAME is set by the build"
#endif

namespace {

#if defined(_WIN32)
std::string program_folder()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n);
    size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

bool file_exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
#endif

#if !defined(_WIN32)
// The folders the loader searches for a library this program links, in its order: RPATH,
// LD_LIBRARY_PATH, RUNPATH (the build tree's library folder, or the installed one relative to
// the program), the system's. Asked of the program itself: a dlopen of a bare name searches the
// RUNPATH of its caller, and under a sanitizer that caller is the sanitizer's runtime.
std::vector<std::string> program_search_path()
{
    std::vector<std::string> folders;
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self == nullptr) {
        return folders;
    }
    Dl_serinfo size{};
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        // Dl_serinfo-aligned room for the record and the strings after it
        std::vector<Dl_serinfo> room(size.dls_size / sizeof(Dl_serinfo) + 1);
        Dl_serinfo* info = room.data();
        info->dls_size = size.dls_size;
        info->dls_cnt = size.dls_cnt;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned int i = 0; i < info->dls_cnt; ++i) {
                folders.emplace_back(info->dls_serpath[i].dls_name);
            }
        }
    }
    dlclose(self);
    return folders;
}
#endif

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
    library->handle = reinterpret_cast<void*>(handle);
#else
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown reason");
        return -1;
    }
    void* init = dlsym(handle, "Init");
    void* exp_data = dlsym(handle, "ExpData");
    library->handle = handle;
#endif
    if (init == nullptr || exp_data == nullptr) {
        *error = path + " does not export Init and ExpData";
        return -1;
    }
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
    library->start = reinterpret_cast<decltype(library->start)>(start);
    library->wait_frame = reinterpret_cast<decltype(library->wait_frame)>(wait_frame);
    library->stop = reinterpret_cast<decltype(library->stop)>(stop);
    library->status = reinterpret_cast<decltype(library->status)>(status);
    library->error_text = reinterpret_cast<decltype(library->error_text)>(error_text);
    // the later functions: null when this library predates them
    auto resolve = [&](auto** slot, const char* name) {
        *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(
            find_function(library->handle, name));
    };
    resolve(&library->list_devices, "quillet_list_devices");
    resolve(&library->open, "quillet_open");
    resolve(&library->camera_wait_frame, "quillet_camera_wait_frame");
    resolve(&library->camera_status, "quillet_camera_status");
    resolve(&library->camera_stop, "quillet_camera_stop");
    resolve(&library->close, "quillet_close");
    resolve(&library->measurement_defaults, "quillet_measurement_defaults");
    resolve(&library->set_measurement, "quillet_set_measurement");
    resolve(&library->camera_set_measurement, "quillet_camera_set_measurement");
    resolve(&library->region_defaults, "quillet_region_defaults_sized");
    resolve(&library->set_regions, "quillet_set_regions");
    resolve(&library->camera_set_regions, "quillet_camera_set_regions");
    resolve(&library->camera_set_settings, "quillet_camera_set_settings");
    library->path = path;
#if !defined(_WIN32)
    // a bare name was found by the loader's search: record the file it chose
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        library->path = map->l_name;
    }
#endif
    return 0;
}

} // namespace

const char* const* host_library_function_names(int* count)
{
    static const char* const names[] = {
        "ExpData",
        "Init",
        "quillet_start",
        "quillet_wait_frame",
        "quillet_stop",
        "quillet_status",
        "quillet_error_text",
        "quillet_list_devices",
        "quillet_open",
        "quillet_camera_wait_frame",
        "quillet_camera_status",
        "quillet_camera_stop",
        "quillet_close",
        "quillet_measurement_defaults",
        "quillet_set_measurement",
        "quillet_camera_set_measurement",
        "quillet_set_regions",
        "quillet_camera_set_regions",
        "quillet_region_defaults_sized",
    };
    *count = static_cast<int>(sizeof names / sizeof names[0]);
    return names;
}

std::string host_library_missing(const host_library_t& library, const char* function)
{
    return library.path + " has no " + function +
           " (a libquillet older than this program); give --library PATH of a newer one";
}

const char* host_library_file_name(void)
{
    return QUILLET_LIBRARY_NAME;
}

int host_library_load(const std::string& explicit_path, host_library_t* library, std::string* error)
{
    if (!explicit_path.empty()) {
        return load_from(explicit_path, library, error);
    }
    const char* from_env = std::getenv("QUILLET_LIBRARY");
    if (from_env != nullptr && from_env[0] != '\0') {
        if (load_from(from_env, library, error) != 0) {
            *error += " (from QUILLET_LIBRARY)";
            return -1;
        }
        return 0;
    }
    std::string name = host_library_file_name();
#if defined(_WIN32)
    // quillet.dll is installed beside quillet.exe, in the build tree as in the archive
    std::string path = program_folder() + "\\" + name;
    if (!file_exists(path)) {
        *error = "cannot find " + path + "; give --library PATH or set QUILLET_LIBRARY";
        return -1;
    }
#else
    // The first of the program's search folders that holds the SONAME; else the bare name, for
    // the loader's cache of the system's libraries.
    std::string path = name;
    for (const auto& folder : program_search_path()) {
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), F_OK) == 0) {
            path = candidate;
            break;
        }
    }
#endif
    if (load_from(path, library, error) != 0) {
        *error += "; give --library PATH or set QUILLET_LIBRARY";
        return -1;
    }
    return 0;
}
