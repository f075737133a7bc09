// Runs a program as a child process and collects what it wrote: capture owns process-wide
// state and runs once a process, so the tests that run it read a child's transcript.
#ifndef QUILLET_TESTS_CHILD_PROCESS_H
#define QUILLET_TESTS_CHILD_PROCESS_H

#include <map>
#include <string>
#include <vector>

struct child_result_t {
    int exit_code = -1;      // the exit status, or -1 when killed or never started
    int term_signal = 0;     // the signal that ended it, 0 if none
    bool timed_out = false;  // it was killed at the deadline
    std::string out;         // standard output
    std::string err;         // standard error
};

struct child_options_t {
    std::map<std::string, std::string> env;  // added to (or replacing) the test's own environment
    std::vector<std::string> unset_env;      // removed from it
    std::string stdin_text;                  // written to the child's standard input, then closed
    bool no_stdin = false;                   // the child gets standard input closed altogether
    std::string cwd;                         // working directory; empty keeps the test's
    int timeout_ms = 300000;                 // killed after this long (a whole capture
                                             // under the thread sanitizer on two loaded
                                             // cores takes over a minute)
};

// argv as a test starts it: in a cross build whose tests run under an emulator, a program of
// the target's machine through the emulator (and one handed to a script, through a script that
// starts it so); elsewhere argv as it is. run_child applies it.
std::vector<std::string> emulated(const std::vector<std::string>& argv);

// Runs argv[0] (a path) with its arguments.
child_result_t run_child(const std::vector<std::string>& argv, const child_options_t& options);

// The text split into lines, without their line ends.
std::vector<std::string> split_lines(const std::string& text);

// The directory of the running test program (for finding programs built beside it).
std::string test_binary_dir();

// A fresh empty directory under the system's temporary folder.
std::string make_temp_dir(const std::string& prefix);

#endif
