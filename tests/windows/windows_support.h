// What the Windows tests share besides run_child (tests/support/child_process.h, implemented
// for Windows in child_process_windows.cpp).
#ifndef QUILLET_TESTS_WINDOWS_SUPPORT_H
#define QUILLET_TESTS_WINDOWS_SUPPORT_H

#include <string>

// The path as Windows names it: a Unix path of the cross build becomes one on wine's drive Z:.
std::wstring native_path(const std::string& path);

// UTF-8 text as UTF-16, for the wide Windows calls.
std::wstring widen(const std::string& text);

#endif
