// A small PNG writer on top of zlib: the two kinds of picture the command line writes. It is
// ours rather than OpenCV's because OpenCV's Windows build carries no PNG codec.
#ifndef QUILLET_TOOLS_PNG_WRITE_H
#define QUILLET_TOOLS_PNG_WRITE_H

#include <cstdint>
#include <string>
#include <vector>

// Encodes a picture of width x height pixels, 3 bytes a pixel in the order blue, green, red
// with no gap between rows, as an 8-bit RGB PNG into *png. Returns 0, or -1 on bad
// dimensions or a zlib failure.
int png_encode_bgr8(const uint8_t* bgr, int width, int height, std::vector<uint8_t>* png);

// Encodes width x height 16-bit values, row after row, as a lossless 16-bit greyscale PNG
// into *png. Returns 0, or -1 on bad dimensions or a zlib failure.
int png_encode_gray16(const uint16_t* values, int width, int height, std::vector<uint8_t>* png);

// Writes bytes to path through a temporary file beside it and a rename, so that no reader
// ever finds half a picture. Returns 0, or -1 with a reason in *error.
int write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error);

#endif
