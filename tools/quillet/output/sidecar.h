// The JSON sidecar of a view's snapshot: when and from which camera, the frame's sequence, the
// view's scale and settings, the measurement settings and regions under "measurement" in the one
// form they travel in everywhere (quillet/internal/measurement.h: the C field names of
// quillet_measurement_t, and "regions" with a region's name, kind, x0, y0, x1, y1, emissivity,
// above_c, below_c, hysteresis_k), the frame's minimum, maximum and mean, and each region's
// results (the C field names of quillet_region_result_t). A number that is not one (NaN) is null.
#ifndef QUILLET_TOOLS_OUTPUT_SIDECAR_H
#define QUILLET_TOOLS_OUTPUT_SIDECAR_H

#include <cstdint>
#include <string>
#include <vector>

#include "output/view_measure.h"
#include "quillet.h"

struct view_sidecar_t {
    std::string time;   // the local time of the snapshot, ISO 8601 to the millisecond
    std::string camera; // as the camera was chosen ("sim", "replay:FILE", "auto")
    uint64_t sequence = 0;
    int64_t timestamp_ns = 0;
    double scale = 1;    // window pixels per picture pixel of the picture written
    std::string picture; // the files beside it, by name
    std::string raw;
    // the view as it was shown
    std::string palette; // by its name ("iron")
    std::string unit;    // "C" or "F"
    int rotate = 0;
    bool mirror = false;
    bool flip = false;
    bool range_locked = false;
    double low_c = 0; // the colour range shown
    double high_c = 0;
    bool isotherm = false; // shown, over isotherm_low_c .. isotherm_high_c
    double isotherm_low_c = 0;
    double isotherm_high_c = 0;
    quillet_measurement_t measurement{};
    std::vector<quillet_region_t> regions;
    std::vector<quillet_region_result_t> results; // empty when the frame had none yet
    view_summary_t summary{};
};

// The local time now, as view_sidecar_t.time has it: 2026-12-24T11:16:26.123+01:00.
std::string view_local_time();

// The sidecar as JSON text, ended by a line feed.
std::string view_sidecar_json(const view_sidecar_t& sidecar);

#endif
