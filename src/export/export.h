// Frame export: ExpData hands a host the newest frame; apply_export_rotation turns a picture
// in place using the export's work buffer.
#ifndef QUILLET_EXPORT_EXPORT_H
#define QUILLET_EXPORT_EXPORT_H

#include <stdint.h>

#include "capture/stream.h"

// The exported picture and temperature frame.
enum {
    EXPORT_WIDTH = 256,   // camera columns (the picture's rows after the right turn)
    EXPORT_HEIGHT = 192,  // camera rows (the picture's columns)
    EXPORT_PIXELS = EXPORT_WIDTH * EXPORT_HEIGHT,
    EXPORT_PICTURE_BYTES = EXPORT_PIXELS * 3,  // 147456: BGR, 192 columns x 256 rows
    EXPORT_TEMP_BYTES = EXPORT_PIXELS * 2      // 98304: uint16 raw temperatures, 256 x 192
};

// Allocates the export's work buffer once per process; later calls keep it. Called by
// capture_main before it opens the camera.
void export_buffers_allocate(void);

// Whether the export's work buffer exists.
bool export_buffers_ready(void);

// The number and fetch time of a frame the export copied.
typedef struct export_stamp_t {
    uint64_t sequence;
    int64_t time_ns;
} export_stamp_t;

// Keeps a copy of the published frame (the last of a stream that ends) for export_frame, so
// that a host waiting on the last frame gets it although the stream's buffers are released.
// Called by the acquisition thread as writer of the frame guard, before it unpublishes the
// frame; ExpData never reads the copy.
void export_keep_last_frame(void);

// Forgets the kept frame; called by a start before its capture runs.
void export_drop_kept_frame(void);

// Copies the newest frame, when its number is above after_sequence, as ExpData does (once the
// stream has ended, the kept last frame): the picture
// into picture_out (EXPORT_PICTURE_BYTES), the temperatures into temp_out (EXPORT_TEMP_BYTES),
// and unless raw_out is null both halves as cut into raw_out (2 x EXPORT_TEMP_BYTES), and fills
// *stamp. 1 when it copied; 0 when no exportable frame is published; -1 when the published one
// is not above after_sequence. Nothing is written unless it returns 1.
int export_frame(void* picture_out, void* temp_out, void* raw_out, uint64_t after_sequence,
                 export_stamp_t* stamp);

// Rotates a picture described by desc in place by side (1 left 90, 2 right 90, 3 by 180; any
// other side does nothing), through the export's work buffer. A picture (or byte_size) larger than
// an export buffer, a null pointer, or missing export buffers is refused with a message.
void apply_export_rotation(frame_desc_t* desc, uint8_t* picture, int side);

#endif
