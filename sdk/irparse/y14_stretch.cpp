// The Y14 stretch shared by the grey conversions here and libirprocess's palette mapping.
#include "irparse_kernels.h"

#include <string.h>

y14_stretch_t irparse_y14_stretch(const uint16_t* src, size_t n)
{
    uint16_t low = 0;
    uint16_t high = 0;
    irparse_kernels()->min_max_u16(src, n, &low, &high);
    y14_stretch_t stretch{};
    stretch.low = low;
    uint32_t range = static_cast<uint32_t>(high - low);
    // Rounded to nearest, the hottest sample lands on 255 exactly: range * scale is within
    // range / 2 of 255 << 16, which the added 0x8000 absorbs.
    stretch.scale = range == 0 ? 0 : ((255u << 16) + range / 2) / range;
    return stretch;
}

void irparse_y14_lookup3(const uint16_t* src, size_t n, const uint32_t* table, uint8_t* dst)
{
    const irparse_kernels_t* k = irparse_kernels();
    const y14_stretch_t stretch = irparse_y14_stretch(src, n);
    // indices of one piece at a time, small enough to stay in the first-level cache
    const size_t piece = 2048;
    uint8_t index[piece];
    for (size_t done = 0; done < n; done += piece)
    {
        size_t count = n - done < piece ? n - done : piece;
        k->stretch_index(src + done, count, &stretch, index);
        k->lookup3(index, count, table, dst + 3 * done);
    }
}

void irparse_palette_table(const uint8_t* palette, uint32_t* table)
{
    for (int i = 0; i < 256; ++i)
    {
        table[i] = 0;
        memcpy(&table[i], palette + 3 * i, 3);
    }
}
