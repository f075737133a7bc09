// Names for what the view writes. Each carries the local date and time to the millisecond, and
// every file is created exclusively: a name that exists already gets -2, -3, ... so that nothing
// a user has is ever replaced.
#ifndef QUILLET_TOOLS_VIEW_FILES_H
#define QUILLET_TOOLS_VIEW_FILES_H

#include <ctime>
#include <string>
#include <vector>

// folder/prefix-YYYYMMDD-HHMMSS-mmm, of the local time now.
// The local time now into *local; returns its milliseconds (0 - 999).
long view_local_now(std::tm* local);

std::string view_time_stem(const std::string& folder, const char* prefix);

// Creates stem + every suffix, empty and exclusively; when any of them exists, the files just
// made are removed again and stem-2, stem-3, ... are tried. 0 with the stem used in *chosen, or
// -1 with the reason in *error (a folder that cannot be written, say).
int view_create_exclusive(const std::string& stem, const std::vector<std::string>& suffixes,
                          std::string* chosen, std::string* error);

#endif
