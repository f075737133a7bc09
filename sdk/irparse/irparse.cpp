// libirparse: frame cutting and the pixel-format conversions.
#include "sdk/irparse.h"

#include <atomic>
#include <cstring>

#include "image_scalar.h"
#include "image_simd.h"
#include "irparse_kernels.h"
#include "irparse_log.h"
#include "y14_stretch.h"
#include "yuv422_rgb.h"

namespace {

// The instruction-set level of every call: -1 until the first call works it out. Written by
// the first call (all first calls store the same value, so a race between them is harmless)
// and by irparse_simd_force; read by every call. std::atomic, relaxed: the value alone
// matters, it orders nothing else.
std::atomic<int> irparse_level{-1};

// BT.601, limited range, in 16.16 fixed point.
inline uint8_t clamp_u8(int v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline void rgb_to_yuv(int r, int g, int b, uint8_t* y, uint8_t* u, uint8_t* v)
{
    *y = clamp_u8(((16829 * r + 33039 * g + 6416 * b + 32768) >> 16) + 16);
    *u = clamp_u8(((-9714 * r - 19071 * g + 28784 * b + 32768) >> 16) + 128);
    *v = clamp_u8(((28784 * r - 24103 * g - 4681 * b + 32768) >> 16) + 128);
}

bool refuse(const void* src, int pixel_num, const void* dst, const char* name)
{
    if (src == nullptr || dst == nullptr || pixel_num <= 0) {
        IRPARSE_LOG(SDK_LOG_ERROR, "%s: refused (null buffer or pixel count %d)", name, pixel_num);
        return true;
    }
    return false;
}

} // namespace

int raw_data_cut(const uint8_t* frame_buf, uint32_t image_byte_size, uint32_t temp_byte_size,
                 uint8_t* image_frame, uint8_t* temp_frame)
{
    if (frame_buf == nullptr || (image_byte_size > 0 && image_frame == nullptr) ||
        (temp_byte_size > 0 && temp_frame == nullptr)) {
        IRPARSE_LOG(SDK_LOG_ERROR, "raw_data_cut: refused (null buffer)");
        return IR_ERROR_PARAM;
    }
    if (image_byte_size > 0) {
        std::memcpy(image_frame, frame_buf, image_byte_size);
    }
    if (temp_byte_size > 0) {
        std::memcpy(temp_frame, frame_buf + image_byte_size, temp_byte_size);
    }
    return IR_OK;
}

int y14_to_rgb(const uint16_t* src, int pixel_num, uint8_t* dst)
{
    if (refuse(src, pixel_num, dst, "y14_to_rgb")) {
        return IR_ERROR_PARAM;
    }
    int level = irparse_simd_level();
    if (level != SIMD_SCALAR) {
        // a grey pixel is its level three times: interleaved out of the levels, no table
        y14_stretch_t s = y14_stretch_at(src, pixel_num, level);
        uint8_t levels[Y14_CHUNK];
        for (int i = 0; i < pixel_num; i += Y14_CHUNK) {
            int count = pixel_num - i < Y14_CHUNK ? pixel_num - i : Y14_CHUNK;
            y14_levels_at(&s, src + i, count, levels, level);
            simd_grey3(levels, count, dst + 3 * static_cast<size_t>(i));
        }
        return IR_OK;
    }
    // grey is the palette lookup with a palette of greys
    uint32_t wide[256];
    for (int g = 0; g < 256; g++) {
        wide[g] = static_cast<uint32_t>(g) * 0x010101u;
    }
    y14_map3_at(src, pixel_num, wide, dst, level);
    return IR_OK;
}

int y14_to_yuv444(const uint16_t* src, int pixel_num, uint8_t* dst)
{
    if (refuse(src, pixel_num, dst, "y14_to_yuv444")) {
        return IR_ERROR_PARAM;
    }
    // a grey level's YUV: the limited-range luma of 0..255 (16..235), neutral chroma
    uint32_t wide[256];
    for (int g = 0; g < 256; g++) {
        uint8_t y = 0, u = 0, v = 0;
        rgb_to_yuv(g, g, g, &y, &u, &v);
        wide[g] = y | 128u << 8 | 128u << 16;
    }
    y14_map3_at(src, pixel_num, wide, dst, irparse_simd_level());
    return IR_OK;
}

int yuv444_to_yuv422(const uint8_t* src, int pixel_num, uint8_t* dst)
{
    if (refuse(src, pixel_num, dst, "yuv444_to_yuv422")) {
        return IR_ERROR_PARAM;
    }
    int i = 0;
    for (; i + 1 < pixel_num; i += 2) {
        const uint8_t* a = src + 3 * i;
        const uint8_t* b = a + 3;
        uint8_t* out = dst + 2 * i;
        out[0] = a[0];
        out[1] = static_cast<uint8_t>((a[1] + b[1] + 1) / 2);
        out[2] = b[0];
        out[3] = static_cast<uint8_t>((a[2] + b[2] + 1) / 2);
    }
    if (i < pixel_num) {
        // An odd last pixel is a pair of its own, written as far as the destination reaches.
        const uint8_t* a = src + 3 * i;
        dst[2 * i] = a[0];
        dst[2 * i + 1] = a[1];
    }
    return IR_OK;
}

int yuv422_to_rgb(const uint8_t* src, int pixel_num, uint8_t* dst)
{
    if (refuse(src, pixel_num, dst, "yuv422_to_rgb")) {
        return IR_ERROR_PARAM;
    }
    yuv422_rgb_at(src, pixel_num, dst, false, irparse_simd_level());
    return IR_OK;
}

int rgb_to_bgr(const uint8_t* src, int pixel_num, uint8_t* dst)
{
    if (refuse(src, pixel_num, dst, "rgb_to_bgr")) {
        return IR_ERROR_PARAM;
    }
    size_t count = static_cast<size_t>(pixel_num);
    if (irparse_simd_level() != SIMD_SCALAR) {
        simd_swap13(src, count, dst);
        return IR_OK;
    }
    irparse_swap13_scalar(src, count, dst);
    return IR_OK;
}

void irparse_swap13_scalar(const uint8_t* src, size_t count, uint8_t* dst)
{
    image_swap13_scalar(src, count, dst);
}

int irparse_simd_level(void)
{
    int level = irparse_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = simd_level_detect();
        irparse_level.store(level, std::memory_order_relaxed);
    }
    return level;
}

int irparse_simd_force(int level)
{
    int capped = simd_level_cap(level);
    irparse_level.store(capped, std::memory_order_relaxed);
    return capped;
}
