// Reading the QUILLET_* settings. On Windows they come from the Win32 environment, where a host
// that calls SetEnvironmentVariable in its own process puts them (the C library's getenv only
// sees the copy it took at start-up); elsewhere from getenv.
#ifndef QUILLET_SDK_ENV_H
#define QUILLET_SDK_ENV_H

#include <string>

// Fills *value with the setting's text (UTF-8) and returns true; returns false, *value empty,
// when the setting is unset. Safe from any thread.
bool sdk_env_read(const char* name, std::string* value);

#endif
