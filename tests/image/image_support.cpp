// What the image tests share.
#include "image_support.h"

#include <gtest/gtest.h>

#include "irparse_kernels.h"
#include "irprocess_kernels.h"

// Levels are consecutive integers, so counting up from scalar to the detected level lists what can
// run here, and for_each_level forces both libraries through that list. The guard helpers share
// one layout: 64 guard bytes, the destination, 64 guard bytes.
std::vector<int> image_levels(void)
{
    std::vector<int> levels;
    for (int level = SIMD_SCALAR; level <= simd_level_detect(); level++) {
        levels.push_back(level);
    }
    return levels;
}

std::string image_level_name(int level)
{
    static const char* const names[] = {"scalar", "sse2", "ssse3", "avx2"};
    return level >= 0 && level <= SIMD_AVX2 ? names[level] : "unknown";
}

void for_each_level(const std::function<void(int level)>& check)
{
    for (int level : image_levels()) {
        SCOPED_TRACE("level " + image_level_name(level));
        ASSERT_EQ(irparse_simd_force(level), level);
        ASSERT_EQ(irprocess_simd_force(level), level);
        // A fatal assertion inside check returns from check alone, so the remaining levels still
        // run.
        check(level);
    }
    irparse_simd_force(simd_level_detect());
    irprocess_simd_force(simd_level_detect());
}

guarded_t guarded(size_t size)
{
    guarded_t g;
    g.buf.assign(size + 2 * guard_bytes, guard_value);
    g.size = size;
    return g;
}

uint8_t* guarded_data(guarded_t* g)
{
    return g->buf.data() + guard_bytes;
}

std::vector<uint8_t> guarded_bytes(const guarded_t& g)
{
    return std::vector<uint8_t>(g.buf.begin() + guard_bytes, g.buf.begin() + guard_bytes + g.size);
}

bool guards_intact(const guarded_t& g)
{
    for (size_t i = 0; i < guard_bytes; i++) {
        // One index serves both sides: with size 6, i = 0 looks at bytes 0 and 70, and i = 63 at
        // bytes 63 and 133, the last of the buffer.
        if (g.buf[i] != guard_value || g.buf[guard_bytes + g.size + i] != guard_value) {
            return false;
        }
    }
    return true;
}

bool untouched(const guarded_t& g)
{
    for (uint8_t b : g.buf) {
        if (b != guard_value) {
            return false;
        }
    }
    return true;
}
