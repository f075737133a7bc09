// Helpers of the image-library tests: instruction-set levels to run through, destinations
// with guard bytes around them.
#ifndef QUILLET_TESTS_IMAGE_TEST_SUPPORT_H
#define QUILLET_TESTS_IMAGE_TEST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "irparse_kernels.h"
#include "irprocess_kernels.h"
#include "simd_level.h"

// Every level this processor runs, scalar first.
inline std::vector<int> supported_levels()
{
    std::vector<int> levels;
    for (int level = SIMD_SCALAR; level <= simd_level_detect(); ++level)
        levels.push_back(level);
    return levels;
}

inline const char* level_name(int level)
{
    static const char* const names[] = {"scalar", "sse2", "ssse3", "avx2"};
    return level >= 0 && level <= SIMD_AVX2 ? names[level] : "?";
}

// Makes both libraries run at one level for as long as it lives.
struct forced_level_t {
    explicit forced_level_t(int level)
    {
        irparse_simd_force(level);
        irprocess_simd_force(level);
    }
    ~forced_level_t()
    {
        irparse_simd_force(simd_level_detect());
        irprocess_simd_force(simd_level_detect());
    }
    forced_level_t(const forced_level_t&) = delete;
    forced_level_t& operator=(const forced_level_t&) = delete;
};

// A destination of size bytes with guard bytes on both sides, all filled with one value.
struct guarded_t {
    static constexpr size_t guard = 64;
    static constexpr uint8_t fill = 0xa5;
    std::vector<uint8_t> bytes;

    explicit guarded_t(size_t size) : bytes(size + 2 * guard, fill) {}
    uint8_t* data()
    {
        return bytes.data() + guard;
    }
    size_t size() const
    {
        return bytes.size() - 2 * guard;
    }
    std::vector<uint8_t> inside() const
    {
        return std::vector<uint8_t>(bytes.begin() + guard, bytes.end() - guard);
    }
    // True when nothing outside the destination was written.
    bool guards_intact() const
    {
        for (size_t i = 0; i < guard; ++i)
            if (bytes[i] != fill || bytes[bytes.size() - 1 - i] != fill)
                return false;
        return true;
    }
    // True when nothing at all was written.
    bool untouched() const
    {
        for (uint8_t b : bytes)
            if (b != fill)
                return false;
        return true;
    }
};

#endif
