#include "cli/camera_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

std::string camera_looked_for(const cli_options_t& options)
{
    const std::string camera = chosen_camera(options);
    return camera.empty() ? "auto" : camera;
}

namespace {

// For sim:N or sim-fast:N beyond the simulated devices listed: why there is none.
std::string simulated_beyond(const std::string& camera)
{
    const size_t colon = camera.find(':');
    const std::string kind = camera.substr(0, colon);
    long n = 0;
    if (colon == std::string::npos || (kind != "sim" && kind != "sim-fast") ||
        !cli_parse_whole(camera.substr(colon + 1), 0, 1000000, &n)) {
        return "";
    }
    const char* listed = std::getenv("QUILLET_SIM_DEVICES");
    long count = 1; // the default lists one
    if (listed != nullptr) {
        const std::string text = listed;
        count = text.empty() ? 0 : 1 + static_cast<long>(std::count(text.begin(), text.end(), ','));
    }
    if (n < count) {
        return "";
    }
    return ": only " + std::to_string(count) + " simulated device" +
           (count == 1 ? " is" : "s are") + " listed (QUILLET_SIM_DEVICES)";
}

} // namespace

std::string camera_next_step(const std::string& camera)
{
    std::string text = " (looked for " + cli_shown(camera).substr(1);
    text.back() == '\'' ? text.pop_back() : void();
    text += simulated_beyond(camera);
    text += "); quillet devices lists the cameras found, and --camera sim runs without one";
#if !defined(_WIN32)
    const bool real = camera.rfind("sim", 0) != 0 && camera.rfind("replay", 0) != 0;
    if (real) {
        text += "; a camera that is plugged in but not listed may need the package's udev rule "
                "(60-quillet-camera.rules) and the video group";
    }
#endif
    return text;
}

void print_start_failure(const host_library_t& library, int rc, const std::string& camera,
                         const std::string& more)
{
    quillet_status_t status{};
    status.size = sizeof status;
    library.status(&status);
    std::fprintf(stderr,
                 "quillet: the camera did not start: %s (the camera library's code %d%s)%s\n",
                 library.error_text(rc), static_cast<int>(status.start_error), more.c_str(),
                 camera_next_step(camera).c_str());
}
