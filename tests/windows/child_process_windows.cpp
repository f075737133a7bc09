// run_child and its helpers over CreateProcessW, for the Windows build of the tests: the same
// interface as tests/support/child_process.h, whose POSIX implementation is not built here.
#include "support/child_process.h"
#include "windows_support.h"

#include <atomic>
#include <cwctype>
#include <thread>

#include <windows.h>

// Starts child programs for the tests and collects their output, and supplies the folders and line
// splitting the tests work with. run_child opens the pipes, turns the arguments into one quoted
// command line and the options into an environment block, and starts the child. One thread per
// output stream then fills the result while the calling thread feeds standard input and waits.
// Strings are UTF-8 on the tests' side and are converted to UTF-16 for the Windows calls. Only the
// counter behind temporary folder names lasts between calls.
std::wstring widen(const std::string& text)
{
    if (text.empty()) {
        return std::wstring();
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

namespace {

std::string narrow(const std::wstring& text)
{
    if (text.empty()) {
        return std::string();
    }
    // Asks for the size first. The length is passed explicitly, so n counts no terminator and the
    // second call fills the string exactly.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

// One argument quoted so that the child's CommandLineToArgvW (and the C runtime) read it back
// unchanged: backslashes are literal except before a quote.
void append_argument(std::wstring& line, const std::wstring& arg)
{
    if (!line.empty()) {
        line += L' ';
    }
    // An empty argument must take the quoted path and become "", or it would vanish from the
    // command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            slashes++;
            continue;
        }
        if (c == L'"') {
            // Doubles the pending backslashes and adds one to escape the quote: a\"b goes out as
            // a\\\"b inside the quotes, which reads back as one backslash and a literal quote.
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

// The test's environment with the options' changes, as a CreateProcessW block. Windows
// compares variable names without case.
std::wstring environment_block(const child_options_t& options)
{
    std::map<std::wstring, std::wstring> vars; // upper-cased name -> "Name=value"
    auto key = [](std::wstring name) {
        for (auto& c : name) {
            c = static_cast<wchar_t>(std::towupper(c));
        }
        return name;
    };
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* e = strings; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
        std::wstring entry(e);
        size_t eq = entry.find(L'=', 1); // names of the hidden per-drive variables begin with '='
        if (eq != std::wstring::npos) {
            // Stored under the upper-cased name, so a later Path replaces an earlier PATH instead
            // of standing beside it, while the entry keeps its own spelling.
            vars[key(entry.substr(0, eq))] = entry;
        }
    }
    FreeEnvironmentStringsW(strings);
    // Removals come before additions: a name both unset and set ends up set.
    for (const auto& name : options.unset_env) {
        vars.erase(key(widen(name)));
    }
    for (const auto& kv : options.env) {
        vars[key(widen(kv.first))] = widen(kv.first) + L"=" + widen(kv.second);
    }
    std::wstring block;
    for (const auto& kv : vars) {
        block += kv.second;
        block += L'\0';
    }
    // An empty string ends the block, after the null that ends each entry.
    block += L'\0';
    return block;
}

// A pipe whose child end is inheritable and whose parent end is not.
bool make_pipe(HANDLE* parent_end, HANDLE* child_end, bool child_reads)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        return false;
    }
    *parent_end = child_reads ? write_end : read_end;
    *child_end = child_reads ? read_end : write_end;
    // CreatePipe makes both ends inheritable, so this has to follow it. A child that inherited the
    // writing end of its own standard input would never see that input end.
    SetHandleInformation(*parent_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// Runs on a reader thread until the read fails, as it does once the last writing handle is closed
// and the pipe is empty.
void drain(HANDLE from, std::string* into)
{
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(from, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        into->append(chunk, got);
    }
}

// Resets the handle to null, so a second call, or one for a pipe that was not opened, does
// nothing.
void close_handle(HANDLE* h)
{
    if (*h != nullptr && *h != INVALID_HANDLE_VALUE) {
        CloseHandle(*h);
    }
    *h = nullptr;
}

} // namespace

// /tmp/a becomes Z:\tmp\a; a relative a/b only has its slashes turned.
std::wstring native_path(const std::string& path)
{
    // wine shows the Unix root as drive Z:
    std::wstring out = widen(path);
    if (!out.empty() && out[0] == L'/') {
        out = L"Z:" + out;
    }
    for (auto& c : out) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return out;
}

// A failure to start is reported through result.err, which otherwise holds the child's standard
// error. A timeout sets timed_out and an exit code of -1.
child_result_t run_child(const std::vector<std::string>& argv, const child_options_t& options)
{
    child_result_t result;
    if (argv.empty()) {
        result.err = "run_child: no program";
        return result;
    }
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    HANDLE in_write = nullptr, in_read = nullptr;
    if (!make_pipe(&out_read, &out_write, false) || !make_pipe(&err_read, &err_write, false) ||
        (!options.no_stdin && !make_pipe(&in_write, &in_read, true))) {
        result.err = "run_child: CreatePipe failed";
        return result;
    }
    std::wstring program = native_path(argv[0]);
    std::wstring line;
    append_argument(line, program);
    for (size_t i = 1; i < argv.size(); i++) {
        append_argument(line, widen(argv[i]));
    }
    std::wstring env = environment_block(options);
    std::wstring cwd = options.cwd.empty() ? std::wstring() : native_path(options.cwd);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read; // null with no_stdin: the child has no standard input at all
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Handle
    // inheritance must be on for the pipe ends to reach the child, and the Unicode flag matches
    // the UTF-16 environment block.
    BOOL started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, &env[0],
                                  cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
    // the child holds its own copies now; ours would keep its pipes from ever ending
    close_handle(&out_write);
    close_handle(&err_write);
    close_handle(&in_read);
    if (!started) {
        result.err = "run_child: CreateProcessW failed, error " + std::to_string(GetLastError());
        close_handle(&out_read);
        close_handle(&err_read);
        close_handle(&in_write);
        return result;
    }
    // Both readers start before standard input is written: a child blocked on a full output pipe
    // would stop reading its input, and both sides would wait. They write straight into result, so
    // they must be joined before it is returned.
    std::thread out_reader(drain, out_read, &result.out);
    std::thread err_reader(drain, err_read, &result.err);
    if (in_write != nullptr) {
        DWORD written = 0;
        if (!options.stdin_text.empty()) {
            WriteFile(in_write, options.stdin_text.data(),
                      static_cast<DWORD>(options.stdin_text.size()), &written, nullptr);
        }
        // Closing our end is what tells the child its input is over; with empty stdin_text it sees
        // the end at once.
        close_handle(&in_write);
    }
    DWORD timeout = options.timeout_ms < 0 ? INFINITE : static_cast<DWORD>(options.timeout_ms);
    if (WaitForSingleObject(process.hProcess, timeout) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess only requests the end; the second wait lets it happen before the exit
        // code is read.
        WaitForSingleObject(process.hProcess, INFINITE);
        result.timed_out = true;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exit_code = result.timed_out ? -1 : static_cast<int>(code);
    // a grandchild could still hold the pipes; the child's end is all that is waited for
    out_reader.join();
    err_reader.join();
    close_handle(&out_read);
    close_handle(&err_read);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

// "a\r\n\r\nb" gives "a", "" and "b". A final line end adds no empty line, and a last line without
// one is kept.
std::vector<std::string> split_lines(const std::string& text)
{
    // the C runtime writes a line end as CR LF to a stream in text mode
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

std::string test_binary_dir()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, n);
    size_t slash = full.find_last_of(L"\\/");
    return narrow(slash == std::wstring::npos ? L"." : full.substr(0, slash));
}

std::string make_temp_dir(const std::string& prefix)
{
    static std::atomic<unsigned> serial{0};
    wchar_t base[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, base);
    std::wstring root(base, n);
    for (int attempt = 0; attempt < 1000; attempt++) {
        // Process id and serial keep names apart between processes and between threads.
        // CreateDirectoryW fails on an existing folder, so success means a new one; a failure
        // moves on to the next serial, and after 1000 the result is an empty string.
        std::wstring dir = root + widen(prefix) + L"-" + std::to_wstring(GetCurrentProcessId()) +
                           L"-" + std::to_wstring(serial.fetch_add(1));
        if (CreateDirectoryW(dir.c_str(), nullptr)) {
            return narrow(dir);
        }
    }
    return std::string();
}
