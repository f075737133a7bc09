#include "cli/camera_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/measure_options.h"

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

int start_command_camera(const host_library_t& library, const cli_options_t& options,
                         const measure_settings_t& settings, uint32_t default_flags,
                         live_camera_t* camera, std::string* error)
{
    live_camera_start_t start;
    start.reconnect = !options.no_reconnect;
    start.default_flags = default_flags;
    const bool own = live_camera_reconnects(library, start, chosen_camera(options));
    if (!own && measure_settings_apply(library, settings, error) != 0) {
        return -1;
    }
    const int rc =
        live_camera_start(library, start, chosen_camera(options),
                          own ? &settings.measurement : nullptr, settings.regions, camera);
    if (camera->settings_refused) {
        *error = std::string("the library refused the measurement settings or regions: ") +
                 library.error_text(rc);
        return -1;
    }
    return rc;
}

live_change_t note_camera_change(live_camera_t* camera, bool fresh_line)
{
    quillet_status_t status{};
    const live_change_t change = live_camera_watch(camera, &status);
    if (change != LIVE_SAME && fresh_line) {
        std::fputc('\n', stderr);
    }
    if (change == LIVE_LOST) {
        std::fprintf(stderr, "%s\n", live_lost_line().c_str());
    } else if (change == LIVE_BACK) {
        std::fprintf(stderr, "%s\n", live_back_line(status).c_str());
    }
    return change;
}
