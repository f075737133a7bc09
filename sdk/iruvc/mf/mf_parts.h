// The parts of the Media Foundation camera that work on what Windows hands out, without any
// state of their own: the USB ids in a device's symbolic link, the stream modes in its native
// media types, a sample's picture copied out row by row, and the one-slot box in which the
// reader's callback leaves the newest frame for uvc_frame_get.
#ifndef QUILLET_SDK_IRUVC_MF_PARTS_H
#define QUILLET_SDK_IRUVC_MF_PARTS_H

#include <windows.h>

#include <mfidl.h>
#include <mfobjects.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/iruvc.h"

// The top byte of every stream tag this backend hands out; a tag without it was not ours.
const uint64_t mf_tag_marker = 0x4dull << 56;

// The USB ids in a symbolic link "\\?\usb#vid_XXXX&pid_XXXX[&mi_NN]#...", in any letter case.
// Returns false, both ids 0, for a link of another bus (a virtual camera's "\\?\swd#...").
bool mf_usb_ids(const std::string& link, uint16_t* vid, uint16_t* pid);

// One native media type as a mode.
typedef struct mf_mode_t {
    uint32_t fourcc; // the subtype's four-character code
    uint32_t width;
    uint32_t height;
    int fps; // the frame rate rounded to whole frames a second, 0 when not given
} mf_mode_t;

// Reads a native media type; true when it is a video type in one of the raw 16-bit-a-sample
// formats (YUY2, YVYU, UYVY) with a frame size. Compressed and other formats give false.
bool mf_mode_of(IMFMediaType* type, mf_mode_t* mode);

// Gathers native types into stream modes: one per format and frame size, in the order the
// device first reports them, with its rates fastest first. Returns how many (at most cap).
int mf_group_modes(const std::vector<mf_mode_t>& natives, camera_stream_info_t* modes, int cap);

// Copies the picture of a sample, width x height samples of 2 bytes, into dst (exactly
// width x height x 2 bytes), row by row: a 2D buffer by its own pitch, a 1D buffer by stride
// (the media type's default stride; 0 means rows are packed). Returns 0, or a negative code
// with why (at most why_size bytes) saying what arrived instead.
int mf_copy_sample(IMFSample* sample, uint32_t width, uint32_t height, int32_t stride, uint8_t* dst,
                   char* why, size_t why_size);

// The newest-frame box. The reader's callback puts frames in; fetches take the newest one out,
// waiting at most their time-out; an older frame still in the box is dropped by a newer one.
// Every member is read and written under lock, by the callback (a Media Foundation thread),
// the fetching threads and the thread that starts and stops the stream; ready is notified on
// every change.
typedef struct mf_frame_box_t {
    std::mutex lock;
    std::condition_variable ready;
    bool open = false; // between mf_box_open and mf_box_close
    bool full = false; // slot (or slot_error) holds an arrival not yet fetched
    std::vector<uint8_t> slot;
    int slot_error = 0; // the arrival was not a usable picture: its code, why in slot_why
    char slot_why[160] = "";
    int stream_error = 0; // the stream has failed: every later fetch answers this code
    uint64_t dropped = 0; // frames replaced before anyone fetched them
} mf_frame_box_t;

// Empties the box and opens it for a stream of frame_size bytes a frame.
void mf_box_open(mf_frame_box_t* box, size_t frame_size);

// Puts a frame in by swapping it with *frame (which gets back the old slot's memory).
void mf_box_put(mf_frame_box_t* box, std::vector<uint8_t>* frame);

// Puts in an arrival that is not a picture: the fetch that takes it fails with code and why.
void mf_box_put_error(mf_frame_box_t* box, int code, const char* why);

// The stream has failed: fetches answer code from now on (after the frame still in the box).
void mf_box_fail(mf_frame_box_t* box, int code);

// Closes the box: waiting fetches and every later one answer IRUVC_ERR_STATE.
void mf_box_close(mf_frame_box_t* box);

// Waits at most timeout_ms for an arrival and copies it into dst, which holds frame_size bytes.
// 0 on success; IRUVC_ERR_TIMEOUT, the stream's error, IRUVC_ERR_STATE when closed, or the
// arrival's code. A failure that says what arrived leaves its text in why.
int mf_box_take(mf_frame_box_t* box, void* dst, size_t frame_size, uint32_t timeout_ms, char* why,
                size_t why_size);

// Waits at most timeout_ms until the box holds an arrival or the stream has failed, taking
// nothing out. 0 when a frame is waiting, else as mf_box_take.
int mf_box_wait_first(mf_frame_box_t* box, uint32_t timeout_ms);

#endif
