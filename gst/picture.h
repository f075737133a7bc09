// The picture that quilletsrc pushes in format picture: BGRx, the camera's picture in its palette,
// turned, mirrored and flipped as the capture command and the view turn theirs.
#ifndef QUILLET_GST_PICTURE_H
#define QUILLET_GST_PICTURE_H

#include <cstddef>
#include <cstdint>

#include "output/orient.h"

// Bytes of a picture in format picture: 256 x 192 (or 192 x 256) pixels of four bytes.
constexpr size_t picture_bgrx_bytes = 256 * 192 * 4;

// The width and height of the pushed picture in orientation o.
void picture_size(const view_orientation_t& o, int* width, int* height);

// The library's exported picture (BGR, 192 columns by 256 rows: the camera's picture turned
// right) laid back out as the temperature frame is, 256 x 192 BGRx (x 0xFF), into frame_bgrx.
void picture_from_exported(const uint8_t* exported_bgr, uint8_t* frame_bgrx);

// The object temperatures (256 x 192, NaN where a pixel has none) coloured as the view colours
// them, into frame_bgrx (256 x 192 BGRx): the palette bgr_palette (256 colours of blue, green,
// red, coldest first) over the frame's own range (its minimum to its maximum, widened to 0.1 K
// round its middle when narrower), a pixel without a temperature black.
void picture_from_celsius(const float* celsius, const uint8_t* bgr_palette, uint8_t* frame_bgrx);

// frame_bgrx (256 x 192 BGRx, the frame's layout) turned as o says into out (picture_size).
void picture_orient(const uint8_t* frame_bgrx, const view_orientation_t& o, uint8_t* out);

#endif
