// The recording file of the command line's internal library (not installed): FFV1, FFVHUFF or
// PNG frames of 256 x 384 samples in Matroska with the camera's and the measurement's tags. The
// commands use its writer (recording_create, recording_write, recording_bytes,
// recording_finish), its check of a file before a replay (recording_open, recording_close) and
// its codec names (recording_codec_from_name); the camera library's replay reads the same file.
#ifndef QUILLET_INTERNAL_RECORDING_FILE_H
#define QUILLET_INTERNAL_RECORDING_FILE_H

// the one definition of the file, which the camera library's replay is built on
#include "recording.h"

#endif
