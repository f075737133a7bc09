// quillet: the command line. A host of libquillet like any other: it loads the library at run
// time and calls Init and ExpData by name.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "devices.h"
#include "options.h"
#include "record.h"
#include "view.h"

namespace {

// Sets QUILLET_CAMERA for both copies of the camera library, before either reads it.
void choose_camera(const std::string& camera)
{
    if (camera.empty()) {
        return;
    }
#if defined(_WIN32)
    _putenv_s("QUILLET_CAMERA", camera.c_str());
#else
    setenv("QUILLET_CAMERA", camera.c_str(), 1);
#endif
}

int run_devices()
{
    std::vector<camera_device_t> devices;
    std::string error;
    if (list_cameras(true, false, &devices, &error) != 0) {
        std::fprintf(stderr, "quillet: no camera found: %s\n", error.c_str());
        return 1;
    }
    int status = print_devices(devices);
    std::fflush(stdout);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    cli_options_t options;
    std::string error;
    view_options_t view;
    if (!args.empty() && args[0] == "view") {
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (view_take_options(&rest, &view, &error) != 0) {
            std::fprintf(stderr, "quillet: %s\n(quillet --help tells the options)\n", error.c_str());
            return 2;
        }
        rest.insert(rest.begin(), args[0]);
        args = rest;
    }
    if (parse_options(args, &options, &error) != 0) {
        std::fprintf(stderr, "quillet: %s\n(quillet --help tells the options)\n", error.c_str());
        return 2;
    }
    if (options.command == CLI_HELP) {
        std::fputs(cli_usage(), stdout);
        return 0;
    }
    choose_camera(options.camera);
    if (options.command == CLI_DEVICES) {
        return run_devices();
    }
    if (options.command == CLI_RECORD) {
        return run_record(options);
    }
    if (options.command == CLI_VIEW) {
        return run_view(options, view);
    }
    return run_capture(options);
}
