// Prints the view's palettes as the internal library has them, one line each: the name, then its
// 256 colours as 1536 hexadecimal digits (blue, green, red, coldest first). The element's test
// colours its reference pictures with them.
#include <cstdio>

#include "quillet/internal/palettes.h"

int main()
{
    for (int p = 0; p < VIEW_PALETTES; ++p) {
        const view_palette_t palette = static_cast<view_palette_t>(p);
        std::printf("%s ", view_palette_name(palette));
        for (uint8_t byte : view_palette_colours(palette)) {
            std::printf("%02x", byte);
        }
        std::printf("\n");
    }
    return 0;
}
