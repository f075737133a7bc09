// Frame export: ExpData hands a host the default camera's newest frame; export_frame hands a
// waiting host a capture's; apply_export_rotation turns a picture in place using the export's work
// buffer.
#ifndef QUILLET_EXPORT_EXPORT_H
#define QUILLET_EXPORT_EXPORT_H

#include <stdint.h>

#include "quillet.h"
#include "stream/stream.h"

struct capture_t;

// The exported picture and temperature frame.
enum {
    EXPORT_WIDTH = 256,   // camera columns (the picture's rows after the right turn)
    EXPORT_HEIGHT = 192,  // camera rows (the picture's columns)
    EXPORT_PIXELS = EXPORT_WIDTH * EXPORT_HEIGHT,
    EXPORT_PICTURE_BYTES = EXPORT_PIXELS * 3,  // 147456: BGR, 192 columns x 256 rows
    EXPORT_TEMP_BYTES = EXPORT_PIXELS * 2      // 98304: uint16 raw temperatures, 256 x 192
};

// Allocates a capture's export work buffer and kept-frame buffer once; later calls keep them.
// Called by capture_main before it opens the camera.
void export_buffers_allocate(capture_t* c);

// Whether the capture's export work buffer exists.
bool export_buffers_ready(capture_t* c);

// Where a waiting host wants a frame: the buffers of its quillet_frame_t that its size has.
typedef struct export_request_t {
    void* picture;          // EXPORT_PICTURE_BYTES
    void* temperature;      // EXPORT_TEMP_BYTES
    void* raw;              // null, or 2 x EXPORT_TEMP_BYTES
    float* celsius;         // null, or EXPORT_PIXELS object temperatures
    quillet_region_result_t* regions; // null, or region_capacity results
    int32_t region_capacity;
    uint32_t region_result_size; // bytes a result: the host's record (quillet.h)
} export_request_t;

// What export_frame tells of the frame it copied.
typedef struct export_stamp_t {
    uint64_t sequence;
    int64_t time_ns;
    int32_t region_count;
} export_stamp_t;

// Forgets the kept frame; called by a start before its capture runs.
void export_drop_kept_frame(capture_t* c);

// Copies the capture's newest frame, when its number is above after_sequence, as ExpData does
// (once the stream has ended, the kept last frame) into the request's buffers, and fills *stamp.
// 1 when it copied; 0 when no exportable frame is published; -1 when the published one is not
// above after_sequence. Nothing is written unless it returns 1.
int export_frame(capture_t* c, const export_request_t* request, uint64_t after_sequence,
                 export_stamp_t* stamp);

// Rotates a picture described by desc in place by side (1 left 90, 2 right 90, 3 by 180; any
// other side does nothing), through the default camera's export work buffer. A picture (or
// byte_size) larger than an export buffer, a null pointer, or missing export buffers is refused
// with a message.
void apply_export_rotation(frame_desc_t* desc, uint8_t* picture, int side);

#endif
