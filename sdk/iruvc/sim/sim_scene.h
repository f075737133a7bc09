// The simulated camera's pictures. A frame of width x height 16-bit samples holds the picture
// (14-bit grey levels) in its upper height / 2 rows and raw temperatures (1/16 K) in the rows
// below. A frame is a pure function of the scene, the mode's size and the frame's index, so a
// repeated index repeats the frame exactly (the shutter's freeze) and two runs agree.
//
// The expensive parts (the room's background, its figure, the noise) are made once in
// sim_scene_prepare, so that rendering a frame is a copy with noise added and one cheap mapping.
#ifndef QUILLET_SDK_IRUVC_SIM_SCENE_H
#define QUILLET_SDK_IRUVC_SIM_SCENE_H

#include <stdint.h>

#include <vector>

#include "settings.h"

// A scene made ready for one frame size. Owned by the stream that prepared it.
typedef struct sim_scene_t {
    sim_scene_kind_t kind;
    uint32_t variant; // which camera's scene: 0 the first, as sim:0 shows it
    uint32_t width;
    uint32_t picture_rows;     // height / 2
    uint32_t temperature_rows; // height - height / 2: an odd last row belongs here
    // room only:
    std::vector<uint16_t> background; // temperature_rows x width raw temperatures
    std::vector<uint8_t> foreground;  // 1 where the room's furniture hides the figure
    std::vector<uint16_t> figure;     // figure_rows x figure_width raw temperatures, 0 clear
    uint32_t figure_width;
    uint32_t figure_rows;
    uint32_t figure_top;       // the figure's top row in the temperature half
    std::vector<int8_t> noise; // width x temperature_rows + noise span entries
} sim_scene_t;

// Raw temperature (1/16 K) of a temperature in degrees Celsius, rounded.
uint16_t sim_raw_from_celsius(double celsius);

// The room's grey level (0 to 16383) of a raw temperature: fixed and non-decreasing, so a
// hotter pixel is never darker; 0 °C and below 0, 70 °C and above 16380.
uint16_t sim_grey_from_raw(uint16_t raw);

// Makes the scene ready for frames of width x height; 0 or IRUVC_ERR_PARAM when memory is short
// or a side is 0.
int sim_scene_prepare(sim_scene_t* scene, sim_scene_kind_t kind, uint32_t width, uint32_t height);

// sim_scene_prepare for the scene of camera variant: N > 0 has its room's noise drawn from
// another seed and its pattern starting at raw 4000 + 100 N, so that no two cameras show the
// same frame at the same index; variant 0 is the first camera's, sim_scene_prepare's.
int sim_scene_prepare_variant(sim_scene_t* scene, sim_scene_kind_t kind, uint32_t variant,
                              uint32_t width, uint32_t height);

// Writes frame number index (counted from 0 at the stream's start) into frame, which holds
// width x height samples.
void sim_scene_render(const sim_scene_t* scene, uint64_t index, uint16_t* frame);

// The column of the room figure's left edge in frame number index (it walks to and fro).
int sim_scene_figure_left(const sim_scene_t* scene, uint64_t index);

// Gives back the scene's memory.
void sim_scene_free(sim_scene_t* scene);

#endif
