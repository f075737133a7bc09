// Finding and opening the camera of a product type.
#ifndef QUILLET_CAPTURE_CAMERA_OPEN_H
#define QUILLET_CAPTURE_CAMERA_OPEN_H

#include "sdk/iruvc.h"

struct capture_t;

// Initialises the capture's camera library for camera (null: QUILLET_CAMERA), finds the first
// listed device of the product type, reads and lists its stream modes, opens it, and fills *out
// for the product type's stream mode. 0 on success; otherwise the library's negative code
// (IRUVC_ERR_NO_DEVICE when no device has the type's ids) or -1, with *out untouched.
int ir_camera_open(capture_t* c, camera_param_t* out, int ir_product_type, const char* camera);

// The USB ids and the stream mode (an index of the device's modes) of a product type 0..3;
// false for any other type.
bool product_type_device(int ir_product_type, int* vid, int* pid, int* stream_mode_index);

// The index (0..63) of the first of the 64 entries with these ids, or -1; prints its name.
int find_device_index(int vid, int pid, const dev_cfg_t* devs_cfg);

// The stream parameters of entry stream_mode_index of the 32 stream modes.
camera_param_t build_camera_param(dev_cfg_t dev_cfg, int stream_mode_index,
                                  const camera_stream_info_t* camera_stream_info);

#endif
