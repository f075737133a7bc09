/*
 * Encodes pixel buffers as PNG in memory and puts finished byte buffers on disk. Both public
 * encoders check their arguments, lay the pixels out as scanlines in PNG's sample order behind a
 * filter byte, and pass them to encode, which compresses them with zlib and wraps the result in
 * the signature and chunks. Writing a file is a separate step that takes any bytes. No state is
 * kept between calls; results go to the caller's vector.
 */
#include "output/png_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG stores every integer most significant byte first.
void put_u32(std::vector<uint8_t>* out, uint32_t v)
{
    out->push_back(static_cast<uint8_t>(v >> 24));
    out->push_back(static_cast<uint8_t>(v >> 16));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

// One chunk: length, type, data, and the CRC over type and data.
void put_chunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data, size_t size)
{
    // The length counts the data alone, so IEND stores 0 although the chunk takes 12 bytes.
    put_u32(out, static_cast<uint32_t>(size));
    // An index rather than a pointer, because the inserts below may move the vector's storage. It
    // is taken after the length, which the CRC must not cover.
    size_t type_at = out->size();
    out->insert(out->end(), type, type + 4);
    if (size > 0) {
        out->insert(out->end(), data, data + size);
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out->data() + type_at, static_cast<uInt>(4 + size));
    put_u32(out, static_cast<uint32_t>(crc));
}

// rows holds height scanlines, each a filter byte (0, none) and row_bytes of samples.
int encode(int width, int height, uint8_t bit_depth, uint8_t colour_type,
           const std::vector<uint8_t>& rows, std::vector<uint8_t>* png)
{
    // compressBound gives the worst case, so the buffer cannot be too small. compress2 then
    // overwrites packed_size with the length really used.
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, rows.data(), static_cast<uLong>(rows.size()), 6) !=
        Z_OK) {
        return -1;
    }
    uint8_t header[13];
    uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    const uint8_t fields[13] = {static_cast<uint8_t>(w >> 24),
                                static_cast<uint8_t>(w >> 16),
                                static_cast<uint8_t>(w >> 8),
                                static_cast<uint8_t>(w),
                                static_cast<uint8_t>(h >> 24),
                                static_cast<uint8_t>(h >> 16),
                                static_cast<uint8_t>(h >> 8),
                                static_cast<uint8_t>(h),
                                bit_depth,
                                colour_type,
                                0 /* deflate */,
                                0 /* adaptive filters */,
                                0 /* no interlace */};
    std::memcpy(header, fields, sizeof header);

    // The output is cleared only once compression has succeeded, so a zlib failure leaves the
    // caller's old bytes in place.
    png->clear();
    png->insert(png->end(), png_signature, png_signature + sizeof png_signature);
    put_chunk(png, "IHDR", header, sizeof header);
    // packed_size, not packed.size(): the vector still has its worst-case length.
    put_chunk(png, "IDAT", packed.data(), packed_size);
    put_chunk(png, "IEND", nullptr, 0);
    return 0;
}

// Keeps the sizes far below where a row or the whole image would overflow 32 bits.
bool dimensions_ok(int width, int height)
{
    // The largest colour picture has 16384 rows of 16384 * 3 + 1 bytes, 805,322,752 in all, which
    // fits zlib's lengths even where uLong has 32 bits.
    return width > 0 && height > 0 && width <= 16384 && height <= 16384;
}

} // namespace

int png_encode_bgr8(const uint8_t* bgr, int width, int height, std::vector<uint8_t>* png)
{
    if (bgr == nullptr || png == nullptr || !dimensions_ok(width, height)) {
        return -1;
    }
    size_t row_bytes = static_cast<size_t>(width) * 3;
    // One extra byte a row holds the filter type: at 256 x 192 that is 769 * 192 = 147,648 bytes.
    std::vector<uint8_t> rows((row_bytes + 1) * static_cast<size_t>(height));
    uint8_t* dst = rows.data();
    const uint8_t* src = bgr;
    for (int y = 0; y < height; ++y) {
        *dst++ = 0;
        for (int x = 0; x < width; ++x, src += 3) {
            // PNG's colour order is red, green, blue.
            *dst++ = src[2];
            *dst++ = src[1];
            *dst++ = src[0];
        }
    }
    return encode(width, height, 8, 2 /* truecolour */, rows, png);
}

int png_encode_gray16(const uint16_t* values, int width, int height, std::vector<uint8_t>* png)
{
    if (values == nullptr || png == nullptr || !dimensions_ok(width, height)) {
        return -1;
    }
    size_t row_bytes = static_cast<size_t>(width) * 2;
    std::vector<uint8_t> rows((row_bytes + 1) * static_cast<size_t>(height));
    uint8_t* dst = rows.data();
    const uint16_t* src = values;
    for (int y = 0; y < height; ++y) {
        *dst++ = 0;
        for (int x = 0; x < width; ++x, ++src) {
            // 16-bit samples are big-endian in PNG, whatever the machine's order.
            *dst++ = static_cast<uint8_t>(*src >> 8);
            *dst++ = static_cast<uint8_t>(*src & 0xFF);
        }
    }
    return encode(width, height, 16, 0 /* greyscale */, rows, png);
}

int write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes,
                         std::string* error)
{
    std::string temporary = path + ".part";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr) {
        *error = temporary + ": " + std::strerror(errno);
        return -1;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Kept at once, since fclose and remove may change errno before the message is built.
    int saved_errno = errno;
    // fclose flushes what stdio still buffers, so a full disk may show only here. An earlier write
    // error keeps its own errno.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        std::remove(temporary.c_str());
        *error = temporary + ": " + std::strerror(saved_errno);
        return -1;
    }
#if defined(_WIN32)
    // Windows' rename does not replace an existing file.
    std::remove(path.c_str());
#endif
    // The temporary file lies in the target's folder, so the rename stays within one file system;
    // on POSIX it replaces the old file in one step.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        saved_errno = errno;
        std::remove(temporary.c_str());
        *error = path + ": " + std::strerror(saved_errno);
        return -1;
    }
    return 0;
}
