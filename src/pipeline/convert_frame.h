// The display conversion: the picture half of a frame into the pixel format its description
// asks for, in the display buffers of the display thread.
#ifndef QUILLET_PIPELINE_CONVERT_FRAME_H
#define QUILLET_PIPELINE_CONVERT_FRAME_H

#include <stdint.h>

#include "stream/stream.h"

// Converts pixel_num pixels of image_frame from desc->input_format to desc->output_format
// (Y14 through a palette when pseudo_color_status is 0) into display_out, using display_tmp
// for intermediate results, and stores the result's length in desc->byte_size. A YUV422
// picture cannot become Y14 or YUV444: "convert error!" is printed, byte_size becomes 0 and
// display_out keeps what it held; an unknown input_format changes nothing. Display thread only
// (or display_one_frame while the thread does not run).
struct capture_t;

void convert_frame_format(capture_t* c, uint8_t* image_frame, uint32_t pixel_num,
                          frame_desc_t* desc);

#endif
