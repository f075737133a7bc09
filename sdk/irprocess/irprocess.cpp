// libirprocess: pseudo-colour mapping and the geometric transforms.
#include "sdk/irprocess.h"

#include <cstring>

#include "irprocess_log.h"
#include "y14_stretch.h"

namespace {

// One pixel of n bytes, moved as a unit.
template <int n>
struct pixel_t {
    uint8_t b[n];
};

// The side of the square tiles of the 90-degree turns: both tiles stay in the first-level cache.
const int tile = 32;

bool refuse_map(const void* src, int pixel_num, const void* palette, const void* dst, const char* name)
{
    if (src == nullptr || dst == nullptr || palette == nullptr || pixel_num <= 0) {
        IRPROCESS_LOG(SDK_LOG_ERROR, "%s: refused (null buffer or pixel count %d)", name, pixel_num);
        return true;
    }
    return false;
}

int pixel_bytes(int format)
{
    switch (format) {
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

// The pixel size of a geometric call, or 0 when it is refused.
int check_geometry(const void* src, image_res_t res, int format, const void* dst, const char* name)
{
    int bytes = pixel_bytes(format);
    if (src == nullptr || dst == nullptr || res.width == 0 || res.height == 0 || bytes == 0) {
        IRPROCESS_LOG(SDK_LOG_ERROR, "%s: refused (null buffer, %ux%u, format %d)", name, res.width,
                      res.height, format);
        return 0;
    }
    return bytes;
}

template <int n>
void mirror_pixels(const uint8_t* src, int w, int h, uint8_t* dst)
{
    for (int y = 0; y < h; y++) {
        const pixel_t<n>* in = reinterpret_cast<const pixel_t<n>*>(src) + static_cast<size_t>(y) * w;
        pixel_t<n>* out = reinterpret_cast<pixel_t<n>*>(dst) + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; x++) {
            out[x] = in[w - 1 - x];
        }
    }
}

template <int n>
void rotate_180_pixels(const uint8_t* src, int w, int h, uint8_t* dst)
{
    size_t count = static_cast<size_t>(w) * h;
    const pixel_t<n>* in = reinterpret_cast<const pixel_t<n>*>(src);
    pixel_t<n>* out = reinterpret_cast<pixel_t<n>*>(dst);
    for (size_t i = 0; i < count; i++) {
        out[i] = in[count - 1 - i];
    }
}

// Turned clockwise (right) or anticlockwise: the result is h wide and w high. Clockwise, source
// (x, y) lands at (h - 1 - y, x); anticlockwise at (y, w - 1 - x).
template <int n, bool clockwise>
void rotate_90_pixels(const uint8_t* src, int w, int h, uint8_t* dst)
{
    const pixel_t<n>* in = reinterpret_cast<const pixel_t<n>*>(src);
    pixel_t<n>* out = reinterpret_cast<pixel_t<n>*>(dst);
    for (int y0 = 0; y0 < h; y0 += tile) {
        int y1 = y0 + tile < h ? y0 + tile : h;
        for (int x0 = 0; x0 < w; x0 += tile) {
            int x1 = x0 + tile < w ? x0 + tile : w;
            for (int x = x0; x < x1; x++) {
                pixel_t<n>* row = clockwise ? out + static_cast<size_t>(x) * h + (h - 1)
                                            : out + static_cast<size_t>(w - 1 - x) * h;
                for (int y = y0; y < y1; y++) {
                    const pixel_t<n>& p = in[static_cast<size_t>(y) * w + x];
                    if (clockwise) {
                        *(row - y) = p;
                    } else {
                        row[y] = p;
                    }
                }
            }
        }
    }
}

}  // namespace

int y14_pseudocolor_mapping_rgb(const uint16_t* src, int pixel_num, const uint8_t* palette,
                                uint8_t* dst)
{
    if (refuse_map(src, pixel_num, palette, dst, "y14_pseudocolor_mapping_rgb")) {
        return IR_ERROR_PARAM;
    }
    y14_stretch_t s = y14_stretch_of(src, pixel_num);
    // Each entry as four bytes, so that a pixel is one store; the fourth byte is overwritten by
    // the next pixel, and the last pixel is written byte by byte so nothing lands past dst.
    uint32_t wide[256];
    for (int i = 0; i < 256; i++) {
        std::memcpy(&wide[i], palette + 3 * i, 3);
        reinterpret_cast<uint8_t*>(&wide[i])[3] = 0;
    }
    int last = pixel_num - 1;
    for (int i = 0; i < last; i++) {
        std::memcpy(dst + 3 * i, &wide[y14_stretch_level(&s, src[i])], 4);
    }
    std::memcpy(dst + 3 * last, palette + 3 * y14_stretch_level(&s, src[last]), 3);
    return IR_OK;
}

int y14_pseudocolor_mapping_yuv422(const uint16_t* src, int pixel_num, const uint8_t* palette,
                                   uint8_t* dst)
{
    if (refuse_map(src, pixel_num, palette, dst, "y14_pseudocolor_mapping_yuv422")) {
        return IR_ERROR_PARAM;
    }
    y14_stretch_t s = y14_stretch_of(src, pixel_num);
    int i = 0;
    for (; i + 1 < pixel_num; i += 2) {
        const uint8_t* a = palette + 3 * y14_stretch_level(&s, src[i]);
        const uint8_t* b = palette + 3 * y14_stretch_level(&s, src[i + 1]);
        uint8_t* out = dst + 2 * i;
        out[0] = a[0];
        out[1] = static_cast<uint8_t>((a[1] + b[1] + 1) / 2);
        out[2] = b[0];
        out[3] = static_cast<uint8_t>((a[2] + b[2] + 1) / 2);
    }
    if (i < pixel_num) {
        const uint8_t* a = palette + 3 * y14_stretch_level(&s, src[i]);
        dst[2 * i] = a[0];
        dst[2 * i + 1] = a[1];
    }
    return IR_OK;
}

int mirror(const void* src, image_res_t res, int format, void* dst)
{
    int bytes = check_geometry(src, res, format, dst, "mirror");
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    if (bytes == 2) {
        mirror_pixels<2>(in, res.width, res.height, out);
    } else if (bytes == 3) {
        mirror_pixels<3>(in, res.width, res.height, out);
    } else {
        return IR_ERROR_PARAM;
    }
    return IR_OK;
}

int flip(const void* src, image_res_t res, int format, void* dst)
{
    int bytes = check_geometry(src, res, format, dst, "flip");
    if (bytes == 0) {
        return IR_ERROR_PARAM;
    }
    size_t row = static_cast<size_t>(res.width) * bytes;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    for (int y = 0; y < res.height; y++) {
        std::memcpy(out + static_cast<size_t>(y) * row, in + static_cast<size_t>(res.height - 1 - y) * row, row);
    }
    return IR_OK;
}

int rotate_left_90(const void* src, image_res_t res, int format, void* dst)
{
    int bytes = check_geometry(src, res, format, dst, "rotate_left_90");
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    if (bytes == 2) {
        rotate_90_pixels<2, false>(in, res.width, res.height, out);
    } else if (bytes == 3) {
        rotate_90_pixels<3, false>(in, res.width, res.height, out);
    } else {
        return IR_ERROR_PARAM;
    }
    return IR_OK;
}

int rotate_right_90(const void* src, image_res_t res, int format, void* dst)
{
    int bytes = check_geometry(src, res, format, dst, "rotate_right_90");
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    if (bytes == 2) {
        rotate_90_pixels<2, true>(in, res.width, res.height, out);
    } else if (bytes == 3) {
        rotate_90_pixels<3, true>(in, res.width, res.height, out);
    } else {
        return IR_ERROR_PARAM;
    }
    return IR_OK;
}

int rotate_180(const void* src, image_res_t res, int format, void* dst)
{
    int bytes = check_geometry(src, res, format, dst, "rotate_180");
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    if (bytes == 2) {
        rotate_180_pixels<2>(in, res.width, res.height, out);
    } else if (bytes == 3) {
        rotate_180_pixels<3>(in, res.width, res.height, out);
    } else {
        return IR_ERROR_PARAM;
    }
    return IR_OK;
}
