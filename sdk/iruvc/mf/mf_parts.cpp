/*
 * Turns Media Foundation objects into plain values and hands frames from one thread to another.
 * Device links become USB ids, media types become modes that are grouped by format and size, and
 * samples become tightly packed, top-down images of two bytes per pixel. The second half is a
 * one-slot mailbox whose fields are all guarded by its own lock: a producer puts frames, frame
 * errors or a lasting failure, and a consumer waits and takes. The mailbox must be opened before
 * anything can be put, and closing it wakes waiters.
 */
#include "mf/mf_parts.h"

#include <mfapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Upper-case digits give -1 too, so callers must lower-case the text first.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// "key" followed by exactly four hex digits, somewhere in the lower-cased segment; -1 if not.
int id_after(const std::string& segment, const char* key)
{
    const size_t key_len = std::strlen(key);
    for (size_t at = segment.find(key); at != std::string::npos; at = segment.find(key, at + 1)) {
        // the key must start the segment or follow an '&', or "xvid_" would count
        if (at != 0 && segment[at - 1] != '&') {
            continue;
        }
        size_t digits = at + key_len;
        // Fewer than four characters are left, so reading the digits would run past the end of the
        // segment.
        if (digits + 4 > segment.size()) {
            continue;
        }
        int value = 0;
        bool ok = true;
        for (size_t i = 0; i < 4; ++i) {
            int d = hex_digit(segment[digits + i]);
            ok = ok && d >= 0;
            value = value * 16 + (d >= 0 ? d : 0);
        }
        // A fifth digit disqualifies the match: "vid_12345" is refused rather than read as 0x1234.
        bool ends = digits + 4 == segment.size() || segment[digits + 4] == '&';
        if (ok && ends) {
            return value;
        }
    }
    return -1;
}

// Every format accepted here packs a pixel into two bytes; the row size of width * 2 used by the
// copies depends on that.
bool is_raw_16_bit(const GUID& subtype)
{
    return subtype == MFVideoFormat_YUY2 || subtype == MFVideoFormat_YVYU ||
           subtype == MFVideoFormat_UYVY;
}

// The rows of a 2D buffer, by its own pitch. The contiguous length alone says nothing of the
// buffer's shape (512 x 192 has the length of 256 x 384), so every row the copy reads must lie
// inside the memory the buffer says it has: by Lock2DSize where the buffer offers it, else by
// its maximum length.
int copy_2d(IMFMediaBuffer* buffer, IMF2DBuffer* two_d, uint32_t width, uint32_t height,
            uint8_t* dst, char* why, size_t why_size)
{
    const size_t row = static_cast<size_t>(width) * 2;
    const size_t frame = row * height;
    DWORD length = 0;
    if (FAILED(two_d->GetContiguousLength(&length)) || length != frame) {
        std::snprintf(why, why_size, "a frame of %lu bytes, expected %lu (%ux%u)",
                      static_cast<unsigned long>(length), static_cast<unsigned long>(frame), width,
                      height);
        return IRUVC_ERR_IO;
    }
    // Without the newer interface the pointer stays null, and that null later selects both the
    // plain lock and the matching unlock.
    IMF2DBuffer2* sized = nullptr;
    if (FAILED(two_d->QueryInterface(IID_IMF2DBuffer2, reinterpret_cast<void**>(&sized)))) {
        sized = nullptr;
    }
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    BYTE* start = nullptr;
    DWORD extent = 0;
    HRESULT hr = sized != nullptr
                     ? sized->Lock2DSize(MF2DBuffer_LockFlags_Read, &scan0, &pitch, &start, &extent)
                     : two_d->Lock2D(&scan0, &pitch);
    if (FAILED(hr)) {
        if (sized != nullptr) {
            sized->Release();
        }
        std::snprintf(why, why_size, "a frame whose buffer cannot be locked");
        return IRUVC_ERR_IO;
    }
    if (sized == nullptr) {
        // scan0 is the top row: the lowest address for a top-down picture, the highest for a
        // bottom-up one; the memory then runs pitch x rows from its first byte.
        DWORD max_length = 0;
        buffer->GetMaxLength(&max_length);
        extent = max_length;
        // For a bottom-up picture the first byte lies height - 1 rows below scan0: at a pitch of
        // -512 and 192 rows, that is scan0 - 97792.
        start = pitch >= 0 ? scan0 : scan0 + static_cast<ptrdiff_t>(pitch) * (height - 1);
    }
    // Widened before the negation, since the most negative LONG has no positive counterpart in 32
    // bits.
    const int64_t magnitude = pitch < 0 ? -static_cast<int64_t>(pitch) : pitch;
    // The span of the rows read, from the lowest byte to one past the highest.
    const BYTE* low = pitch >= 0 ? scan0 : scan0 + static_cast<ptrdiff_t>(pitch) * (height - 1);
    // The last row counts only its pixels, not its padding. If 256 x 384 is expected but 512 x 192
    // arrives at a pitch of 1024, the span is 1024 * 383 + 512 = 392704 bytes against an extent of
    // 196608, so the frame is refused although both sizes have the same contiguous length.
    const int64_t span = magnitude * (height - 1) + static_cast<int64_t>(row);
    int result = 0;
    if (static_cast<size_t>(magnitude) < row) {
        std::snprintf(why, why_size, "a frame with rows of %ld bytes, %lu needed",
                      static_cast<long>(pitch), static_cast<unsigned long>(row));
        result = IRUVC_ERR_IO;
    } else if (low < start || low - start + span > static_cast<int64_t>(extent)) {
        // More rows than the buffer holds at this pitch: another frame size arrived.
        std::snprintf(
            why, why_size, "a frame of %lu bytes at a pitch of %ld bytes: %lld rows, not %ux%u",
            static_cast<unsigned long>(extent), static_cast<long>(pitch),
            static_cast<long long>(magnitude > 0 ? extent / magnitude : 0), width, height);
        result = IRUVC_ERR_IO;
    } else {
        // A negative pitch is a bottom-up picture: scan0 is still its top row.
        for (uint32_t r = 0; r < height; ++r) {
            std::memcpy(dst + r * row, scan0 + static_cast<ptrdiff_t>(r) * pitch, row);
        }
    }
    // The unlock goes through the interface that took the lock, and comes before its release.
    if (sized != nullptr) {
        sized->Unlock2D();
        sized->Release();
    } else {
        two_d->Unlock2D();
    }
    return result;
}

} // namespace

bool mf_usb_ids(const std::string& link, uint16_t* vid, uint16_t* pid)
{
    *vid = 0;
    *pid = 0;
    std::string lower = link;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const std::string bus = "\\\\?\\usb#";
    if (lower.compare(0, bus.size(), bus) != 0) {
        return false;
    }
    // Only the part up to the next '#' is searched, so similar text later in the link cannot
    // supply an id.
    size_t end = lower.find('#', bus.size());
    std::string segment =
        lower.substr(bus.size(), end == std::string::npos ? std::string::npos : end - bus.size());
    int v = id_after(segment, "vid_");
    int p = id_after(segment, "pid_");
    if (v < 0 || p < 0) {
        return false;
    }
    *vid = static_cast<uint16_t>(v);
    *pid = static_cast<uint16_t>(p);
    return true;
}

// False means not a raw 16-bit video type or no usable size, and leaves the mode zeroed. A missing
// frame rate is no reason to refuse: fps is then 0.
bool mf_mode_of(IMFMediaType* type, mf_mode_t* mode)
{
    *mode = mf_mode_t{};
    GUID major = GUID_NULL;
    GUID subtype = GUID_NULL;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || !is_raw_16_bit(subtype)) {
        return false;
    }
    UINT32 width = 0;
    UINT32 height = 0;
    if (FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height)) || width == 0 ||
        height == 0) {
        return false;
    }
    UINT32 num = 0;
    UINT32 den = 0;
    int fps = 0;
    if (SUCCEEDED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &num, &den)) && den != 0) {
        // Rounds to the nearest whole rate: 30000/1001 gives (30000 + 500) / 1001 = 30, where
        // plain division would give 29. The 64-bit sum cannot overflow.
        fps = static_cast<int>((static_cast<uint64_t>(num) + den / 2) / den);
    }
    // The first field of these subtype GUIDs is the FOURCC itself.
    mode->fourcc = static_cast<uint32_t>(subtype.Data1);
    mode->width = width;
    mode->height = height;
    mode->fps = fps;
    return true;
}

// Builds one entry per format and size, in order of first appearance, with its distinct frame
// rates sorted from high to low. Returns the number of entries filled, at most cap.
int mf_group_modes(const std::vector<mf_mode_t>& natives, camera_stream_info_t* modes, int cap)
{
    int count = 0;
    for (const mf_mode_t& n : natives) {
        int at = 0;
        while (at < count && !(modes[at].pixel_format == n.fourcc && modes[at].width == n.width &&
                               modes[at].height == n.height)) {
            ++at;
        }
        if (at == count) {
            if (count >= cap) {
                // Goes on instead of stopping, because later natives may still add rates to
                // entries already listed.
                continue;
            }
            camera_stream_info_t& m = modes[count++];
            std::memset(&m, 0, sizeof m);
            m.stream_tag = mf_tag_marker | n.fourcc;
            m.width = n.width;
            m.height = n.height;
            m.pixel_format = n.fourcc;
        }
        int32_t* fps = modes[at].fps;
        const int slots = static_cast<int>(sizeof modes[at].fps / sizeof fps[0]);
        // Zero marks a free slot in the rate list, so a rate of 0 must not be stored; duplicates
        // are skipped as well.
        if (n.fps <= 0 || std::find(fps, fps + slots, n.fps) != fps + slots) {
            continue;
        }
        // The first zero is also the number of rates in use. With no zero left, used equals slots
        // and the new rate is dropped.
        int used = static_cast<int>(std::find(fps, fps + slots, 0) - fps);
        if (used < slots) {
            fps[used] = n.fps;
            // Sorts only the used part, which keeps the zeros at the tail for the next search: 30
            // followed by 60 becomes 60, 30, 0.
            std::sort(fps, fps + used + 1, [](int32_t a, int32_t b) { return a > b; });
        }
    }
    return count;
}

// Writes width * 2 * height bytes to dst, top row first, so dst must have that room and height
// must not be 0. The stride matters only for buffers without a 2D interface, since the others
// report their own pitch.
int mf_copy_sample(IMFSample* sample, uint32_t width, uint32_t height, int32_t stride, uint8_t* dst,
                   char* why, size_t why_size)
{
    const size_t row = static_cast<size_t>(width) * 2;
    IMFMediaBuffer* buffer = nullptr;
    DWORD buffers = 0;
    HRESULT hr = sample->GetBufferCount(&buffers);
    if (SUCCEEDED(hr)) {
        // A frame in several buffers is joined by Media Foundation itself; one is the rule.
        hr = buffers == 1 ? sample->GetBufferByIndex(0, &buffer)
                          : sample->ConvertToContiguousBuffer(&buffer);
    }
    if (FAILED(hr) || buffer == nullptr) {
        std::snprintf(why, why_size, "a sample without a readable buffer (0x%08lx)",
                      static_cast<unsigned long>(hr));
        return IRUVC_ERR_IO;
    }
    int result = 0;
    IMF2DBuffer* two_d = nullptr;
    if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&two_d)))) {
        result = copy_2d(buffer, two_d, width, height, dst, why, why_size);
        two_d->Release();
    } else {
        BYTE* data = nullptr;
        DWORD max_length = 0;
        DWORD length = 0;
        // A stride of 0 stands for rows without padding.
        const size_t step = stride != 0 ? static_cast<size_t>(stride < 0 ? -stride : stride) : row;
        const size_t least = step * (height - 1) + row;
        if (step < row) {
            std::snprintf(why, why_size, "a stride of %ld bytes for rows of %zu",
                          static_cast<long>(stride), row);
            result = IRUVC_ERR_IO;
        } else if (FAILED(buffer->Lock(&data, &max_length, &length))) {
            std::snprintf(why, why_size, "a frame whose buffer cannot be locked");
            result = IRUVC_ERR_IO;
        } else {
            // The length may leave out the padding after the last row but nothing else. With rows
            // of 512 bytes, a stride of 640 and 192 rows, 122752 to 122880 bytes are accepted.
            if (length < least || length > step * height) {
                std::snprintf(why, why_size, "a frame of %lu bytes, expected %zu (%ux%u)",
                              static_cast<unsigned long>(length), step * height, width, height);
                result = IRUVC_ERR_IO;
            } else {
                for (uint32_t r = 0; r < height; ++r) {
                    // A negative stride means the bottom row is stored first, so output row 0 is
                    // read from stored row height - 1.
                    const uint32_t from = stride < 0 ? height - 1 - r : r;
                    std::memcpy(dst + r * row, data + from * step, row);
                }
            }
            buffer->Unlock();
        }
    }
    buffer->Release();
    return result;
}

// Clears everything left from an earlier run, including a stream failure, which no other function
// here resets.
void mf_box_open(mf_frame_box_t* box, size_t frame_size)
{
    std::lock_guard<std::mutex> hold(box->lock);
    box->open = true;
    box->full = false;
    box->slot.assign(frame_size, 0);
    box->slot_error = 0;
    box->slot_why[0] = '\0';
    box->stream_error = 0;
    box->dropped = 0;
    box->ready.notify_all();
}

// Keeps only the newest frame. The swap avoids copying under the lock and hands the caller the
// slot's previous storage, whose old contents and size it must not rely on. On a closed or failed
// box the caller's frame is left untouched.
void mf_box_put(mf_frame_box_t* box, std::vector<uint8_t>* frame)
{
    std::lock_guard<std::mutex> hold(box->lock);
    if (!box->open || box->stream_error != 0) {
        return;
    }
    // Counts only frames nobody took; replacing an unread error is not a drop.
    if (box->full && box->slot_error == 0) {
        box->dropped++;
    }
    box->slot.swap(*frame);
    box->slot_error = 0;
    box->full = true;
    box->ready.notify_all();
}

// Takes the place of an unread frame without counting it as dropped. The code must not be 0,
// because the consumer reads 0 as a good frame.
void mf_box_put_error(mf_frame_box_t* box, int code, const char* why)
{
    std::lock_guard<std::mutex> hold(box->lock);
    if (!box->open || box->stream_error != 0) {
        return;
    }
    box->slot_error = code;
    std::snprintf(box->slot_why, sizeof box->slot_why, "%s", why);
    box->full = true;
    box->ready.notify_all();
}

// The first failure sticks. A frame already waiting stays in the slot and can still be taken
// before the failure is reported.
void mf_box_fail(mf_frame_box_t* box, int code)
{
    std::lock_guard<std::mutex> hold(box->lock);
    if (box->stream_error == 0) {
        box->stream_error = code;
    }
    box->ready.notify_all();
}

// Discards an unread frame and wakes the waiters, who then return IRUVC_ERR_STATE.
void mf_box_close(mf_frame_box_t* box)
{
    std::lock_guard<std::mutex> hold(box->lock);
    box->open = false;
    box->full = false;
    box->ready.notify_all();
}

namespace {

// Waits under hold until an arrival, a failure or the close; false on time-out.
bool wait_for_arrival(mf_frame_box_t* box, std::unique_lock<std::mutex>& hold, uint32_t timeout_ms)
{
    // The lock is released during the wait and held again on return, so callers can read the box
    // straight away. If the condition already holds, it returns at once, even with a timeout of 0.
    return box->ready.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                               [box] { return !box->open || box->full || box->stream_error != 0; });
}

} // namespace

// A closed box is reported first, then a waiting frame or frame error, and a stream failure only
// when the slot is empty. The text in why is written only for a frame error or a wrong size.
int mf_box_take(mf_frame_box_t* box, void* dst, size_t frame_size, uint32_t timeout_ms, char* why,
                size_t why_size)
{
    std::unique_lock<std::mutex> hold(box->lock);
    if (!wait_for_arrival(box, hold, timeout_ms)) {
        return IRUVC_ERR_TIMEOUT;
    }
    if (!box->open) {
        return IRUVC_ERR_STATE;
    }
    if (!box->full) {
        return box->stream_error;
    }
    // Emptied before the checks, so a frame error or a frame of the wrong size is reported once
    // and does not block the next frame.
    box->full = false;
    if (box->slot_error != 0) {
        std::snprintf(why, why_size, "%s", box->slot_why);
        return box->slot_error;
    }
    if (box->slot.size() != frame_size) {
        std::snprintf(why, why_size, "a frame of %zu bytes, expected %zu", box->slot.size(),
                      frame_size);
        return IRUVC_ERR_IO;
    }
    std::memcpy(dst, box->slot.data(), frame_size);
    return 0;
}

// Leaves the slot full, so the frame or error seen here is still there for mf_box_take. Returns 0
// once a good frame is waiting.
int mf_box_wait_first(mf_frame_box_t* box, uint32_t timeout_ms)
{
    std::unique_lock<std::mutex> hold(box->lock);
    if (!wait_for_arrival(box, hold, timeout_ms)) {
        return IRUVC_ERR_TIMEOUT;
    }
    if (!box->open) {
        return IRUVC_ERR_STATE;
    }
    if (!box->full) {
        return box->stream_error;
    }
    return box->slot_error;
}
