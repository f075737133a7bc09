// The display pass (palette, BGR, mirror then flip: the sweep the display runs) on the product's
// 256 x 192 Y14 picture, a given number of times, on the scalar or the vector kernels: a program
// to count instructions of, under an emulator or a counter (scripts/count-arm64-instructions.sh).
// Two runs that differ only in the number of passes give the instructions of one pass.
//
//   display_count scalar|vector PASSES
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdint.h>
#include <vector>

#include "irprocess_kernels.h"
#include "pipeline/palettes.h"
#include "sdk/irprocess.h"

int main(int argc, char** argv)
{
    char* end = nullptr;
    long passes = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
    bool scalar = argc == 3 && std::strcmp(argv[1], "scalar") == 0;
    bool vector = argc == 3 && std::strcmp(argv[1], "vector") == 0;
    if ((!scalar && !vector) || end == nullptr || *end != '\0' || passes < 0 || passes > 1000000) {
        std::fprintf(stderr, "usage: display_count scalar|vector PASSES (0 to 1000000)\n");
        return 2;
    }
    irprocess_simd_force(scalar ? SIMD_SCALAR : SIMD_VECTOR);
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> sample(0, 16383);
    std::vector<uint16_t> frame(256 * 192);
    for (uint16_t& s : frame) {
        s = static_cast<uint16_t>(sample(gen));
    }
    std::vector<uint8_t> tmp(256 * 192 * 3), out(256 * 192 * 3);
    display_sweep_t how = {PIXEL_FORMAT_Y14,
                           PIXEL_FORMAT_BGR,
                           1,
                           pseudocolor_rgb_palette,
                           pseudocolor_yuv_palette,
                           3,
                           0};
    unsigned sum = 0;
    for (long i = 0; i < passes; i++) {
        if (display_convert_orient(frame.data(), {256, 192}, &how, tmp.data(), out.data()) !=
            IR_OK) {
            std::fprintf(stderr, "display_count: the pass was refused\n");
            return 1;
        }
        sum += out[static_cast<size_t>(i) % out.size()];
    }
    std::printf("%ld passes, %s kernels, check %u\n", passes, scalar ? "scalar" : "vector", sum);
    return 0;
}
