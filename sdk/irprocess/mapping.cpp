/*
 * Colours 16-bit samples through a palette, into 3-byte pixels or packed YUV 4:2:2. Both entry
 * points reject bad arguments first, then expand the palette into a local table of 32-bit entries.
 * The RGB path hands all samples to one lookup call. The YUV path takes one stretch over the whole
 * input, then turns it piece by piece into 8-bit indices and pairs of indices into output.
 */
#include "sdk/irprocess.h"

#include "irprocess_kernels.h"
#include "irprocess_log.h"

namespace
{

bool refused(const char* function, const uint16_t* src, int pixel_num, const uint8_t* palette,
             const uint8_t* dst)
{
    if (src != nullptr && palette != nullptr && dst != nullptr && pixel_num > 0)
        return false;
    // The count is tested first, so a call with both faults is logged as a bad count.
    IRPROCESS_LOG(SDK_LOG_ERROR, "%s: %s", function,
                  pixel_num <= 0 ? "pixel count not positive" : "null buffer");
    return true;
}

}  // namespace

int y14_pseudocolor_mapping_rgb(const uint16_t* src, int pixel_num, const uint8_t* palette,
                                uint8_t* dst)
{
    if (refused("y14_pseudocolor_mapping_rgb", src, pixel_num, palette, dst))
        return IR_ERROR_PARAM;
    uint32_t table[256];
    irparse_palette_table(palette, table);
    irparse_y14_lookup3(src, static_cast<size_t>(pixel_num), table, dst);
    return IR_OK;
}

int y14_pseudocolor_mapping_yuv422(const uint16_t* src, int pixel_num, const uint8_t* palette,
                                   uint8_t* dst)
{
    if (refused("y14_pseudocolor_mapping_yuv422", src, pixel_num, palette, dst))
        return IR_ERROR_PARAM;
    const size_t n = static_cast<size_t>(pixel_num);
    uint32_t table[256];
    irparse_palette_table(palette, table);
    const irparse_kernels_t* parse = irparse_kernels();
    const irproc_kernels_t* proc = irproc_kernels();
    const y14_stretch_t stretch = irparse_y14_stretch(src, n);
    // indices of one piece at a time (an even count, so pairs never straddle two pieces)
    const size_t piece = 2048;
    uint8_t index[piece];
    for (size_t done = 0; done < n; done += piece)
    {
        size_t count = n - done < piece ? n - done : piece;
        parse->stretch_index(src + done, count, &stretch, index);
        if (count >= 2)
            proc->yuyv_pairs(index, count / 2, table, dst + 2 * done);
        // Only the last piece can be odd: 2049 pixels make pieces of 2048 and 1, and the lone
        // pixel fills bytes 4096 and 4097.
        if (count % 2 != 0)
        {
            // a lone last pixel has room for its Y and U only
            const uint8_t* entry = palette + 3 * index[count - 1];
            dst[2 * (done + count - 1)] = entry[0];
            dst[2 * (done + count - 1) + 1] = entry[1];
        }
    }
    return IR_OK;
}
