#include "console/console.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stream/capture_record.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "sdk/iruvc.h"

namespace {

// Set by cmd_request_stop on the capture thread; read by the console thread at every wake-up.
std::atomic<bool> stop_requested{false};

// Wakes a console that has met the end of input and only waits for the stop. Made once and
// never destroyed (a host may end its process while the console still waits); stop_requested
// is set under its lock.
struct console_wait_t {
    std::mutex lock;
    std::condition_variable stopped;
};

console_wait_t& console_wait()
{
    static console_wait_t* wait = new console_wait_t;
    return *wait;
}

// How long one wait for input lasts: the longest the console takes to notice that the stream
// has ended by itself. A stop request wakes it at once.
const int input_wait_ms = 1000;

// A number read while the stream runs is performed; one that arrives after it has ended is not.
void perform_if_streaming(int cmd, void* context)
{
    capture_t* c = static_cast<capture_t*>(context);
    if (c->is_streaming.load() && !stop_requested.load()) {
        dispatch_cmd(cmd);
    }
}

}  // namespace

void cmd_init(void)
{
    stop_requested.store(false);
    vdcmd_init();
}

void cmd_request_stop(void)
{
    {
        std::lock_guard<std::mutex> hold(console_wait().lock);
        stop_requested.store(true);
    }
    console_wait().stopped.notify_all();
    platform_stdin_wake();
}

void* cmd_thread(void* arg)
{
    capture_t* c = arg != nullptr ? static_cast<capture_t*>(arg) : capture_default();
    console_parser_t parser;
    std::memset(&parser, 0, sizeof parser);
    bool input_open = true;
    char buf[256];
    while (c->is_streaming.load() && !stop_requested.load()) {
        if (!input_open) {
            // The end of input: nothing more to read; wait for the stop, or look at the stream
            // again after a while, without spinning.
            std::unique_lock<std::mutex> hold(console_wait().lock);
            console_wait().stopped.wait_for(hold, std::chrono::milliseconds(input_wait_ms),
                                            [] { return stop_requested.load(); });
            continue;
        }
        int got = platform_stdin_read(buf, static_cast<int>(sizeof buf), input_wait_ms);
        if (got < 0) {
            console_parser_finish(&parser, perform_if_streaming, c);
            input_open = false;
        } else if (got > 0) {
            console_parser_feed(&parser, buf, got, perform_if_streaming, c);
        }
    }
    out_printf("cmd thread exit!!\n");
    return nullptr;
}

void dispatch_cmd(int cmd)
{
    uint8_t id_data[8];
    uint8_t gamma_param[5];
    std::memset(id_data, 0, sizeof id_data);
    std::memset(gamma_param, 0, sizeof gamma_param);
    dev_point_t point_1 = {160, 160};
    dev_rect_t rect2 = {10, 10, 100, 100};

    switch (cmd) {
    case 0: {
        get_device_info(0, id_data);
        // One write, so the line is never split by another thread's output.
        char line[128];
        int n = std::snprintf(line, sizeof line, "get_ir_sensor_flag:");
        for (uint8_t byte : id_data) {
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "0x%x ",
                               static_cast<unsigned>(byte));
        }
        out_printf("%s\n", line);
        break;
    }
    case 1:
        shutter_sta_set(1);
        ooc_b_update(0);
        out_printf("shutter\n");
        break;
    case 2:
        shutter_sta_set(0);
        shutter_manual_switch(0);
        ooc_b_update(0);
        shutter_sta_set(1);
        out_printf("shutter background\n");
        break;
    case 3:
        zoom_center_up(0, 4);
        out_printf("zoom_center_up\n");
        break;
    case 4:
        zoom_center_down(0, 4);
        out_printf("zoom_center_down\n");
        break;
    case 5: {
        gamma_param_get(gamma_param);
        int brightness = static_cast<int16_t>(static_cast<uint16_t>(gamma_param[3] | (gamma_param[4] << 8)));
        // The first line has room for six values but the record has five bytes: the sixth is
        // printed as 0 rather than read from beyond the record.
        out_printf("gamma_param_get en:%x,%x,%x,%x,%x,%x\n", static_cast<unsigned>(gamma_param[0]),
                   static_cast<unsigned>(gamma_param[1]), static_cast<unsigned>(gamma_param[2]),
                   static_cast<unsigned>(gamma_param[3]), static_cast<unsigned>(gamma_param[4]), 0u);
        out_printf("gamma_param_get en:%x\n", static_cast<unsigned>(gamma_param[0]));
        out_printf("gamma_param_get brightness:%x\n", static_cast<unsigned>(brightness));
        break;
    }
    case 6:
        tpd_show_point_temp(0, 0, point_1);
        out_printf("tpd_show_point_temp\n");
        break;
    case 7:
        tpd_hide_point_temp(0, 0);
        out_printf("tpd_hide_point_temp\n");
        break;
    case 8:
        tpd_show_rect_temp(0, 0, rect2);
        out_printf("tpd_show_rect_temp\n");
        break;
    case 9:
        tpd_hide_rect_temp(0, 0);
        out_printf("tpd_hide_rect_temp\n");
        break;
    default:
        break;
    }
}
