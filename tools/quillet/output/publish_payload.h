// What quillet publish sends and reads, as text: a camera's stable id, times, the measurement
// settings and regions in their one set of keys, the payload of each topic, the Home Assistant
// discovery configs and the frame as a PNG with its sequence and time in text chunks.
#ifndef QUILLET_TOOLS_PUBLISH_PAYLOAD_H
#define QUILLET_TOOLS_PUBLISH_PAYLOAD_H

#include <cstdint>
#include <string>
#include <vector>

#include "output/json.h"
#include "quillet.h"

// ---- Names -----------------------------------------------------------------------------------

// text with every character outside A-Z a-z 0-9 _ - turned into _ (a topic level, an id).
std::string publish_clean_id(const std::string& text);

// The stable id of a camera named as options.camera names it: sim-N for sim:N (sim, sim-fast:
// sim-0), the file's stem for a replay, usb-BUS-PORT for usb:BUS-PORT and for a V4L2 node (read
// under sysfs_root, normally /sys), usb-VID-PID-N for a Media Foundation link (N its place among
// the links of the same ids in listing order, from listed). "" when none can be made.
std::string publish_default_id(const std::string& camera, const std::string& sysfs_root,
                               const std::vector<std::string>& listed);

// The id camera index of a command goes by: the one given (--camera C=ID), else its default id
// among the devices its backend listed, else camera-INDEX.
std::string publish_camera_id(const std::string& given, const std::string& camera,
                              const std::vector<quillet_device_t>& devices, size_t index);

// A time in milliseconds since 1970 as ISO 8601 in UTC: 2026-12-24T11:16:00.123Z.
std::string publish_time_text(int64_t unix_ms);

// ---- Settings in their keys ------------------------------------------------------------------

// The settings as a JSON object and the regions as a JSON array, in the one set of keys the
// library's shared writer gives (temperature/measurement_json.h).
std::string settings_json(const quillet_measurement_t& m);
std::string regions_json(const std::vector<quillet_region_t>& regions);

// Applies a set command to *m and *regions: its settings' keys (each replaces that field) and
// "regions" (replacing them all), checked by the shared reader as a host's setting would be;
// its "id" is the caller's. 0, or -1 with the reason in *error and nothing changed.
int apply_settings_json(const json_value_t& command, quillet_measurement_t* m,
                        std::vector<quillet_region_t>* regions, std::string* error);

// ---- Payloads --------------------------------------------------------------------------------

// One mode of the camera, for the status: as the library lists it.
using publish_mode_t = quillet_mode_t;

// The retained status of a camera that is up: online, or reconnecting while its device is lost
// and waited for; reconnects counts the device's returns.
std::string status_camera_json(bool reconnecting, const std::string& camera, const std::string& id,
                               const std::vector<publish_mode_t>& modes,
                               const quillet_measurement_t& m,
                               const std::vector<quillet_region_t>& regions,
                               const std::string& version, uint64_t alarms_dropped,
                               uint32_t reconnects);

// The status a camera leaves behind (its will, and its clean end).
std::string status_offline_json(void);

// The frame's extremes and mean over its object temperatures (NaN pixels left out).
struct publish_stats_t {
    double min_c, max_c, mean_c;
    int min_x, min_y, max_x, max_y; // -1 when no pixel has a temperature
};

// Minimum, maximum (the first in row order) and mean of 256 x 192 object temperatures.
publish_stats_t publish_frame_stats(const float* celsius);

// The text of an alarm state: above, below, warning, rising or clear.
const char* alarm_state_text(int alarm);

// One measurement message.
std::string measurement_message_json(uint64_t sequence, const std::string& time,
                                     const publish_stats_t& stats,
                                     const quillet_region_result_t* regions, int region_count,
                                     uint64_t missed);

// One alarm change of a region: its state, the value compared and the threshold (null when
// none) as the frame was measured (from its result; from region, the maximum for above and the
// minimum for below, for a library whose results do not carry them), the time and sequence of
// the frame.
std::string alarm_message_json(const quillet_region_result_t& result,
                               const quillet_region_t& region, int previous_alarm,
                               const std::string& time, uint64_t sequence);

// The answer on set/result: id is the command's id as JSON text ("" when it had none).
std::string set_result_json(const std::string& id, bool accepted, const std::string& reason);

// ---- Home Assistant --------------------------------------------------------------------------

// One retained discovery message.
struct discovery_message_t {
    std::string topic;
    std::string payload;
};

// Discovery for one camera, on one device: the frame's minimum, maximum and mean and each
// region's maximum and mean as temperature sensors, a binary sensor for each threshold of a
// region (above: heat, below: cold; none for a region without one), one for its rate rule
// (rising) and one for its warning levels (warning); masks have none; with pictures, a camera
// of the picture topic; available while the status is online. prefix is the camera's topic prefix (PREFIX/ID).
std::vector<discovery_message_t>
home_assistant_discovery(const std::string& prefix, const std::string& node,
                         const std::string& camera, const std::string& version,
                         const std::vector<quillet_region_t>& regions, bool pictures = false);

// ---- The frame -------------------------------------------------------------------------------

// The temperature frame (256 x 192 raw values, 1/16 K) as a 16-bit grey PNG, with tEXt chunks
// "sequence" and "time" after its header. 0, or -1 when it cannot be encoded.
int frame_png_with_text(const uint16_t* temperature, uint64_t sequence, const std::string& time,
                        std::vector<uint8_t>* png);

#endif
