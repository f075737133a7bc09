// quillet: the command line. A host of libquillet like any other: it loads the library at run
// time and calls its functions by name. This file is its table of commands; each command is a
// room of its own below it, and cli/ reads the words of the command line against this table.
#include <vector>

#include "capture/capture.h"
#include "cli/options.h"
#include "devices/devices.h"
#include "export/export.h"
#if defined(QUILLET_HAVE_MQTT)
#include "publish/publish.h"
#include "publish/publish_options.h"
#endif
#include "record/record.h"
#if defined(QUILLET_HAVE_SERVE)
#include "serve/serve.h"
#include "serve/serve_options.h"
#endif
#include "view/view.h"

const std::vector<cli_command_spec_t>& cli_commands(void)
{
    // In the order the overview lists them; a new command adds its row here.
    static const std::vector<cli_command_spec_t> commands = {
        {"capture", CLI_CAPTURE, "snapshots of the camera at a fixed interval", capture_help,
         capture_command_rows(), run_capture, nullptr, nullptr, nullptr},
        {"devices", CLI_DEVICES, "the cameras found and their stream modes", devices_help,
         devices_command_rows(), run_devices, nullptr, nullptr, nullptr},
        {"record", CLI_RECORD, "every frame, losslessly, into a recording", record_help,
         record_command_rows(), run_record, check_record, nullptr, "--out"},
        {"view", CLI_VIEW, "the live picture in a window", view_command_help(), view_command_rows(),
         run_view, nullptr, nullptr, nullptr},
        {"export", CLI_EXPORT, "every frame of a recording as files, as capture writes them",
         export_help, export_command_rows(), run_export, check_export, "RECORDING", "--out"},
#if defined(QUILLET_HAVE_MQTT)
        {"publish", CLI_OTHER, "cameras as MQTT devices: measurements, alarms, frames, settings",
         publish_help, publish_option_rows(), run_publish, publish_check, nullptr, "--broker"},
#endif
#if defined(QUILLET_HAVE_SERVE)
        {"serve", CLI_OTHER, "cameras in a browser: the live page, its API, MJPEG and WebSocket",
         serve_help, serve_option_rows(), run_serve, serve_check, nullptr, nullptr},
#endif
    };
    return commands;
}

// The test programs link the table without the program's entry.
#if !defined(QUILLET_CLI_TABLE_ONLY)
int main(int argc, char** argv)
{
    return cli_main(argc, argv);
}
#endif
