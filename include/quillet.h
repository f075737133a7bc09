// quillet: the host's interface.
//
// Load the library, call Init once to start capture in the background, then call ExpData
// whenever the newest frame is wanted. Both are safe to call at any moment and from any
// thread; a second Init in the same process starts nothing.
#ifndef QUILLET_H
#define QUILLET_H

#ifdef __cplusplus
extern "C" {
#endif

// The library's own sources define QUILLET_BUILD and mark the definitions for export.
#if defined(_WIN32) && !defined(QUILLET_BUILD)
#define QUILLET_API __declspec(dllimport)
#else
#define QUILLET_API
#endif

// Starts capture on a thread of its own and returns at once.
QUILLET_API void Init(void);

// Copies the newest frame out: *bgr_image receives 147456 bytes, a BGR picture of 192 columns
// by 256 rows (the camera picture pseudo-coloured and turned right), *temperature receives
// 98304 bytes, 256 x 192 raw temperatures (uint16, 1/16 kelvin, little-endian). Where there
// is no frame (before the first, after capture has ended) nothing is written.
QUILLET_API void ExpData(void** bgr_image, void** temperature);

#ifdef __cplusplus
}
#endif

#endif
