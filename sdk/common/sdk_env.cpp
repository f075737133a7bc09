/*
 * Looks up an environment variable as UTF-8 text, returning false with an empty value when it is
 * unset and true when it is set, even to nothing. On Windows the name goes to UTF-16 and the
 * result comes back through the two converters; elsewhere getenv's bytes are copied unchanged.
 */
#include "sdk_env.h"

#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#if defined(_WIN32)

namespace {

std::wstring wide_of(const char* text)
{
    // Length -1 makes the count include the terminator: "AB" gives 3.
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0) {
        return std::wstring();
    }
    std::vector<wchar_t> wide(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    return std::wstring(wide.data());
}

std::string utf8_of(const wchar_t* text, size_t length)
{
    // WideCharToMultiByte fails on a zero length, so empty text is answered here.
    if (length == 0) {
        return std::string();
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

} // namespace

bool sdk_env_read(const char* name, std::string* value)
{
    value->clear();
    const std::wstring wide_name = wide_of(name);
    std::vector<wchar_t> buf(256);
    // The value may grow between the two calls (another thread sets it): try a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // A successful empty read may leave the last error untouched; a stale
        // ERROR_ENVVAR_NOT_FOUND would then look like "unset".
        SetLastError(ERROR_SUCCESS);
        DWORD n =
            GetEnvironmentVariableW(wide_name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            // 0 is both "unset" and "set to the empty text"; only the error tells them apart.
            return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        }
        // On success n excludes the terminator, otherwise it is the size needed including it: 255
        // units fit in 256, while 256 units return 257.
        if (n < buf.size()) {
            *value = utf8_of(buf.data(), n);
            return true;
        }
        buf.resize(n + 1);
    }
    // A value that outgrew the buffer on all four attempts is reported like an unset one.
    return false;
}

#else

bool sdk_env_read(const char* name, std::string* value)
{
    const char* text = std::getenv(name);
    if (text == nullptr) {
        value->clear();
        return false;
    }
    *value = text;
    return true;
}

#endif
