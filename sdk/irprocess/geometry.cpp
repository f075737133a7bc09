#include "sdk/irprocess.h"

#include <string.h>

#include "irprocess_kernels.h"
#include "irprocess_log.h"

namespace
{

// Bytes a pixel of a pixel-format code, or 0 for an unknown code.
int pixel_bytes(int format)
{
    switch (format)
    {
    case PIXEL_FORMAT_Y14:
    case PIXEL_FORMAT_YUV422:
        return 2;
    case PIXEL_FORMAT_YUV444:
    case PIXEL_FORMAT_RGB:
    case PIXEL_FORMAT_BGR:
        return 3;
    default:
        return 0;
    }
}

// The bytes a pixel of a valid call, or 0 (after a log line) for a refused one.
int checked_pixel_bytes(const char* function, const void* src, image_res_t res, int format,
                        const void* dst)
{
    int bytes = pixel_bytes(format);
    const char* why = nullptr;
    if (src == nullptr || dst == nullptr)
        why = "null buffer";
    else if (res.width == 0 || res.height == 0)
        why = "zero width or height";
    else if (bytes == 0)
        why = "unknown pixel format";
    if (why == nullptr)
        return bytes;
    IRPROCESS_LOG(SDK_LOG_ERROR, "%s: %s (format %d, %ux%u)", function, why, format,
                  static_cast<unsigned>(res.width), static_cast<unsigned>(res.height));
    return 0;
}

typedef void (*reverse_fn)(const uint8_t* src, size_t n, uint8_t* dst);

reverse_fn reverse_for(const irproc_kernels_t* k, int bytes)
{
    return bytes == 2 ? k->reverse2 : k->reverse3;
}

// Turns by 90 degrees in square blocks, visited a tile at a time so that the source rows and
// destination rows a tile touches stay in the first-level cache. The strip that the blocks
// do not cover (a width or height that is no multiple of the block) goes pixel by pixel.
void rotate_90(const uint8_t* src, int width, int height, int bytes, bool clockwise,
               uint8_t* dst)
{
    const irproc_kernels_t* k = irproc_kernels();
    const int block = bytes == 2 ? k->block2 : k->block3;
    const auto transpose = bytes == 2 ? k->transpose2 : k->transpose3;
    const ptrdiff_t src_stride = static_cast<ptrdiff_t>(width) * bytes;
    const ptrdiff_t dst_stride = static_cast<ptrdiff_t>(height) * bytes;
    const int rows = height - height % block;
    const int cols = width - width % block;
    enum { tile = 32 };

    for (int ti = 0; ti < rows; ti += tile)
    {
        const int i_end = ti + tile < rows ? ti + tile : rows;
        for (int tj = 0; tj < cols; tj += tile)
        {
            const int j_end = tj + tile < cols ? tj + tile : cols;
            for (int i = ti; i < i_end; i += block)
            {
                for (int j = tj; j < j_end; j += block)
                {
                    // source (r, c) goes to (c, height-1-r) clockwise, to (width-1-c, r)
                    // anticlockwise: the block is fed bottom row first, or stored last row first
                    if (clockwise)
                        transpose(src + (i + block - 1) * src_stride + j * bytes, -src_stride,
                                  dst + j * dst_stride + (height - i - block) * bytes, dst_stride);
                    else
                        transpose(src + i * src_stride + j * bytes, src_stride,
                                  dst + (width - 1 - j) * dst_stride + i * bytes, -dst_stride);
                }
            }
        }
    }

    for (int r = 0; r < height; ++r)
    {
        const int c_begin = r < rows ? cols : 0;
        for (int c = c_begin; c < width; ++c)
        {
            const uint8_t* from = src + r * src_stride + c * bytes;
            uint8_t* to = clockwise ? dst + c * dst_stride + (height - 1 - r) * bytes
                                    : dst + (width - 1 - c) * dst_stride + r * bytes;
            memcpy(to, from, static_cast<size_t>(bytes));
        }
    }
}

}  // namespace

int mirror(const void* src, image_res_t res, int format, void* dst)
{
    const int bytes = checked_pixel_bytes("mirror", src, res, format, dst);
    if (bytes == 0)
        return IR_ERROR_PARAM;
    const reverse_fn reverse = reverse_for(irproc_kernels(), bytes);
    const size_t row = static_cast<size_t>(res.width) * bytes;
    const uint8_t* from = static_cast<const uint8_t*>(src);
    uint8_t* to = static_cast<uint8_t*>(dst);
    for (size_t r = 0; r < res.height; ++r)
        reverse(from + r * row, res.width, to + r * row);
    return IR_OK;
}

int flip(const void* src, image_res_t res, int format, void* dst)
{
    const int bytes = checked_pixel_bytes("flip", src, res, format, dst);
    if (bytes == 0)
        return IR_ERROR_PARAM;
    const size_t row = static_cast<size_t>(res.width) * bytes;
    const uint8_t* from = static_cast<const uint8_t*>(src);
    uint8_t* to = static_cast<uint8_t*>(dst);
    for (size_t r = 0; r < res.height; ++r)
        memcpy(to + r * row, from + (res.height - 1 - r) * row, row);
    return IR_OK;
}

int rotate_left_90(const void* src, image_res_t res, int format, void* dst)
{
    const int bytes = checked_pixel_bytes("rotate_left_90", src, res, format, dst);
    if (bytes == 0)
        return IR_ERROR_PARAM;
    rotate_90(static_cast<const uint8_t*>(src), res.width, res.height, bytes, false,
              static_cast<uint8_t*>(dst));
    return IR_OK;
}

int rotate_right_90(const void* src, image_res_t res, int format, void* dst)
{
    const int bytes = checked_pixel_bytes("rotate_right_90", src, res, format, dst);
    if (bytes == 0)
        return IR_ERROR_PARAM;
    rotate_90(static_cast<const uint8_t*>(src), res.width, res.height, bytes, true,
              static_cast<uint8_t*>(dst));
    return IR_OK;
}

int rotate_180(const void* src, image_res_t res, int format, void* dst)
{
    const int bytes = checked_pixel_bytes("rotate_180", src, res, format, dst);
    if (bytes == 0)
        return IR_ERROR_PARAM;
    // turned by 180 degrees, the picture is its pixel sequence read backwards
    reverse_for(irproc_kernels(), bytes)(static_cast<const uint8_t*>(src),
                                         static_cast<size_t>(res.width) * res.height,
                                         static_cast<uint8_t*>(dst));
    return IR_OK;
}
