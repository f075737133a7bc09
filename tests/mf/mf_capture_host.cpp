// A capture host whose camera library drives the fake Media Foundation (mf_fakes.h): a webcam
// listed before the thermal camera, QUILLET_CAMERA unset. Exit 0 once capture has finished
// with every object of the fake let go (after a stream that ran); 3 if one was kept; 4 if capture
// did not finish within two minutes.
//
//   mf_capture_host whole       frames without end: capture runs its whole frame budget
//   mf_capture_host unplugged   40 frames, then the camera is unplugged
//   mf_capture_host denied      the first read is refused by the privacy setting
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <mferror.h>

#include "capture/capture.h"
#include "mf_fakes.h"
#include "quillet.h"

int main(int argc, char** argv)
{
    const char* scenario = argc > 1 ? argv[1] : "";
    fake_mf_reset();
    fake_world_t& w = fake_mf();
    w.cameras.push_back(fake_thermal_camera(L"\\\\?\\usb#vid_046d&pid_085b&mi_00#7&1a2b&0&0000#{"
                                            L"e5323777-f976-4f5b-9b55-b94699c46e44}"));
    w.cameras[0].name = L"HD Webcam";
    w.cameras.push_back(fake_thermal_camera(L"\\\\?\\usb#vid_0bda&pid_3901&mi_00#6&2c3f2a8&0&0000#{"
                                            L"e5323777-f976-4f5b-9b55-b94699c46e44}\\global"));
    // the thermal camera at 25 frames a second only, as it is sold
    fake_camera_t& thermal = w.cameras[1];
    thermal.types[5]->Release();
    thermal.types.erase(thermal.types.begin() + 5);
    if (std::strcmp(scenario, "whole") == 0) {
        w.endless_width = 256;
        w.endless_height = 384;
    } else if (std::strcmp(scenario, "unplugged") == 0) {
        for (uint16_t i = 0; i < 40; ++i) {
            w.script.push_back(
                fake_event_t{FAKE_SAMPLE, fake_sample_uniform(256, 384, 4000), S_OK});
        }
        w.script.push_back(
            fake_event_t{FAKE_FAILURE, nullptr, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED});
    } else if (std::strcmp(scenario, "denied") == 0) {
        w.script.push_back(fake_event_t{FAKE_FAILURE, nullptr, E_ACCESSDENIED});
    } else {
        std::fprintf(stderr, "usage: mf_capture_host whole|unplugged|denied\n");
        return 2;
    }
    mf_set_api(fake_mf_api());

    Init();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (capture_state() != CAPTURE_FINISHED) {
        if (std::chrono::steady_clock::now() > deadline) {
            return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fflush(stdout);
    // A failed stream start leaves the camera open, as capture does on every camera.
    bool released = std::strcmp(scenario, "denied") == 0 ||
                    (w.readers_alive.load() == 0 && w.sources_alive.load() == 0 &&
                     w.activates_alive.load() == 0);
    if (!released) {
        std::fprintf(stderr,
                     "mf_capture_host: kept %d readers, %d sources, %d activation objects\n",
                     w.readers_alive.load(), w.sources_alive.load(), w.activates_alive.load());
    }
    return released ? 0 : 3;
}
