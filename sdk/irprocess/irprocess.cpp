// libirprocess: pseudo-colour mapping and the geometric transforms.
#include "sdk/irprocess.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "image_scalar.h"
#include "image_simd.h"
#include "irprocess_kernels.h"
#include "irprocess_log.h"
#include "y14_stretch.h"
#include "yuv422_rgb.h"

namespace {

// One pixel of n bytes, moved as a unit.
template <int n> struct pixel_t {
    uint8_t b[n];
};

// The side of the square tiles of the transposes: both tiles stay in the first-level cache.
const int tile = 32;

// The instruction-set level of every call: -1 until the first call works it out. Written by
// the first call (all first calls store the same value, so a race between them is harmless)
// and by irprocess_simd_force; read by every call. std::atomic, relaxed: the value alone
// matters, it orders nothing else.
std::atomic<int> irprocess_level{-1};

const irprocess_kernels_t* kernels(void)
{
    return irprocess_kernels_of(irprocess_simd_level());
}

bool refuse_map(const void* src, int pixel_num, const void* palette, const void* dst,
                const char* name)
{
    if (src == nullptr || dst == nullptr || palette == nullptr || pixel_num <= 0) {
        IRPROCESS_LOG(SDK_LOG_ERROR, "%s: refused (null buffer or pixel count %d)", name,
                      pixel_num);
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
    // Each output pixel is written from its source pixel once, in an order the kernels choose:
    // a picture that shares bytes with its result would be read after being overwritten.
    const size_t size = static_cast<size_t>(res.width) * res.height * static_cast<size_t>(bytes);
    const uintptr_t from = reinterpret_cast<uintptr_t>(src);
    const uintptr_t to = reinterpret_cast<uintptr_t>(dst);
    if (from < to + size && to < from + size) {
        IRPROCESS_LOG(SDK_LOG_ERROR,
                      "%s: refused (the source and the destination overlap: it does not work in "
                      "place)",
                      name);
        return 0;
    }
    return bytes;
}

const irprocess_kernels_t scalar_kernels = {
    irprocess_reverse2_scalar, irprocess_reverse3_scalar,   irprocess_turn2_scalar,
    irprocess_turn3_scalar,    irprocess_yuyv_pairs_scalar,
};

const irprocess_kernels_t vector_kernels = {
    simd_reverse2, simd_reverse3, simd_turn2, simd_turn3, simd_yuyv_pairs,
};

typedef void (*turn_kernel_t)(const uint8_t*, int, int, bool, uint8_t*);

int turn(const void* src, image_res_t res, int format, void* dst, bool clockwise, const char* name)
{
    int bytes = check_geometry(src, res, format, dst, name);
    if (bytes == 0) {
        return IR_ERROR_PARAM;
    }
    const irprocess_kernels_t* k = kernels();
    turn_kernel_t kernel = bytes == 2 ? k->turn2 : k->turn3;
    kernel(static_cast<const uint8_t*>(src), res.width, res.height, clockwise,
           static_cast<uint8_t*>(dst));
    return IR_OK;
}

// Y14 to YUYV through a YUV palette: each pixel its entry's Y, a pixel pair the rounded mean
// of its two entries' U and V.
void map_yuyv(const uint16_t* src, int pixel_num, const uint8_t* palette, uint8_t* dst)
{
    int level = irprocess_simd_level();
    const irprocess_kernels_t* k = irprocess_kernels_of(level);
    uint32_t wide[256];
    y14_widen_palette(palette, wide);
    y14_stretch_t s = y14_stretch_at(src, pixel_num, level);
    uint8_t levels[Y14_CHUNK];
    // the chunk is even, so pixel pairs never straddle two chunks
    for (int i = 0; i < pixel_num; i += Y14_CHUNK) {
        int count = pixel_num - i < Y14_CHUNK ? pixel_num - i : Y14_CHUNK;
        y14_levels_at(&s, src + i, count, levels, level);
        k->yuyv_pairs(levels, count & ~1, wide, dst + 2 * static_cast<size_t>(i));
        if (count & 1) {
            // an odd last pixel is a pair of its own, written as far as the destination reaches
            const uint8_t* a = palette + 3 * levels[count - 1];
            uint8_t* out = dst + 2 * static_cast<size_t>(i + count - 1);
            out[0] = a[0];
            out[1] = a[1];
        }
    }
}

// Where the display's mirror or flip and then its turn put a pixel, as one move. Source (x, y)
// of a w x h picture lands at: NONE (x, y), MIRROR (w-1-x, y), FLIP (x, h-1-y), HALF
// (w-1-x, h-1-y); and in an h x w picture at LEFT (y, w-1-x), RIGHT (h-1-y, x), TRANSPOSE (y, x),
// ANTI (h-1-y, w-1-x).
enum orient_t {
    ORIENT_NONE,
    ORIENT_MIRROR,
    ORIENT_FLIP,
    ORIENT_HALF,
    ORIENT_LEFT,
    ORIENT_RIGHT,
    ORIENT_TRANSPOSE,
    ORIENT_ANTI
};

orient_t orient_of(int mirror_flip, int rotate)
{
    // rows: none, mirror, flip, mirror then flip; columns: no turn, left, right, by 180
    static const orient_t table[4][4] = {
        {ORIENT_NONE, ORIENT_LEFT, ORIENT_RIGHT, ORIENT_HALF},
        {ORIENT_MIRROR, ORIENT_TRANSPOSE, ORIENT_ANTI, ORIENT_FLIP},
        {ORIENT_FLIP, ORIENT_ANTI, ORIENT_TRANSPOSE, ORIENT_MIRROR},
        {ORIENT_HALF, ORIENT_RIGHT, ORIENT_LEFT, ORIENT_NONE},
    };
    int m = mirror_flip >= 0 && mirror_flip <= 3 ? mirror_flip : 0;
    int r = rotate >= 0 && rotate <= 3 ? rotate : 0;
    return table[m][r];
}

// The two moves that no single step makes: across the main diagonal, or the other one. Tiled,
// so that both pictures stay in the first-level cache.
template <int n> void transpose_pixels(const uint8_t* src, int w, int h, bool anti, uint8_t* dst)
{
    const pixel_t<n>* in = reinterpret_cast<const pixel_t<n>*>(src);
    pixel_t<n>* out = reinterpret_cast<pixel_t<n>*>(dst);
    for (int y0 = 0; y0 < h; y0 += tile) {
        int y1 = y0 + tile < h ? y0 + tile : h;
        for (int x0 = 0; x0 < w; x0 += tile) {
            int x1 = x0 + tile < w ? x0 + tile : w;
            for (int x = x0; x < x1; x++) {
                for (int y = y0; y < y1; y++) {
                    const pixel_t<n>& p = in[static_cast<size_t>(y) * w + x];
                    if (anti) {
                        out[static_cast<size_t>(w - 1 - x) * h + (h - 1 - y)] = p;
                    } else {
                        out[static_cast<size_t>(x) * h + y] = p;
                    }
                }
            }
        }
    }
}

// The picture of n-byte pixels moved as orient says, src to dst (never the same buffer).
void move_pixels(const uint8_t* src, int w, int h, int n, orient_t orient, uint8_t* dst)
{
    const irprocess_kernels_t* k = kernels();
    const size_t count = static_cast<size_t>(w) * h;
    const size_t row = static_cast<size_t>(w) * n;
    void (*reverse)(const uint8_t*, size_t, uint8_t*) = n == 2 ? k->reverse2 : k->reverse3;
    switch (orient) {
    case ORIENT_NONE:
        std::memcpy(dst, src, count * n);
        break;
    case ORIENT_MIRROR:
        for (int y = 0; y < h; y++) {
            reverse(src + y * row, static_cast<size_t>(w), dst + y * row);
        }
        break;
    case ORIENT_FLIP:
        for (int y = 0; y < h; y++) {
            std::memcpy(dst + static_cast<size_t>(y) * row,
                        src + static_cast<size_t>(h - 1 - y) * row, row);
        }
        break;
    case ORIENT_HALF:
        reverse(src, count, dst);
        break;
    case ORIENT_LEFT:
    case ORIENT_RIGHT:
        (n == 2 ? k->turn2 : k->turn3)(src, w, h, orient == ORIENT_RIGHT, dst);
        break;
    case ORIENT_TRANSPOSE:
    case ORIENT_ANTI:
        if (n == 2) {
            transpose_pixels<2>(src, w, h, orient == ORIENT_ANTI, dst);
        } else {
            transpose_pixels<3>(src, w, h, orient == ORIENT_ANTI, dst);
        }
        break;
    }
}

// A w x h Y14 picture mapped to 3-byte pixels and mirrored, flipped or both on the way: row by
// row, each source row's levels looked up into its destination row, forwards or backwards. No
// picture between: the samples are read once, the pixels written once.
void map3_rows(const uint16_t* src, int w, int h, orient_t orient, const uint32_t* wide,
               uint8_t* dst, int level)
{
    y14_stretch_t s = y14_stretch_at(src, w * h, level);
    const bool mirrored = orient == ORIENT_MIRROR || orient == ORIENT_HALF;
    const bool flipped = orient == ORIENT_FLIP || orient == ORIENT_HALF;
    uint8_t levels[Y14_CHUNK];
    uint8_t planes[3 * 256];
    const uint8_t* byte_planes = y14_planes_at(wide, planes, level);
    for (int y = 0; y < h; y++) {
        const uint16_t* row = src + static_cast<size_t>(flipped ? h - 1 - y : y) * w;
        uint8_t* out_row = dst + static_cast<size_t>(y) * w * 3;
        // a row longer than a chunk goes in pieces: the last piece of the source row is the
        // first of a mirrored destination row
        for (int x = 0; x < w; x += Y14_CHUNK) {
            int count = w - x < Y14_CHUNK ? w - x : Y14_CHUNK;
            if (mirrored) {
                y14_levels_at(&s, row + (w - x - count), count, levels, level);
                y14_lookup3_at(levels, count, wide, byte_planes, true,
                               out_row + 3 * static_cast<size_t>(x), level);
            } else {
                y14_levels_at(&s, row + x, count, levels, level);
                y14_lookup3_at(levels, count, wide, byte_planes, false,
                               out_row + 3 * static_cast<size_t>(x), level);
            }
        }
    }
}

// The grey levels 0..255 as RGB and as limited-range YUV (as libirparse's y14_to_rgb and
// y14_to_yuv444 give them), entries of 3 bytes.
void grey_palettes(uint8_t* rgb, uint8_t* yuv)
{
    for (int g = 0; g < 256; g++) {
        rgb[3 * g] = rgb[3 * g + 1] = rgb[3 * g + 2] = static_cast<uint8_t>(g);
        int y = ((16829 * g + 33039 * g + 6416 * g + 32768) >> 16) + 16;
        int u = ((-9714 * g - 19071 * g + 28784 * g + 32768) >> 16) + 128;
        int v = ((28784 * g - 24103 * g - 4681 * g + 32768) >> 16) + 128;
        yuv[3 * g] = static_cast<uint8_t>(y < 0 ? 0 : (y > 255 ? 255 : y));
        yuv[3 * g + 1] = static_cast<uint8_t>(u < 0 ? 0 : (u > 255 ? 255 : u));
        yuv[3 * g + 2] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

} // namespace

void irprocess_reverse2_scalar(const uint8_t* src, size_t count, uint8_t* dst)
{
    image_reverse_scalar<2>(src, count, dst);
}

void irprocess_reverse3_scalar(const uint8_t* src, size_t count, uint8_t* dst)
{
    image_reverse_scalar<3>(src, count, dst);
}

void irprocess_turn2_scalar(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    image_turn_scalar<2>(src, w, h, clockwise, dst);
}

void irprocess_turn3_scalar(const uint8_t* src, int w, int h, bool clockwise, uint8_t* dst)
{
    image_turn_scalar<3>(src, w, h, clockwise, dst);
}

void irprocess_yuyv_pairs_scalar(const uint8_t* levels, int count, const uint32_t* wide,
                                 uint8_t* dst)
{
    image_yuyv_pairs_scalar(levels, count, wide, dst);
}

const irprocess_kernels_t* irprocess_kernels_of(int level)
{
    return level == SIMD_SCALAR ? &scalar_kernels : &vector_kernels;
}

int irprocess_simd_level(void)
{
    int level = irprocess_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = simd_level_detect();
        irprocess_level.store(level, std::memory_order_relaxed);
    }
    return level;
}

int irprocess_simd_force(int level)
{
    int capped = simd_level_cap(level);
    irprocess_level.store(capped, std::memory_order_relaxed);
    return capped;
}

int y14_pseudocolor_mapping_rgb(const uint16_t* src, int pixel_num, const uint8_t* palette,
                                uint8_t* dst)
{
    if (refuse_map(src, pixel_num, palette, dst, "y14_pseudocolor_mapping_rgb")) {
        return IR_ERROR_PARAM;
    }
    uint32_t wide[256];
    y14_widen_palette(palette, wide);
    y14_map3_at(src, pixel_num, wide, dst, irprocess_simd_level());
    return IR_OK;
}

int y14_pseudocolor_mapping_yuv422(const uint16_t* src, int pixel_num, const uint8_t* palette,
                                   uint8_t* dst)
{
    if (refuse_map(src, pixel_num, palette, dst, "y14_pseudocolor_mapping_yuv422")) {
        return IR_ERROR_PARAM;
    }
    map_yuyv(src, pixel_num, palette, dst);
    return IR_OK;
}

int mirror(const void* src, image_res_t res, int format, void* dst)
{
    int bytes = check_geometry(src, res, format, dst, "mirror");
    if (bytes == 0) {
        return IR_ERROR_PARAM;
    }
    const irprocess_kernels_t* k = kernels();
    void (*reverse)(const uint8_t*, size_t, uint8_t*) = bytes == 2 ? k->reverse2 : k->reverse3;
    size_t row = static_cast<size_t>(res.width) * bytes;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* out = static_cast<uint8_t*>(dst);
    for (int y = 0; y < res.height; y++) {
        reverse(in + y * row, res.width, out + y * row);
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
        std::memcpy(out + static_cast<size_t>(y) * row,
                    in + static_cast<size_t>(res.height - 1 - y) * row, row);
    }
    return IR_OK;
}

int rotate_left_90(const void* src, image_res_t res, int format, void* dst)
{
    return turn(src, res, format, dst, false, "rotate_left_90");
}

int rotate_right_90(const void* src, image_res_t res, int format, void* dst)
{
    return turn(src, res, format, dst, true, "rotate_right_90");
}

int rotate_180(const void* src, image_res_t res, int format, void* dst)
{
    int bytes = check_geometry(src, res, format, dst, "rotate_180");
    if (bytes == 0) {
        return IR_ERROR_PARAM;
    }
    // turned by 180, a picture is its pixels in reverse order
    const irprocess_kernels_t* k = kernels();
    size_t count = static_cast<size_t>(res.width) * res.height;
    (bytes == 2 ? k->reverse2 : k->reverse3)(static_cast<const uint8_t*>(src), count,
                                             static_cast<uint8_t*>(dst));
    return IR_OK;
}

int y14_pseudocolor_mapping_bgr_rotate_right_90(const uint16_t* src, image_res_t res,
                                                const uint8_t* palette, uint16_t* work,
                                                uint8_t* dst)
{
    int pixel_num = res.width * res.height;
    if (refuse_map(src, pixel_num, palette, dst, "y14_pseudocolor_mapping_bgr_rotate_right_90") ||
        work == nullptr) {
        return IR_ERROR_PARAM;
    }
    // The samples are turned first (two bytes a pixel move faster than three), then mapped in
    // their new order: the stretch depends on the values only, not on where they stand.
    int level = irprocess_simd_level();
    irprocess_kernels_of(level)->turn2(reinterpret_cast<const uint8_t*>(src), res.width, res.height,
                                       true, reinterpret_cast<uint8_t*>(work));
    // The palette with its first and third byte of every entry exchanged: RGB entries give BGR.
    uint32_t wide[256];
    for (int i = 0; i < 256; i++) {
        wide[i] = palette[3 * i + 2] | static_cast<uint32_t>(palette[3 * i + 1]) << 8 |
                  static_cast<uint32_t>(palette[3 * i]) << 16;
    }
    y14_map3_at(work, pixel_num, wide, dst, level);
    return IR_OK;
}

int display_convert_orient(const void* src, image_res_t res, const display_sweep_t* how, void* work,
                           void* dst)
{
    const int pixel_num = res.width * res.height;
    const bool from_y14 = how != nullptr && how->in_format == PIXEL_FORMAT_Y14;
    const bool from_yuv = how != nullptr && how->in_format == PIXEL_FORMAT_YUV422;
    const int out = how != nullptr ? how->out_format : -1;
    const bool known = (from_y14 && out >= PIXEL_FORMAT_Y14 && out <= PIXEL_FORMAT_BGR) ||
                       (from_yuv && (out == PIXEL_FORMAT_YUV422 || out == PIXEL_FORMAT_RGB ||
                                     out == PIXEL_FORMAT_BGR));
    const bool mapped = from_y14 && out != PIXEL_FORMAT_Y14 && out != PIXEL_FORMAT_YUV444;
    if (src == nullptr || work == nullptr || dst == nullptr || pixel_num <= 0 || !known ||
        (mapped && how->palette != 0 &&
         (out == PIXEL_FORMAT_YUV422 ? how->yuv_palette : how->rgb_palette) == nullptr)) {
        IRPROCESS_LOG(SDK_LOG_ERROR,
                      "display_convert_orient: refused (null buffer, %ux%u, format %d to %d)",
                      res.width, res.height, how != nullptr ? how->in_format : -1, out);
        return IR_ERROR_PARAM;
    }
    const orient_t orient = orient_of(how->mirror_flip, how->rotate);
    const int w = res.width;
    const int h = res.height;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    uint8_t* tmp = static_cast<uint8_t*>(work);
    uint8_t* to = static_cast<uint8_t*>(dst);

    // Moves of two bytes a pixel that need no conversion at all.
    if (out == PIXEL_FORMAT_Y14 || (from_yuv && out == PIXEL_FORMAT_YUV422)) {
        move_pixels(in, w, h, 2, orient, to);
        return IR_OK;
    }
    if (from_yuv) {
        // The chroma of a pair belongs to the pair as the camera sent it: converted first.
        yuv422_rgb_at(in, pixel_num, tmp, out == PIXEL_FORMAT_BGR, irprocess_simd_level());
        move_pixels(tmp, w, h, 3, orient, to);
        return IR_OK;
    }
    uint8_t grey_rgb[256 * 3];
    uint8_t grey_yuv[256 * 3];
    grey_palettes(grey_rgb, grey_yuv);
    const uint16_t* samples = static_cast<const uint16_t*>(src);
    if (out == PIXEL_FORMAT_YUV422) {
        // Pixel pairs share their chroma in the picture's own order: mapped, then moved.
        map_yuyv(samples, pixel_num, how->palette != 0 ? how->yuv_palette : grey_yuv, tmp);
        move_pixels(tmp, w, h, 2, orient, to);
        return IR_OK;
    }
    // Each pixel on its own: the samples are moved (the stretch depends on the values alone,
    // not on where they stand), then mapped in their new order straight into dst.
    const uint8_t* palette = out == PIXEL_FORMAT_YUV444 ? grey_yuv
                             : how->palette != 0        ? how->rgb_palette
                                                        : grey_rgb;
    uint32_t wide[256];
    for (int i = 0; i < 256; i++) {
        const uint8_t* e = palette + 3 * i;
        const bool bgr = out == PIXEL_FORMAT_BGR;
        wide[i] = e[bgr ? 2 : 0] | static_cast<uint32_t>(e[1]) << 8 |
                  static_cast<uint32_t>(e[bgr ? 0 : 2]) << 16;
    }
    const int level = irprocess_simd_level();
    if (orient == ORIENT_NONE || orient == ORIENT_MIRROR || orient == ORIENT_FLIP ||
        orient == ORIENT_HALF) {
        if (orient == ORIENT_NONE) {
            y14_map3_at(samples, pixel_num, wide, to, level);
        } else {
            map3_rows(samples, w, h, orient, wide, to, level);
        }
        return IR_OK;
    }
    move_pixels(in, w, h, 2, orient, tmp);
    y14_map3_at(reinterpret_cast<const uint16_t*>(tmp), pixel_num, wide, to, level);
    return IR_OK;
}
