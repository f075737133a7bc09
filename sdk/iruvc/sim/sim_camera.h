// The simulated camera backend (sim_backend in backend.h), and a look at the state that its
// device commands leave on the simulated device, for tests.
#ifndef QUILLET_SDK_IRUVC_SIM_CAMERA_H
#define QUILLET_SDK_IRUVC_SIM_CAMERA_H

#include <stdint.h>

#include "backend.h"

enum {
    SIM_OVERLAYS = 4,   // point and rectangle overlay slots, index 0 to 3
    SIM_ZOOM_MAX = 16,  // zoom steps run from 0 (none) to this
    SIM_FREEZE_MS = 300 // how long a shutter movement holds the picture still
};

// What the device commands have left on the simulated device.
typedef struct sim_device_state_t {
    int zoom;          // 0 to SIM_ZOOM_MAX
    int auto_shutter;  // shutter_sta_set's last value (1 at open)
    int shutter_count; // shutter movements (manual switch and background update) since open
    int freeze_left;   // frames still to come that repeat the frozen one
    int point_shown[SIM_OVERLAYS];
    dev_point_t point[SIM_OVERLAYS];
    int rect_shown[SIM_OVERLAYS];
    dev_rect_t rect[SIM_OVERLAYS];
} sim_device_state_t;

// The fixed bytes that get_device_info and gamma_param_get give.
extern const uint8_t sim_device_info_bytes[8];
extern const uint8_t sim_gamma_param_bytes[5];

// A copy of the simulated device's state; IRUVC_ERR_STATE when no simulated device is open.
// Call it only while no other thread is inside the library.
int sim_device_state_get(sim_device_state_t* out);

#endif
