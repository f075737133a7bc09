// The linear stretch of a Y14 frame onto 0..255 that both image libraries use for grey levels
// and palette indices: the frame's lowest sample becomes 0, its highest 255, values between
// are scaled linearly and rounded to the nearest level; a frame of one value is 0 throughout.
#ifndef QUILLET_SDK_Y14_STRETCH_H
#define QUILLET_SDK_Y14_STRETCH_H

#include <stdint.h>

typedef struct y14_stretch_t {
    uint16_t low;  // the frame's lowest sample
    float scale;   // 255 / (highest - lowest), 0 for a one-value frame
} y14_stretch_t;

// The stretch of pixel_num samples (pixel_num > 0).
inline y14_stretch_t y14_stretch_of(const uint16_t* src, int pixel_num)
{
    uint16_t low = 0xFFFF;
    uint16_t high = 0;
    for (int i = 0; i < pixel_num; i++) {
        uint16_t v = src[i];
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    y14_stretch_t s;
    s.low = low;
    s.scale = high > low ? 255.0f / static_cast<float>(high - low) : 0.0f;
    return s;
}

// The level of one sample of the frame the stretch was taken from.
inline uint8_t y14_stretch_level(const y14_stretch_t* s, uint16_t v)
{
    return static_cast<uint8_t>(static_cast<int>(static_cast<float>(v - s->low) * s->scale + 0.5f));
}

#endif
