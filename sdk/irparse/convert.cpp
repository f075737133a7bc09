/*
 * Converts pixel buffers between Y14, RGB, BGR, YUV444 and YUV422, keeping nothing between calls
 * but two constant grey tables. Each public function passes its arguments through refused, then
 * runs its own scalar loop or hands the pixels to the shared kernels. The Y14 conversions differ
 * in the table they pass; their stretch to 0..255 is worked out afresh from each buffer.
 */
#include "sdk/irparse.h"

#include "irparse_kernels.h"
#include "irparse_log.h"

#include <string.h>

namespace
{

struct grey_tables_t
{
    uint32_t rgb[256];
    uint32_t yuv[256];
};

// Grey level g as RGB (g, g, g) and as limited-range YUV (16 + 219 g / 255 rounded, 128, 128).
grey_tables_t build_grey_tables()
{
    grey_tables_t t{};
    for (uint32_t g = 0; g < 256; ++g)
    {
        // Doubling keeps the rounding in integers: g = 128 gives 56319 / 510 = 110, so y = 126.
        uint32_t y = 16 + (219 * g * 2 + 255) / 510;
        // bytes in memory order, whatever the processor's byte order
        uint8_t rgb[4] = {static_cast<uint8_t>(g), static_cast<uint8_t>(g), static_cast<uint8_t>(g), 0};
        uint8_t yuv[4] = {static_cast<uint8_t>(y), 128, 128, 0};
        memcpy(&t.rgb[g], rgb, 4);
        memcpy(&t.yuv[g], yuv, 4);
    }
    return t;
}

// Built on first use under the compiler's guard for local statics; read-only afterwards.
const grey_tables_t& grey_tables()
{
    static const grey_tables_t tables = build_grey_tables();
    return tables;
}

// A negative count must stop here: the callers cast it to size_t, where it would become a huge
// length.
bool refused(const char* function, const void* src, int pixel_num, const void* dst)
{
    if (src != nullptr && dst != nullptr && pixel_num > 0)
        return false;
    IRPARSE_LOG(SDK_LOG_ERROR, "%s: %s", function,
                pixel_num <= 0 ? "pixel count not positive" : "null buffer");
    return true;
}

uint8_t clamp_255(int v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// BT.601 limited range in 10-bit fixed point, rounded.
void yuv_pixel_to_rgb(int y, int u, int v, uint8_t* rgb)
{
    // The 512 is half of 1024 and reaches all three channels through c, so each shift rounds to
    // nearest; y = 235 with neutral chroma gives 261560 >> 10 = 255.
    int c = 1192 * (y - 16) + 512;
    int d = u - 128;
    int e = v - 128;
    rgb[0] = clamp_255((c + 1634 * e) >> 10);
    rgb[1] = clamp_255((c - 401 * d - 832 * e) >> 10);
    rgb[2] = clamp_255((c + 2066 * d) >> 10);
}

}  // namespace

int y14_to_rgb(const uint16_t* src, int pixel_num, uint8_t* dst)
{
    if (refused("y14_to_rgb", src, pixel_num, dst))
        return IR_ERROR_PARAM;
    irparse_y14_lookup3(src, static_cast<size_t>(pixel_num), grey_tables().rgb, dst);
    return IR_OK;
}

int y14_to_yuv444(const uint16_t* src, int pixel_num, uint8_t* dst)
{
    if (refused("y14_to_yuv444", src, pixel_num, dst))
        return IR_ERROR_PARAM;
    irparse_y14_lookup3(src, static_cast<size_t>(pixel_num), grey_tables().yuv, dst);
    return IR_OK;
}

int yuv444_to_yuv422(const uint8_t* src, int pixel_num, uint8_t* dst)
{
    if (refused("yuv444_to_yuv422", src, pixel_num, dst))
        return IR_ERROR_PARAM;
    size_t n = static_cast<size_t>(pixel_num);
    size_t i = 0;
    for (; i + 2 <= n; i += 2)
    {
        const uint8_t* p = src + 3 * i;
        uint8_t* q = dst + 2 * i;
        q[0] = p[0];
        // The pair shares one U and one V, averaged with halves rounded up: 100 and 101 give 101.
        q[1] = static_cast<uint8_t>((p[1] + p[4] + 1) >> 1);
        // Converting in place would break here: in the first pair this write replaces p[2] before
        // q[3] reads it.
        q[2] = p[3];
        q[3] = static_cast<uint8_t>((p[2] + p[5] + 1) >> 1);
    }
    if (i < n)
    {
        // a lone last pixel has room for its Y and U only
        dst[2 * i] = src[3 * i];
        dst[2 * i + 1] = src[3 * i + 1];
    }
    return IR_OK;
}

int yuv422_to_rgb(const uint8_t* src, int pixel_num, uint8_t* dst)
{
    if (refused("yuv422_to_rgb", src, pixel_num, dst))
        return IR_ERROR_PARAM;
    size_t n = static_cast<size_t>(pixel_num);
    size_t i = 0;
    for (; i + 2 <= n; i += 2)
    {
        const uint8_t* p = src + 2 * i;
        yuv_pixel_to_rgb(p[0], p[1], p[3], dst + 3 * i);
        yuv_pixel_to_rgb(p[2], p[1], p[3], dst + 3 * i + 3);
    }
    // The lone pixel carries no V, so neutral 128 takes its place and the V terms vanish.
    if (i < n)
        yuv_pixel_to_rgb(src[2 * i], src[2 * i + 1], 128, dst + 3 * i);
    return IR_OK;
}

int rgb_to_bgr(const uint8_t* src, int pixel_num, uint8_t* dst)
{
    if (refused("rgb_to_bgr", src, pixel_num, dst))
        return IR_ERROR_PARAM;
    irparse_kernels()->swap13(src, static_cast<size_t>(pixel_num), dst);
    return IR_OK;
}
