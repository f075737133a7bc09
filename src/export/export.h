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

// Rotates a picture described by desc in place by side (1 left 90, 2 right 90, 3 by 180; any
// other side does nothing), through the export's work buffer. A picture (or byte_size) larger than
// an export buffer, a null pointer, or missing export buffers is refused with a message.
void apply_export_rotation(frame_desc_t* desc, uint8_t* picture, int side);

#endif
