// One recording being written, as record and the live view write it: the file, its writer, and
// what went into it.
#ifndef QUILLET_TOOLS_OUTPUT_RECORD_SESSION_H
#define QUILLET_TOOLS_OUTPUT_RECORD_SESSION_H

#include <cstdint>
#include <string>

struct recording_writer_t;

// One recording being written: the file, its writer, and what went into it.
struct record_session_t {
    std::string path;
    recording_writer_t* writer = nullptr;
    uint64_t frames = 0;
    uint64_t missed = 0;        // frames the camera cut that never reached the file
    uint64_t last_sequence = 0; // the sequence of the frame written last
};

// Creates the file with the tags of the camera that capture opens (as the command line's copy
// of the camera library lists it) and the measurement settings (JSON, the tag
// QUILLET_MEASUREMENT; "" for none), in the codec of that name
// (quillet/internal/recording_file.h's). With settings_track the file keeps a track of later
// changes of the settings too (record_session_note_settings). 0, or -1 with the reason in *error.
int record_session_begin(record_session_t* session, const std::string& path, std::string* error,
                         const std::string& measurement_json = "",
                         const std::string& codec = "ffv1", bool settings_track = false);

// The whole settings (JSON, as the tag holds them) in force from the next frame added on, in a
// recording begun with settings_track. 0, or -1 with the reason in *error.
int record_session_note_settings(record_session_t* session, const std::string& measurement_json,
                                 std::string* error);

// Appends one raw frame (256 x 384 samples) with its sequence and capture time. 0, or -1 with
// the reason in *error; after a failure the file keeps what was written before it.
int record_session_add(record_session_t* session, const uint16_t* raw, uint64_t sequence,
                       int64_t timestamp_ns, std::string* error);

// Bytes written so far.
int64_t record_session_bytes(const record_session_t& session);

// Completes the file. 0, or -1 with the reason in *error.
int record_session_end(record_session_t* session, std::string* error);

#endif
