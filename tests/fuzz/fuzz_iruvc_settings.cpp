// Feeds arbitrary bytes to every parser of libiruvc's settings, as the value each would read
// from the environment, and checks what a successful parse promises.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "settings.h"

namespace {

void require(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

void check_why(const char* why)
{
    require(std::memchr(why, '\0', SIM_SETTING_WHY_SIZE) != nullptr);
    require(why[0] != '\0');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A setting's value is a C string: it ends at its first NUL, as the environment's does.
    const std::string value(reinterpret_cast<const char*>(data), size);
    const char* text = value.c_str();
    char why[SIM_SETTING_WHY_SIZE];

    sim_mode_list_t modes;
    std::memset(why, 0, sizeof why);
    if (parse_sim_modes(text, &modes, why, sizeof why) == 0) {
        require(modes.count >= 1 && modes.count <= IRUVC_MAX_STREAM_MODES);
        for (int i = 0; i < modes.count; i++) {
            const sim_mode_t& m = modes.modes[i];
            require(m.width >= 1 && m.width <= SIM_MAX_SIDE);
            require(m.height >= 1 && m.height <= SIM_MAX_SIDE);
            require(m.fps >= 1 && m.fps <= SIM_MAX_FPS);
        }
    } else {
        check_why(why);
    }

    sim_device_list_t devices;
    std::memset(why, 0, sizeof why);
    if (parse_sim_devices(text, &devices, why, sizeof why) == 0) {
        require(devices.count >= 0 && devices.count <= IRUVC_MAX_DEVICES);
    } else {
        check_why(why);
    }

    sim_faults_t faults;
    std::memset(why, 0, sizeof why);
    if (parse_sim_faults(text, &faults, why, sizeof why) == 0) {
        const int32_t codes[] = {faults.init, faults.list,         faults.info_get,
                                 faults.open, faults.stream_start, faults.stream_close};
        for (int32_t code : codes) {
            require(code <= 0);
        }
        require(faults.frame_get_len >= 0 && faults.frame_get_len <= SIM_MAX_FRAME_PATTERN);
        require(std::strlen(faults.frame_get) == static_cast<size_t>(faults.frame_get_len));
        require(std::strspn(faults.frame_get, "sf") == static_cast<size_t>(faults.frame_get_len));
    } else {
        check_why(why);
    }

    sim_scene_kind_t scene;
    camera_kind_t camera;
    parse_sim_scene(text, &scene, why, sizeof why);
    parse_camera_setting(text, &camera, why, sizeof why);

    camera_name_t name;
    std::memset(why, 0, sizeof why);
    if (parse_camera_name(text, &name, why, sizeof why) == 0) {
        require(name.index >= -1 && name.index <= CAMERA_MAX_INDEX);
        // A path points into the value, after its prefix, and is never empty.
        require(name.path == nullptr ||
                (name.path > text && name.path <= text + value.size() && *name.path != '\0'));
    } else {
        check_why(why);
    }
    return 0;
}
