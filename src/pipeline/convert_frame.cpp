#include "pipeline/convert_frame.h"

#include "stream/capture_record.h"

#include <string.h>

#include "pipeline/display_thread.h"
#include "pipeline/palettes.h"
#include "platform/output.h"
#include "sdk/irparse.h"
#include "sdk/irprocess.h"

namespace {

// The result length is recorded before the library calls; what they return is not examined,
// since a refused call leaves its destination as it was and the picture is still shown.
void convert_y14(capture_t* c, const uint8_t* frame, uint32_t pixel_num, frame_desc_t* desc)
{
    const uint16_t* y14 = reinterpret_cast<const uint16_t*>(frame);
    const int pixels = static_cast<int>(pixel_num);
    const bool palette = desc->pseudo_color_status == 0;
    switch (desc->output_format) {
    case 0:
        desc->byte_size = pixel_num * 2;
        memcpy(c->display_out, frame, desc->byte_size);
        break;
    case 1:
        desc->byte_size = pixel_num * 2;
        if (palette) {
            y14_pseudocolor_mapping_yuv422(y14, pixels, pseudocolor_yuv_palette, c->display_tmp);
            memcpy(c->display_out, c->display_tmp, desc->byte_size);
        } else {
            y14_to_yuv444(y14, pixels, c->display_tmp);
            yuv444_to_yuv422(c->display_tmp, pixels, c->display_out);
        }
        break;
    case 2:
        desc->byte_size = pixel_num * 3;
        y14_to_yuv444(y14, pixels, c->display_tmp);
        memcpy(c->display_out, c->display_tmp, desc->byte_size);
        break;
    case 3:
        desc->byte_size = pixel_num * 3;
        if (palette) {
            y14_pseudocolor_mapping_rgb(y14, pixels, pseudocolor_rgb_palette, c->display_tmp);
        } else {
            y14_to_rgb(y14, pixels, c->display_tmp);
        }
        memcpy(c->display_out, c->display_tmp, desc->byte_size);
        break;
    default: // BGR, and every unknown output format
        desc->byte_size = pixel_num * 3;
        if (palette) {
            y14_pseudocolor_mapping_rgb(y14, pixels, pseudocolor_rgb_palette, c->display_tmp);
        } else {
            y14_to_rgb(y14, pixels, c->display_tmp);
        }
        rgb_to_bgr(c->display_tmp, pixels, c->display_out);
        break;
    }
}

void convert_yuv422(capture_t* c, const uint8_t* frame, uint32_t pixel_num, frame_desc_t* desc)
{
    const int pixels = static_cast<int>(pixel_num);
    switch (desc->output_format) {
    case 0:
    case 2:
        // Chroma shared by a pixel pair cannot be split back, nor luma turned into sensor
        // samples; the previous picture stays on show.
        desc->byte_size = 0;
        out_printf("convert error!\n");
        break;
    case 1:
        desc->byte_size = pixel_num * 2;
        memcpy(c->display_out, frame, desc->byte_size);
        break;
    case 3:
        desc->byte_size = pixel_num * 3;
        yuv422_to_rgb(frame, pixels, c->display_out);
        break;
    default: // BGR, and every unknown output format
        desc->byte_size = pixel_num * 3;
        yuv422_to_rgb(frame, pixels, c->display_tmp);
        rgb_to_bgr(c->display_tmp, pixels, c->display_out);
        break;
    }
}

} // namespace

void convert_frame_format(capture_t* c, uint8_t* image_frame, uint32_t pixel_num, frame_desc_t* desc)
{
    // Without a description, a picture or the display buffers there is nothing to convert;
    // the plain copies below would otherwise read or write through null.
    if (desc == nullptr || image_frame == nullptr || c->display_tmp == nullptr ||
        c->display_out == nullptr) {
        return;
    }
    switch (desc->input_format) {
    case 0:
        convert_y14(c, image_frame, pixel_num, desc);
        break;
    case 1:
        convert_yuv422(c, image_frame, pixel_num, desc);
        break;
    default: // an unknown input format is ignored without a message
        break;
    }
}
