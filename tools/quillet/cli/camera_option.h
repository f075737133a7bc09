// --camera C[=ID], as the commands that run several cameras under ids take it.
#ifndef QUILLET_TOOLS_CLI_CAMERA_OPTION_H
#define QUILLET_TOOLS_CLI_CAMERA_OPTION_H

#include <string>
#include <vector>

// One --camera: the camera and the id it was given ("" for the default id).
struct cli_camera_option_t {
    std::string camera;
    std::string id;
};

// Parses one --camera value into *camera. A replay's file may hold '=' itself: only an id of
// A-Z a-z 0-9 _ - after the last '=' counts as one. The camera must be one of the names the
// library opens (usb:BUS-PORT among them where usb_names is set). True, or false with the
// reason in *error.
bool cli_parse_camera(const std::string& value, bool usb_names, cli_camera_option_t* camera,
                      std::string* error);

// 0 when no camera is given twice and no id is given to two cameras; else -1 with the reason.
int cli_check_cameras(const std::vector<cli_camera_option_t>& cameras, std::string* error);

#endif
