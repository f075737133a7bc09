// The portable kernels: the reference every SIMD variant must equal byte for byte.
#include "irprocess_kernels.h"

#include <string.h>

namespace
{

void reverse2_scalar(const uint8_t* src, size_t n, uint8_t* dst)
{
    for (size_t i = 0; i < n; ++i)
        memcpy(dst + 2 * i, src + 2 * (n - 1 - i), 2);
}

void reverse3_scalar(const uint8_t* src, size_t n, uint8_t* dst)
{
    for (size_t i = 0; i < n; ++i)
        memcpy(dst + 3 * i, src + 3 * (n - 1 - i), 3);
}

template <int Bytes, int Block>
void transpose_scalar(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                      ptrdiff_t dst_stride)
{
    for (int m = 0; m < Block; ++m)
        for (int k = 0; k < Block; ++k)
            memcpy(dst + m * dst_stride + k * Bytes, src + k * src_stride + m * Bytes, Bytes);
}

// Each pair as one 64-bit sum of four 16-bit fields, 2 Y0 | U0 + U1 + 1 | 2 Y1 | V0 + V1 + 1,
// halved and packed to Y0 U Y1 V.
void yuyv_pairs_scalar(const uint8_t* index, size_t pairs, const uint32_t* table, uint8_t* dst)
{
    uint64_t even[256];
    uint64_t odd[256];
    for (int i = 0; i < 256; ++i)
    {
        uint8_t e[4];
        memcpy(e, &table[i], 4);
        uint64_t uv = (uint64_t{e[1]} << 16) | (uint64_t{e[2]} << 48);
        even[i] = (uint64_t{e[0]} << 1) | uv;
        odd[i] = (uint64_t{e[0]} << 33) | uv;
    }
    const uint64_t round_up = (uint64_t{1} << 16) | (uint64_t{1} << 48);
    for (size_t p = 0; p < pairs; ++p)
    {
        uint64_t s = even[index[2 * p]] + odd[index[2 * p + 1]] + round_up;
        s = (s >> 1) & 0x00ff00ff00ff00ffu;
        s = (s | (s >> 8)) & 0x0000ffff0000ffffu;
        uint8_t out[4] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                          static_cast<uint8_t>(s >> 32), static_cast<uint8_t>(s >> 40)};
        memcpy(dst + 4 * p, out, 4);
    }
}

}  // namespace

void irproc_fill_scalar(irproc_kernels_t* k)
{
    k->reverse2 = reverse2_scalar;
    k->reverse3 = reverse3_scalar;
    k->transpose2 = transpose_scalar<2, 8>;
    k->transpose3 = transpose_scalar<3, 4>;
    k->block2 = 8;
    k->block3 = 4;
    k->yuyv_pairs = yuyv_pairs_scalar;
}
