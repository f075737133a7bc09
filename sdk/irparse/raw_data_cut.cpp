/*
 * Splits a raw frame into its leading image bytes and the temperature bytes that follow directly.
 */
#include "sdk/irparse.h"

#include <string.h>

#include "irparse_log.h"

int raw_data_cut(const uint8_t* frame_buf, uint32_t image_byte_size, uint32_t temp_byte_size,
                 uint8_t* image_frame, uint8_t* temp_frame)
{
    if (frame_buf == nullptr || (image_byte_size != 0 && image_frame == nullptr) ||
        (temp_byte_size != 0 && temp_frame == nullptr))
    {
        IRPARSE_LOG(SDK_LOG_ERROR, "raw_data_cut: null buffer");
        return IR_ERROR_PARAM;
    }
    // A part of size zero may have a null destination, which memcpy must not be given even for
    // zero bytes.
    if (image_byte_size != 0)
        memcpy(image_frame, frame_buf, image_byte_size);
    if (temp_byte_size != 0)
        memcpy(temp_frame, frame_buf + image_byte_size, temp_byte_size);
    return IR_OK;
}
