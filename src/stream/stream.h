// A capture's stream: its description, its frame buffers, the four frame semaphores and the
// streaming flag (members of the capture record, capture_record.h). setup_stream_frame_info describes the stream and creates the buffers,
// ir_camera_stream_on creates the semaphores and starts it, ir_camera_stream_off stops it and
// releases the buffers, close_frame_semaphores ends the semaphores after the workers are joined.
#ifndef QUILLET_STREAM_STREAM_H
#define QUILLET_STREAM_STREAM_H

#include <atomic>
#include <stdint.h>

#include "platform/semaphore.h"
#include "sdk/iruvc.h"

// The description of one picture half.
typedef struct frame_desc_t {
    uint32_t width;               // samples a row
    uint32_t height;              // rows
    uint32_t byte_size;           // bytes after display conversion; written by the display thread
    uint32_t rotate_side;         // 0 none, 1 left 90, 2 right 90, 3 by 180
    uint32_t mirror_flip_status;  // 0 none, 1 mirror, 2 flip, 3 mirror then flip
    uint32_t input_format;        // 0 Y14, 1 YUV422
    uint32_t output_format;       // 0 Y14, 1 YUV422, 2 YUV444, 3 RGB, 4 BGR
    uint32_t pseudo_color_status; // Y14 input: 0 through the palette, anything else plain grey
} frame_desc_t;

// The capture's stream record; a member of the capture record, zero-filled by capture_main before
// it opens the camera.
typedef struct stream_frame_info_t {
    void* frame_buf;           // raw frame of uvc_frame_buf_create
    uint8_t* image_frame;      // picture half of the latest cut, image_byte_size bytes
    uint32_t image_byte_size;
    uint8_t* temp_frame;       // temperature half of the latest cut, temp_byte_size bytes
    uint32_t temp_byte_size;
    frame_desc_t image_desc;
    frame_desc_t temp_desc;
    camera_param_t camera_param;
} stream_frame_info_t;

struct capture_t;

// Whether the stream's halves have the export's shape (256 x 192 each, a Y14 picture): the only
// frames a host can be handed.
bool stream_is_exportable(const stream_frame_info_t* info);

// Creates the four semaphores: the done semaphores at 1 (the first fetch does not wait), the
// ready semaphores at 0 (every pass of a consumer stands for a frame that was cut completely).
int create_frame_semaphores(capture_t* c);

// Closes the four semaphores; only once no thread can wait on them.
int close_frame_semaphores(capture_t* c);

// Describes the stream of the product type and creates its frame buffers.
int setup_stream_frame_info(stream_frame_info_t* info, int ir_product_type);

// Creates the raw frame buffer and the two half buffers, once: a record with buffers is left alone.
int create_frame_buffers(stream_frame_info_t* info);

// Releases the three buffers and sets them to null.
int release_frame_buffers(stream_frame_info_t* info);

// Creates the semaphores and starts the stream; sets is_streaming on success.
int ir_camera_stream_on(capture_t* c, stream_frame_info_t* info);

// Stops the stream and, when that succeeds, releases the frame buffers.
int ir_camera_stream_off(capture_t* c, stream_frame_info_t* info);

// Starts the stream with a frame callback instead of polling, then keeps it 10 seconds.
int ir_camera_stream_on_with_callback(capture_t* c, stream_frame_info_t* info,
                                     uvc_frame_callback_t callback);

// The demonstration callback: prints the eleventh sample and the user value.
void test_func(uint16_t* frame, void* usr_param);

#endif
