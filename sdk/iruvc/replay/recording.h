// Recordings: whole camera frames (256 x 384 samples of 16 bits: the picture half above, the
// temperature half below, as the camera sends them) stored losslessly as 16-bit grey video in
// Matroska (FFV1 unless another codec is chosen), through FFmpeg's libraries, with each frame's
// capture time as its timestamp and the camera's description in the file's tags. `quillet
// record` writes them; the replay camera reads them. Any FFmpeg tool reads them as a video.
//
// Every codec keeps every sample and lets a reader find a damaged frame: FFV1 by its slices'
// CRCs, PNG by its chunks' CRCs, FFVHUFF by a CRC of each frame that the writer keeps beside it
// in the file (in the frame's block additions).
//
// Beside the tag, which holds the measurement settings a recording starts with, a recording may
// keep a timed track of setting changes: each change is the whole settings (measurement and
// regions, the tag's JSON) in force from one frame on, stored as a text subtitle at that frame's
// time, so that a reader that knows only the tag still plays the file.
//
// Every function that can fail returns a negative RECORDING_ERR_* code and writes one line of
// reason into why (at most why_size bytes, NUL-terminated); it prints nothing. A writer or reader
// is used by one thread at a time.
#ifndef QUILLET_SDK_IRUVC_REPLAY_RECORDING_H
#define QUILLET_SDK_IRUVC_REPLAY_RECORDING_H

#include <stddef.h>
#include <stdint.h>

enum {
    RECORDING_WIDTH = 256,
    RECORDING_HEIGHT = 384, // both halves of a frame
    RECORDING_MODES_SIZE = 512,
    RECORDING_VERSION_SIZE = 64,
    // The measurement settings and up to 32 regions as JSON, with room for keys a newer writer
    // adds: a tag or a change of at most 64 KB (and its NUL); a file with a larger one is refused.
    RECORDING_MEASUREMENT_SIZE = 65536 + 1,
    RECORDING_WHY_SIZE = 256 // room enough for any reason these functions give
};

enum {
    RECORDING_ERR_OPEN = -1,    // the file cannot be opened or created
    RECORDING_ERR_FORMAT = -2,  // the file is not a recording (or of another frame size)
    RECORDING_ERR_DAMAGED = -3, // a frame is damaged or cut short
    RECORDING_ERR_WRITE = -4,   // writing failed (disk full, say); what was written stays readable
    RECORDING_ERR_RESOURCES = -5, // out of memory, or FFmpeg lacks the codec or Matroska
    RECORDING_ERR_PARAM = -6      // a null or impossible argument
};

// The codecs a recording can be written in. Processor time and bytes a frame of the simulated
// room, against FFV1's: FFVHUFF a tenth of the time, 1.6 times the bytes; PNG two thirds of the
// time, 1.35 times the bytes.
typedef enum recording_codec_t {
    RECORDING_CODEC_FFV1 = 0, // FFV1 version 3, range coder, 4 slices with CRCs: smallest files
    RECORDING_CODEC_FFVHUFF,  // FFVHUFF (Huffman, left prediction): cheapest to write and read
    RECORDING_CODEC_PNG,      // PNG, no filter, fastest deflate level
    RECORDING_CODEC_COUNT
} recording_codec_t;

// The codec of a name ("ffv1", "ffvhuff", "png"): 0, or RECORDING_ERR_PARAM for any other.
int recording_codec_from_name(const char* name, recording_codec_t* codec);

// The name of a codec ("ffv1", "ffvhuff", "png"); null for a value not in the list.
const char* recording_codec_name(recording_codec_t codec);

// What a recording says about the camera that made it (its tags).
typedef struct recording_info_t {
    uint16_t vid; // the camera's USB ids
    uint16_t pid;
    uint32_t width; // the streamed mode: always RECORDING_WIDTH x RECORDING_HEIGHT
    uint32_t height;
    int32_t fps;
    // The camera's stream modes as "WxH@fps,WxH@fps,...", and which of them (from 0) was
    // streamed; empty and -1 when the file does not say.
    char modes[RECORDING_MODES_SIZE];
    int32_t mode_index;
    char library_version[RECORDING_VERSION_SIZE]; // the writing program's, such as "quillet 0.4.0"
    // The measurement settings the recording was made with, as JSON (the tag
    // QUILLET_MEASUREMENT); empty when the file has none.
    char measurement[RECORDING_MEASUREMENT_SIZE];
    int64_t frames;                               // reader only: whole frames in the file
    int64_t last_time_us;    // reader only: the last frame's time from the first, microseconds
    int32_t key_frames_only; // reader only: 1 when every frame stands alone (decodes by itself)
    // The writer's codec (zero, FFV1, unless one is chosen); the reader's says what the file holds.
    recording_codec_t codec;
    // Writer: 1 keeps a track of setting changes (recording_note_settings), 0 the tag alone.
    // Reader: how many changes the file's track holds (recording_settings_change reads them).
    int32_t settings_changes;
} recording_info_t;

typedef struct recording_writer_t recording_writer_t;
typedef struct recording_reader_t recording_reader_t;

// Creates path (replacing a file there) and writes the header with info's tags. *out is freed
// by recording_finish.
int recording_create(const char* path, const recording_info_t* info, recording_writer_t** out,
                     char* why, size_t why_size);

// Appends one frame of RECORDING_WIDTH x RECORDING_HEIGHT samples taken at time_us (any
// steady clock, in microseconds; the first frame's time is the recording's zero). A frame not
// later than the one before is stored 1 ms after it, as the file keeps milliseconds. After a
// write error every later call fails at once with the same reason.
int recording_write(recording_writer_t* writer, const uint16_t* frame, int64_t time_us, char* why,
                    size_t why_size);

// Logs a change of the measurement settings, json (whole settings, as the tag holds them, at
// most RECORDING_MEASUREMENT_SIZE - 1 bytes): they are in force from the next frame written on.
// Several changes before one frame: the last one counts. Only for a writer made with
// info.settings_changes 1 (RECORDING_ERR_PARAM otherwise, and for text too long).
int recording_note_settings(recording_writer_t* writer, const char* json, char* why,
                            size_t why_size);

// Bytes written to the file so far (what FFmpeg has handed to the file).
int64_t recording_bytes(const recording_writer_t* writer);

// Ends the file (its index and sizes) and frees the writer; a null writer is nothing to do.
// Fails when the file could not be completed; what it holds stays readable.
int recording_finish(recording_writer_t* writer, char* why, size_t why_size);

// Opens a recording and checks all of it: the container, the codec, the frame size, the first
// frame decoded, and every frame's checksums (every frame decoded when the video has none, as
// an FFV1 video of version 1 or an FFVHUFF video from another writer). A file that fails any
// check is refused.
// info receives the tags and the number of frames. *out is freed by recording_close.
int recording_open(const char* path, recording_info_t* info, recording_reader_t** out, char* why,
                   size_t why_size);

// Change i (0 .. info.settings_changes - 1, in the order of their frames) of the recording's
// settings track: the frame (from 0, in the file's order) from which it holds, and its JSON,
// valid until the reader is closed. 0, or RECORDING_ERR_PARAM for an index out of range.
int recording_settings_change(const recording_reader_t* reader, int index, int64_t* frame,
                              const char** json);

// Opens another reader of the recording that reader has open, at its first frame, without
// checking the file again (recording_open has). *out is freed by recording_close.
int recording_open_again(const recording_reader_t* reader, recording_reader_t** out, char* why,
                         size_t why_size);

// How many times this process has checked a whole recording (recording_open), for tests.
int64_t recording_files_checked(void);

// Reads the next frame into frame (RECORDING_WIDTH x RECORDING_HEIGHT samples) and its time
// from the first frame in microseconds. 1 a frame, 0 the end of the recording, negative an error.
int recording_read(recording_reader_t* reader, uint16_t* frame, int64_t* time_us, char* why,
                   size_t why_size);

// Passes over the next frame: 1, 0 at the end, negative an error. Without decoding it when
// every frame of the file stands alone; decoded and dropped otherwise, since a frame that is
// not a key frame decodes only after the ones before it. Only between frames read by
// recording_read (the decoder holds none back).
int recording_skip(recording_reader_t* reader, char* why, size_t why_size);

// Goes back to the first frame.
int recording_rewind(recording_reader_t* reader, char* why, size_t why_size);

// Frees the reader; null is nothing to do.
void recording_close(recording_reader_t* reader);

#endif
