// How the command line makes its files: never over a file that is there. A file is written
// whole beside its name and then given the name only when no file has it (a reader never finds
// half a picture, and a file of another run is never replaced); a name that is taken gets -2,
// -3, ... where the command picks names itself.
#ifndef QUILLET_TOOLS_OUT_FILES_H
#define QUILLET_TOOLS_OUT_FILES_H

#include <cstdint>
#include <string>
#include <vector>

// The result of a creation refused because the name is taken.
constexpr int out_file_exists = -2;

// Writes bytes into a new file path: 0; out_file_exists (with *error naming it) when path is
// there already, which stays untouched; -1 with a reason in *error when the write failed.
int write_new_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// Creates path empty, only when no file has that name: 0, out_file_exists, or -1 with *error.
// A writer that replaces a file (the recording writer) then replaces only the command's own.
int claim_new_file(const std::string& path, std::string* error);

// Claims the first free name of folder/stem + ext, folder/stem-2 + ext, ... (as claim_new_file)
// into *path: 0, or -1 with *error.
int claim_free_name(const std::string& folder, const std::string& stem, const std::string& ext,
                    std::string* path, std::string* error);

// The highest snapshot number of the files frame-NNNN.png, frame-NNNN-raw.png and
// frame-NNNN.csv in folder (0 when there is none), and in *first_name the name of one of them
// (for the message that refuses the folder). A folder that cannot be read counts as empty.
int highest_snapshot_number(const std::string& folder, std::string* first_name);

// Gives the whole file from the name of path, replacing what path had: 0, or -1 with *error
// (from stays then).
int replace_file(const std::string& from, const std::string& path, std::string* error);

// True when path and other name the same existing file.
bool same_file(const std::string& path, const std::string& other);

#endif
