/*
 * Runs a program for a test with a chosen environment, input and directory, and collects its
 * output and how it ended; a few helpers split text and find or make directories. run_child
 * prepares the environment and arguments, forks, then serves all three pipes from one poll loop
 * until both outputs close, and finally waits for the child. One deadline covers the loop and the
 * wait. In a build with QUILLET_TEST_EMULATOR the arguments first pass through emulated(), which
 * puts the emulator in front of a foreign program or swaps foreign programs among the arguments
 * for scripts.
 */
#include "child_process.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Removal comes before setting, so a name in both unset_env and env ends up set. The map leaves
// one entry for each name.
std::vector<std::string> child_environment(const child_options_t& options)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) {
            // Splits at the first '=' only: A=b=c is the name A with the value b=c.
            vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
    }
    for (const auto& name : options.unset_env) {
        vars.erase(name);
    }
    for (const auto& kv : options.env) {
        vars[kv.first] = kv.second;
    }
    std::vector<std::string> out;
    for (const auto& kv : vars) {
        out.push_back(kv.first + "=" + kv.second);
    }
    return out;
}

#ifdef QUILLET_TEST_EMULATOR
// A cross build's tests run under an emulator (there is no binfmt to start a foreign program by):
// a program of the target's machine is started through it too, every other program as it is.
bool for_the_emulator(const std::string& path)
{
    unsigned char header[20] = {0};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    // The header starts zeroed, so these bytes are defined even after a short read, which the size
    // check below then refuses. The bytes 28 00 give 0x28 = 40.
    unsigned machine = header[18] | header[19] << 8u; // little-endian e_machine
    // The literal is in two parts because E is a hex digit and would otherwise be read as part of
    // the \x escape.
    return got == sizeof header && std::memcmp(header, "\x7f" "ELF", 4) == 0 &&
           machine == QUILLET_TEST_EMULATOR_MACHINE;
}

// The words are separated by '|', so one word may contain spaces.
std::vector<std::string> emulator_words()
{
    std::vector<std::string> out;
    std::string words = QUILLET_TEST_EMULATOR;
    for (size_t at = 0; at < words.size();) {
        size_t end = words.find('|', at);
        end = end == std::string::npos ? words.size() : end;
        out.push_back(words.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A program handed to a shell script (as "$0" of sh -c, or as an argument) is started by the
// script: it gets a script of the same name that runs it through the emulator, written once
// (to a temporary name, then renamed, so that tests side by side never see half of one).
std::string emulating_script(const std::string& program)
{
    std::string base = "/tmp/quillet-emulated-" + std::to_string(getuid());
    // The directory is named by a hash of the full path, so two programs with the same file name
    // get different scripts.
    std::string dir = base + "/" + std::to_string(std::hash<std::string>()(program));
    size_t slash = program.rfind('/');
    std::string script = dir + "/" + (slash == std::string::npos ? program : program.substr(slash + 1));
    if (access(script.c_str(), X_OK) == 0) {
        return script;
    }
    // With exec the emulator takes the shell's place, so its exit status and signals reach whoever
    // started the script.
    std::string text = "#!/bin/sh\nexec";
    for (const std::string& w : emulator_words()) {
        text += " '" + w + "'";
    }
    text += " '" + program + "' \"$@\"\n";
    mkdir(base.c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    std::string temp = script + "." + std::to_string(getpid());
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr) {
        return program;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    // Made executable before the rename: the check at the top takes an executable script for a
    // finished one.
    chmod(temp.c_str(), 0755);
    return std::rename(temp.c_str(), script.c_str()) == 0 ? script : program;
}

}  // namespace

std::vector<std::string> emulated(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        return argv;
    }
    std::vector<std::string> out;
    // When the program itself is emulated, its arguments stay as they are; only a native program,
    // such as a shell, gets scripts in place of foreign absolute paths.
    if (for_the_emulator(argv[0])) {
        out = emulator_words();
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    out = argv;
    for (size_t i = 1; i < out.size(); i++) {
        if (out[i].size() > 1 && out[i][0] == '/' && for_the_emulator(out[i])) {
            out[i] = emulating_script(out[i]);
        }
    }
    return out;
}

namespace {
#else
}  // namespace

std::vector<std::string> emulated(const std::vector<std::string>& argv)
{
    return argv;
}

namespace {
#endif

}  // namespace

child_result_t run_child(const std::vector<std::string>& argv, const child_options_t& options)
{
    child_result_t result;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) {
        result.err = "pipe failed";
        return result;
    }
    // env and argv_copy own the text that envp and args point into, so they must stay unchanged
    // until execve. Both pointer lists end with a null, as execve requires.
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp, args;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = emulated(argv);
    for (auto& a : argv_copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    // The child leads a process group of its own, so that a child killed at the deadline takes
    // whatever it started with it (a script's Xvfb, say) instead of leaving it running.
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (options.no_stdin) {
            close(STDIN_FILENO);
        } else {
            dup2(in_pipe[0], STDIN_FILENO);
        }
        // The child must drop the write end of its own input above all, or it would never see that
        // input end.
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) {
            close(fd);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            _exit(126);
        }
        execve(args[0], args.data(), envp.data());
        // The caller sees a failed start as exit code 127 and a failed chdir as 126. _exit leaves
        // the parent's buffered output and exit handlers alone.
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);  // as the child does: whichever runs first
    }
    // With a write end still open here, reading the outputs would never reach their end.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(in_pipe[1]);
        result.err = "fork failed";
        return result;
    }

    // A child may exit without reading its input; the write then fails with an error instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t in_done = 0;
    int in_fd = in_pipe[1];
    if (options.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write could wait on a child that is itself blocked on a full output pipe.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    int open_fds = 2;
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            // The negative number addresses the child's whole process group.
            kill(-pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        pollfd p[3];
        int n = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                p[n++] = {fds[i], POLLIN, 0};
            }
        }
        int in_index = -1;
        if (in_fd >= 0) {
            in_index = n;
            p[n++] = {in_fd, POLLOUT, 0};
        }
        int ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(left < INT_MAX ? left : INT_MAX));
        // After an interrupted poll every revents is still 0, so the pass below does nothing and
        // the loop starts again with the time left.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int k = 0; k < n; ++k) {
            if (p[k].revents == 0) {
                continue;
            }
            if (k == in_index) {
                ssize_t w = write(in_fd, options.stdin_text.data() + in_done,
                                  options.stdin_text.size() - in_done);
                if (w > 0) {
                    in_done += static_cast<size_t>(w);
                }
                if (w < 0 && errno != EAGAIN) {
                    // The child no longer reads, so the rest of the input counts as done and the
                    // pipe is closed below.
                    in_done = options.stdin_text.size();
                }
                if (in_done >= options.stdin_text.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (p[k].fd != fds[i]) {
                    continue;
                }
                char buf[65536];
                // Also reached on a hang-up: what is left in the pipe is read first, and only a
                // read of 0 closes it.
                ssize_t got = read(fds[i], buf, sizeof buf);
                if (got > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close(fds[i]);
                    fds[i] = -1;
                    --open_fds;
                }
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    int status = 0;
    if (result.timed_out) {
        // The killed child is still reaped; its status is not recorded, only timed_out.
        waitpid(pid, &status, 0);
        return result;
    }
    // The pipes closed; the child may still be finishing. Give it until the deadline.
    while (true) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timed_out = true;
            return result;
        }
        usleep(2000);
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

// A newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b", and an empty
// text gives no lines.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string test_binary_dir()
{
    char path[4096];
    // readlink adds no terminating null; the byte held back leaves room for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    std::string p(path);
    return p.substr(0, p.rfind('/'));
}

// mkdtemp replaces the X's in place, hence the writable copy with its own null. The result is
// empty on failure, and the directory is the caller's to remove.
std::string make_temp_dir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        return std::string();
    }
    return std::string(buf.data());
}
