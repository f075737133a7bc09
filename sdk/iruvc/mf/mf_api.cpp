#include "mf/mf_api.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// Filled once by the first mf_real_api call, under real_lock; never unloaded, as a callback of
// Media Foundation may still be on its way out when the library is released.
std::mutex& real_lock = *new std::mutex;
mf_api_t real_api{};
bool real_tried = false;
bool real_ok = false;
char real_why[160] = "";

// Written by a test before it calls the library, read by uvc_camera_init; atomic.
std::atomic<const mf_api_t*> installed{nullptr};

// From Windows' own folder only: a DLL of the same name in the host's folder is not taken.
HMODULE load_system_dll(const wchar_t* name)
{
    HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        // Windows without the search flags (before the 2011 loader update).
        module = LoadLibraryW(name);
    }
    return module;
}

template <typename fn_t> bool find(HMODULE module, const char* name, fn_t* out)
{
    FARPROC proc = GetProcAddress(module, name);
    *out = reinterpret_cast<fn_t>(reinterpret_cast<void*>(proc));
    return proc != nullptr;
}

bool load_real(void)
{
    HMODULE mfplat = load_system_dll(L"mfplat.dll");
    HMODULE mf = mfplat != nullptr ? load_system_dll(L"mf.dll") : nullptr;
    HMODULE mfreadwrite = mf != nullptr ? load_system_dll(L"mfreadwrite.dll") : nullptr;
    if (mfreadwrite == nullptr) {
        std::snprintf(real_why, sizeof real_why, "%s cannot be loaded (error %lu)",
                      mfplat == nullptr ? "mfplat.dll"
                      : mf == nullptr   ? "mf.dll"
                                        : "mfreadwrite.dll",
                      static_cast<unsigned long>(GetLastError()));
        return false;
    }
    const char* missing = nullptr;
    if (!find(mfplat, "MFStartup", &real_api.startup)) {
        missing = "mfplat.dll!MFStartup";
    } else if (!find(mfplat, "MFShutdown", &real_api.shutdown)) {
        missing = "mfplat.dll!MFShutdown";
    } else if (!find(mfplat, "MFCreateAttributes", &real_api.create_attributes)) {
        missing = "mfplat.dll!MFCreateAttributes";
    } else if (!find(mf, "MFEnumDeviceSources", &real_api.enum_device_sources)) {
        missing = "mf.dll!MFEnumDeviceSources";
    } else if (!find(mfreadwrite, "MFCreateSourceReaderFromMediaSource",
                     &real_api.create_source_reader)) {
        missing = "mfreadwrite.dll!MFCreateSourceReaderFromMediaSource";
    }
    if (missing != nullptr) {
        std::snprintf(real_why, sizeof real_why, "%s is missing", missing);
        return false;
    }
    return true;
}

} // namespace

const mf_api_t* mf_real_api(char* why, size_t why_size)
{
    std::lock_guard<std::mutex> hold(real_lock);
    if (!real_tried) {
        real_tried = true;
        real_ok = load_real();
    }
    if (!real_ok && why != nullptr && why_size > 0) {
        std::snprintf(why, why_size, "%s", real_why);
    }
    return real_ok ? &real_api : nullptr;
}

void mf_set_api(const mf_api_t* api)
{
    installed.store(api);
}

const mf_api_t* mf_installed_api(void)
{
    return installed.load();
}
