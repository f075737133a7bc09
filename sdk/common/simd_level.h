// The two levels of the image libraries' kernels. The vector level runs Highway's best target for
// this processor, picked once at run time (one build runs on every x86-64 and every arm64); where
// no vector target applies, Highway's scalar target runs the scalar kernels.
#ifndef QUILLET_SDK_SIMD_LEVEL_H
#define QUILLET_SDK_SIMD_LEVEL_H

enum {
    SIMD_SCALAR = 0, // portable C++, the reference every vector target must equal
    SIMD_VECTOR = 1  // Highway's dispatch
};

// The level a library starts at.
inline int simd_level_detect(void)
{
    return SIMD_VECTOR;
}

// A wanted level, kept to the two there are.
inline int simd_level_cap(int wanted)
{
    return wanted <= SIMD_SCALAR ? SIMD_SCALAR : SIMD_VECTOR;
}

#endif
