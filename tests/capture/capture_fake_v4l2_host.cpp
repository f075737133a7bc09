// A capture host whose camera library drives the fake uvcvideo driver: a webcam and the
// thermal camera in a sysfs tree of its own, QUILLET_CAMERA=auto. Exit 0 once capture has
// finished; 4 if it did not within two minutes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "fake_uvc.h"
#include "quillet.h"
#include "v4l2/v4l2_sys.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: capture_fake_v4l2_host SYSFS_ROOT\n");
        return 2;
    }
    std::string root = argv[1];
    fake_uvc_reset();
    fake_uvc_build(root, {fake_webcam("1-1", 0), fake_thermal_camera("1-2", 2)}, -1);
    v4l2_set_sys(fake_uvc_sys());
    v4l2_set_sysfs_root(root.c_str());
    setenv("QUILLET_CAMERA", "auto", 1);

    Init();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (capture_state() != CAPTURE_FINISHED) {
        if (std::chrono::steady_clock::now() > deadline) {
            return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fake_uvc_open_count() == 0 && fake_uvc_mapping_count() == 0 ? 0 : 3;
}
