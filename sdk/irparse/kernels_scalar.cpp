// The portable kernels: the reference every SIMD variant must equal byte for byte.
#include "irparse_kernels.h"

#include <string.h>

namespace
{

void min_max_u16_scalar(const uint16_t* src, size_t n, uint16_t* low, uint16_t* high)
{
    uint16_t lo = src[0];
    uint16_t hi = src[0];
    for (size_t i = 1; i < n; ++i)
    {
        lo = src[i] < lo ? src[i] : lo;
        hi = src[i] > hi ? src[i] : hi;
    }
    *low = lo;
    *high = hi;
}

void stretch_index_scalar(const uint16_t* src, size_t n, const y14_stretch_t* stretch,
                          uint8_t* index)
{
    const uint32_t low = stretch->low;
    const uint32_t scale = stretch->scale;
    for (size_t i = 0; i < n; ++i)
        index[i] = static_cast<uint8_t>(((src[i] - low) * scale + 0x8000u) >> 16);
}

void lookup3_scalar(const uint8_t* index, size_t n, const uint32_t* table, uint8_t* dst)
{
    // Four bytes stored for each pixel, the fourth overwritten by the next pixel; the last
    // pixel is stored as three so nothing lands past the destination.
    size_t i = 0;
    for (; i + 1 < n; ++i)
        memcpy(dst + 3 * i, &table[index[i]], 4);
    if (i < n)
        memcpy(dst + 3 * i, &table[index[i]], 3);
}

void swap13_scalar(const uint8_t* src, size_t n, uint8_t* dst)
{
    for (size_t i = 0; i < n; ++i)
    {
        dst[3 * i] = src[3 * i + 2];
        dst[3 * i + 1] = src[3 * i + 1];
        dst[3 * i + 2] = src[3 * i];
    }
}

}  // namespace

void irparse_fill_scalar(irparse_kernels_t* k)
{
    k->min_max_u16 = min_max_u16_scalar;
    k->stretch_index = stretch_index_scalar;
    k->lookup3 = lookup3_scalar;
    k->swap13 = swap13_scalar;
}
