#include "capture/camera_open.h"

#include <cstdio>
#include <cstring>

#include "platform/output.h"
#include "stream/camera_link.h"
#include "stream/capture_record.h"

namespace {

struct product_type_t {
    int vid;
    int pid;
    int stream_mode_index;
};

// The devices of the product types 0..3.
const product_type_t product_types[] = {
    {0x0BDA, 0x5840, 0},
    {0x0BDA, 0x5840, 0},
    {0x0BDA, 0x3901, 2},
    {0x0BDA, 0x5840, 0},
};

// The number of modes reported from the first entry on, up to the first empty one.
int count_stream_modes(const camera_stream_info_t* camera_stream_info)
{
    int count = 0;
    // The bound is tested before the entry is read, so a full table ends the count at
    // IRUVC_MAX_STREAM_MODES. Modes behind a gap are not counted: with entries 0, 1 and 3 filled,
    // the result is 2.
    while (count < IRUVC_MAX_STREAM_MODES && camera_stream_info[count].width != 0 &&
           camera_stream_info[count].height != 0) {
        count++;
    }
    return count;
}

// A host's capture that finds no camera says what it looked for, on standard error (Init's keeps
// its own lines only). listed: the devices the listing gave, none of them the one looked for.
void say_no_camera(const capture_t* c, const char* camera, const product_type_t& type, int listed)
{
    if (c->config.classic) {
        return;
    }
    std::fprintf(stderr,
                 "quillet: no camera %04x:%04x found by %s%.200s%s (%d other device%s listed)\n",
                 type.vid, type.pid, camera != nullptr ? "\"" : "",
                 camera != nullptr ? camera : "QUILLET_CAMERA", camera != nullptr ? "\"" : "",
                 listed, listed == 1 ? "" : "s");
}

// The next device after index with the ids, or -1.
int next_device_index(int vid, int pid, const dev_cfg_t* devs_cfg, int index)
{
    for (int i = index + 1; i < IRUVC_MAX_DEVICES; i++) {
        if (devs_cfg[i].vid == vid && devs_cfg[i].pid == pid && devs_cfg[i].name != nullptr) {
            return i;
        }
    }
    return -1;
}

}  // namespace

bool product_type_device(int ir_product_type, int* vid, int* pid, int* stream_mode_index)
{
    if (ir_product_type < 0 || ir_product_type > 3) {
        return false;
    }
    const product_type_t& type = product_types[ir_product_type];
    *vid = type.vid;
    *pid = type.pid;
    *stream_mode_index = type.stream_mode_index;
    return true;
}

int find_device_index(int vid, int pid, const dev_cfg_t* devs_cfg)
{
    if (devs_cfg == nullptr) {
        return -1;
    }
    // Every entry is visited: an entry with zero ids does not end the list.
    for (int i = 0; i < IRUVC_MAX_DEVICES; i++) {
        // The first match wins, so of two cameras with the same ids the one listed earlier is
        // taken. Types 0, 1 and 3 share their ids and find the same device.
        if (devs_cfg[i].vid == vid && devs_cfg[i].pid == pid) {
            out_printf("name=%s\n", devs_cfg[i].name != nullptr ? devs_cfg[i].name : "(null)");
            return i;
        }
    }
    return -1;
}

camera_param_t build_camera_param(dev_cfg_t dev_cfg, int stream_mode_index,
                                  const camera_stream_info_t* camera_stream_info)
{
    camera_param_t param;
    // With no mode table or an index out of range, the size, rate and frame_size stay zero.
    std::memset(&param, 0, sizeof param);
    param.dev_cfg = dev_cfg;
    if (camera_stream_info != nullptr && stream_mode_index >= 0 &&
        stream_mode_index < IRUVC_MAX_STREAM_MODES) {
        const camera_stream_info_t& mode = camera_stream_info[stream_mode_index];
        param.stream_tag = mode.stream_tag;
        param.width = mode.width;
        param.height = mode.height;
        param.fps = mode.fps[0];
    }
    // Two bytes per pixel: a 256 x 384 mode gives 196608 bytes.
    param.frame_size = param.width * param.height * 2;
    param.timeout_ms = 1000;
    return param;
}

int ir_camera_open(capture_t* c, camera_param_t* out, int ir_product_type, const char* camera)
{
    dev_cfg_t devs_cfg[IRUVC_MAX_DEVICES];
    camera_stream_info_t camera_stream_info[IRUVC_MAX_STREAM_MODES];
    std::memset(devs_cfg, 0, sizeof devs_cfg);
    std::memset(camera_stream_info, 0, sizeof camera_stream_info);

    int rst = camera_link_init(c, camera);
    if (rst < 0) {
        out_printf("uvc_camera_init:%d\n", rst);
        return rst;
    }
    std::memset(devs_cfg, 0, sizeof devs_cfg);
    rst = camera_link_list(c, devs_cfg);
    if (rst < 0) {
        out_printf("uvc_camera_list:%d\n", rst);
        return rst;
    }
    if (ir_product_type < 0 || ir_product_type > 3) {
        out_printf("error ir product type!\n");
        return -1;
    }
    const product_type_t& type = product_types[ir_product_type];
    int index = find_device_index(type.vid, type.pid, devs_cfg);
    if (index < 0) {
        out_printf("can not get this device!\n");
        say_no_camera(c, camera, type, rst);
        return IRUVC_ERR_NO_DEVICE;
    }
    out_printf("cur_index=%d\n", index);

    // The open claims the device: two cameras choosing at once both see a free device listed, and
    // the one whose claim loses goes on to the next free device of the type, if there is one.
    while (true) {
        rst = camera_link_info_get(c, devs_cfg[index], camera_stream_info);
        if (rst < 0) {
            out_printf("uvc_camera_info_get:%d\n", rst);
            return rst;
        }
        rst = camera_link_open(c, devs_cfg[index]);
        int next =
            rst == IRUVC_ERR_BUSY ? next_device_index(type.vid, type.pid, devs_cfg, index) : -1;
        if (next < 0) {
            break;
        }
        index = next;
        std::memset(camera_stream_info, 0, sizeof camera_stream_info);
    }
    if (rst < 0) {
        out_printf("uvc_camera_open:%d\n", rst);
        return rst;
    }
    int modes = count_stream_modes(camera_stream_info);
    for (int i = 0; i < modes; i++) {
        out_printf("width: %d,height: %d\n", static_cast<int>(camera_stream_info[i].width),
                   static_cast<int>(camera_stream_info[i].height));
    }
    // Streaming from a mode the device did not report would start from an all-zero record.
    if (type.stream_mode_index >= modes) {
        out_printf("stream mode %d not reported: the device lists %d mode(s)\n",
                   type.stream_mode_index + 1, modes);
        camera_link_close(c);
        return -1;
    }
    if (out != nullptr) {
        *out = build_camera_param(devs_cfg[index], type.stream_mode_index, camera_stream_info);
    }
    return 0;
}
