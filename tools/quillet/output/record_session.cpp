/*
 * Carries one recording from creation to completion around a single writer. Beginning it gathers
 * the camera's tags, the measurement JSON and the codec into one info block and creates the file
 * from that; frames and settings notes then go to the writer it left in the session, and ending
 * finishes that writer. The session also counts frames written and gaps in the sequence. Reasons
 * for failure arrive in a local buffer and are copied to the caller's string.
 */
#include "output/record_session.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/cameras.h"
#include "quillet/internal/recording_file.h"

#ifndef QUILLET_VERSION_TEXT
#define QUILLET_VERSION_TEXT "unknown"
#endif

namespace {

// The camera's description for the tags: what the command line's copy of the camera library
// lists for the device that capture opens. A camera that lists nothing useful still records,
// with the recorded mode alone in its tags.
void describe_camera(recording_info_t* info)
{
    // Zeroed first, so that each early return below leaves empty texts and zero fields, not stray
    // stack bytes.
    std::memset(info, 0, sizeof *info);
    info->vid = capture_vid;
    info->pid = capture_pid;
    info->width = RECORDING_WIDTH;
    info->height = RECORDING_HEIGHT;
    info->fps = 25;
    // Stays -1 unless the complete mode list is stored below.
    info->mode_index = -1;
    std::snprintf(info->library_version, sizeof info->library_version, "quillet %s",
                  QUILLET_VERSION_TEXT);
    std::vector<camera_device_t> devices;
    std::string error;
    if (list_cameras(true, true, &devices, &error) != 0) {
        return;
    }
    const int index = capture_device_index(devices);
    if (index < 0) {
        return;
    }
    const camera_device_t& d = devices[static_cast<size_t>(index)];
    // A negative index becomes huge in the cast, so this one test guards both ends of the lookup.
    if (d.modes.size() <= static_cast<size_t>(capture_mode_index)) {
        return;
    }
    const camera_mode_t& m = d.modes[static_cast<size_t>(capture_mode_index)];
    // A rate outside 1 to 1000 leaves the 25 set above.
    if (m.fps > 0 && m.fps <= 1000) {
        info->fps = m.fps;
    }
    // Two modes might give "256x192@25,256x384@25": the comma comes only before later entries.
    std::string modes;
    for (const camera_mode_t& mode : d.modes) {
        char entry[48];
        std::snprintf(entry, sizeof entry, "%s%ux%u@%d", modes.empty() ? "" : ",", mode.width,
                      mode.height, mode.fps);
        modes += entry;
    }
    // The list goes in whole or not at all, with a byte left for the terminator; the index is set
    // only with it, since it counts into that list.
    if (modes.size() < sizeof info->modes) {
        std::snprintf(info->modes, sizeof info->modes, "%s", modes.c_str());
        info->mode_index = capture_mode_index;
    }
}

} // namespace

int record_session_begin(record_session_t* session, const std::string& path, std::string* error,
                         const std::string& measurement_json, const std::string& codec,
                         bool settings_track)
{
    *session = record_session_t{};
    session->path = path;
    recording_info_t info;
    describe_camera(&info);
    // Equal size is refused too: the terminator needs a byte, and a cut JSON text would no longer
    // parse.
    if (measurement_json.size() >= sizeof info.measurement) {
        *error = "the measurement settings are too long for the recording's tag";
        return -1;
    }
    std::snprintf(info.measurement, sizeof info.measurement, "%s", measurement_json.c_str());
    if (recording_codec_from_name(codec.c_str(), &info.codec) != 0) {
        *error = "no codec " + codec;
        return -1;
    }
    info.settings_changes = settings_track ? 1 : 0;
    char why[RECORDING_WHY_SIZE] = "";
    if (recording_create(path.c_str(), &info, &session->writer, why, sizeof why) < 0) {
        *error = why;
        return -1;
    }
    return 0;
}

int record_session_add(record_session_t* session, const uint16_t* raw, uint64_t sequence,
                       int64_t timestamp_ns, std::string* error)
{
    // From 10 to 14 adds 3 missed. Zero means no earlier frame, and a repeated or lower sequence
    // adds nothing, which keeps the unsigned subtraction from wrapping.
    if (session->last_sequence != 0 && sequence > session->last_sequence + 1) {
        session->missed += sequence - session->last_sequence - 1;
    }
    session->last_sequence = sequence;
    char why[RECORDING_WHY_SIZE] = "";
    // Nanoseconds become whole microseconds: 1234567 gives 1234.
    if (recording_write(session->writer, raw, timestamp_ns / 1000, why, sizeof why) < 0) {
        *error = why;
        return -1;
    }
    session->frames++;
    return 0;
}

int record_session_note_settings(record_session_t* session, const std::string& measurement_json,
                                 std::string* error)
{
    char why[RECORDING_WHY_SIZE] = "";
    if (recording_note_settings(session->writer, measurement_json.c_str(), why, sizeof why) < 0) {
        *error = why;
        return -1;
    }
    return 0;
}

int64_t record_session_bytes(const record_session_t& session)
{
    return recording_bytes(session.writer);
}

int record_session_end(record_session_t* session, std::string* error)
{
    char why[RECORDING_WHY_SIZE] = "";
    int rc = recording_finish(session->writer, why, sizeof why);
    // Cleared after a failed finish as well, so the session never keeps a finished writer.
    session->writer = nullptr;
    if (rc < 0) {
        *error = why;
        return -1;
    }
    return 0;
}
