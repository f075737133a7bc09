// A Windows host application in miniature: loads quillet.dll, calls ExpData before Init, calls
// Init, keeps calling ExpData from its own threads while capture runs, and once capture has
// ended checks that ExpData writes nothing any more.
//
//   quillet_dll_host DLL [CALLERS [NAME=VALUE...]]
//
// Each NAME=VALUE is set with SetEnvironmentVariableA just before Init, the way a .NET or
// LabVIEW host sets a setting in its own process.
//
// The host learns that capture has ended the only way a host of the DLL can: from what the
// DLL prints. Its standard output goes through a pipe that this program reads and passes on
// unchanged, watching for the line that closes a capture.
//
// Exit status 0 when capture ended and every check held; 3 on a failed check (named on
// standard error); 4 when capture did not end within QUILLET_TEST_DEADLINE_S (default 600).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

typedef void(init_fn)(void);
typedef void(exp_data_fn)(void**, void**);

const size_t picture_bytes = 147456;
const size_t temp_bytes = 98304;

exp_data_fn* exp_data = nullptr;

// Written by the main thread only; read by the callers before each call. A call begun once
// it is 2 must write nothing.
std::atomic<int> phase{0}; // 0 before Init, 1 capturing, 2 capture has ended
std::atomic<bool> stop_callers{false};
std::atomic<long> frames_seen{0};
std::atomic<int> failures{0};
// Set by the output reader when the closing line has gone by; read by the main thread.
std::atomic<bool> capture_ended{false};

void fail(const char* what, long detail)
{
    if (failures.fetch_add(1) < 5) {
        std::fprintf(stderr, "quillet_dll_host: %s (%ld)\n", what, detail);
    }
}

// One call with guard bytes past both buffers; returns whether a frame was written.
bool call_once(std::vector<uint8_t>& picture, std::vector<uint16_t>& temp, bool expect_nothing)
{
    std::memset(picture.data(), 0xA5, picture.size());
    for (auto& v : temp) {
        v = 0xFFFF;
    }
    void* picture_ptr = picture.data();
    void* temp_ptr = temp.data();
    exp_data(&picture_ptr, &temp_ptr);
    if (picture_ptr != picture.data() || temp_ptr != temp.data()) {
        fail("ExpData changed the caller's pointers", 0);
    }
    for (size_t i = picture_bytes; i < picture.size(); i++) {
        if (picture[i] != 0xA5) {
            fail("picture written past its 147456 bytes", static_cast<long>(i));
            break;
        }
    }
    for (size_t i = temp_bytes / 2; i < temp.size(); i++) {
        if (temp[i] != 0xFFFF) {
            fail("temperature written past its 98304 bytes", static_cast<long>(i));
            break;
        }
    }
    bool written = temp[0] != 0xFFFF;
    if (written && expect_nothing) {
        fail("a frame was written outside the capture", phase.load());
    }
    if (written) {
        // the pattern scene's temperature half is uniform: a mixed one is a torn frame
        for (size_t i = 1; i < temp_bytes / 2; i++) {
            if (temp[i] != temp[0]) {
                fail("torn temperature frame", static_cast<long>(i));
                break;
            }
        }
    }
    return written;
}

void caller_loop()
{
    std::vector<uint8_t> picture(picture_bytes + 64);
    std::vector<uint16_t> temp(temp_bytes / 2 + 32);
    while (!stop_callers.load()) {
        // the callers start after Init: only a call begun once the end was seen must write nothing
        bool expect_nothing = phase.load() == 2;
        if (call_once(picture, temp, expect_nothing)) {
            frames_seen++;
        }
        Sleep(0);
    }
}

// Passes the DLL's output on to the real standard output, watching for the line that ends a
// capture ("EXIT", or one of the two lines of a failed start).
void pass_output(HANDLE from, HANDLE to)
{
    std::string line;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(from, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        DWORD written = 0;
        WriteFile(to, chunk, got, &written, nullptr);
        for (DWORD i = 0; i < got; i++) {
            if (chunk[i] != '\n') {
                line += chunk[i];
                continue;
            }
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line == "EXIT" || line == " EXIT" || line == "ir camera open failed!" ||
                line == "ir camera stream on failed!") {
                capture_ended.store(true);
            }
            line.clear();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillet_dll_host DLL [CALLERS [NAME=VALUE...]]\n");
        return 2;
    }
    int callers = argc > 2 ? std::atoi(argv[2]) : 2;
    const char* deadline_env = std::getenv("QUILLET_TEST_DEADLINE_S");
    DWORD deadline_ms =
        static_cast<DWORD>(deadline_env != nullptr ? std::atoi(deadline_env) : 600) * 1000;

    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::fprintf(stderr, "quillet_dll_host: LoadLibrary %s: error %lu\n", argv[1],
                     GetLastError());
        return 2;
    }
    init_fn* init =
        reinterpret_cast<init_fn*>(reinterpret_cast<void*>(GetProcAddress(dll, "Init")));
    exp_data =
        reinterpret_cast<exp_data_fn*>(reinterpret_cast<void*>(GetProcAddress(dll, "ExpData")));
    if (init == nullptr || exp_data == nullptr) {
        std::fprintf(stderr, "quillet_dll_host: Init or ExpData not exported\n");
        return 2;
    }

    // Standard output into a pipe read here: the C runtime's descriptor 1 (which the DLL's
    // printf writes through, the runtime being shared) and the Win32 handle alike.
    // a copy of its own: _dup2 below closes the handle that descriptor 1 had
    HANDLE real_out = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                    &real_out, 0, FALSE, DUPLICATE_SAME_ACCESS);
    HANDLE pipe_read = nullptr, pipe_write = nullptr;
    if (!CreatePipe(&pipe_read, &pipe_write, nullptr, 0)) {
        std::fprintf(stderr, "quillet_dll_host: CreatePipe failed\n");
        return 2;
    }
    std::fflush(stdout);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(pipe_write), _O_WRONLY | _O_TEXT);
    if (fd < 0 || _dup2(fd, 1) != 0) {
        std::fprintf(stderr, "quillet_dll_host: cannot redirect standard output\n");
        return 2;
    }
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    std::thread reader(pass_output, pipe_read, real_out);

    std::vector<uint8_t> picture(picture_bytes + 64);
    std::vector<uint16_t> temp(temp_bytes / 2 + 32);
    call_once(picture, temp, true);
    std::vector<std::thread> threads;
    for (int i = 3; i < argc; i++) {
        std::string setting = argv[i];
        size_t eq = setting.find('=');
        if (eq == std::string::npos ||
            !SetEnvironmentVariableA(setting.substr(0, eq).c_str(), setting.c_str() + eq + 1)) {
            std::fprintf(stderr, "quillet_dll_host: cannot set %s\n", argv[i]);
            return 2;
        }
    }
    phase.store(1);
    init();
    for (int i = 0; i < callers; i++) {
        threads.emplace_back(caller_loop);
    }
    ULONGLONG until = GetTickCount64() + deadline_ms;
    while (!capture_ended.load() && GetTickCount64() < until) {
        Sleep(5);
    }
    bool ended = capture_ended.load();
    if (ended) {
        // a capture that did not end in time promises nothing about later calls
        phase.store(2);
        for (int i = 0; i < 50; i++) {
            call_once(picture, temp, true);
        }
    }
    stop_callers.store(true);
    for (auto& t : threads) {
        t.join();
    }
    if (ended) {
        call_once(picture, temp, true);
    }
    std::fprintf(stderr, "quillet_dll_host: %ld frames exported\n", frames_seen.load());

    // closing both descriptors of the pipe lets the reader pass on the rest and see its end
    std::fflush(stdout);
    _close(1);
    _close(fd);
    reader.join();
    int status = !ended ? 4 : failures.load() != 0 ? 3 : 0;
    // the capture thread may still wait for its last character: end without unloading the DLL
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    return status;
}
