/*
 * Splits one --camera value into a camera name and an optional id, then looks for clashes in a
 * whole list of such values. The name is tested only after the id is cut off, and the pairwise
 * check compares the parsed entries, so the same camera under two ids still counts as given twice.
 */
#include "cli/camera_option.h"

#include "output/publish_payload.h"

namespace {

bool known_camera(const std::string& camera, bool usb_names)
{
    // A prefix needs something after it: "sim:" is refused and "sim:1" passes. What follows the
    // prefix is not examined here.
    auto has_rest = [&](const char* prefix) {
        size_t n = std::char_traits<char>::length(prefix);
        return camera.rfind(prefix, 0) == 0 && camera.size() > n;
    };
    return camera == "auto" || camera == "sim" || camera == "sim-fast" || has_rest("auto:") ||
           has_rest("sim:") || has_rest("v4l2:") || has_rest("mf:") ||
           (usb_names && has_rest("usb:")) || has_rest("replay:") || has_rest("replay-fast:");
}

} // namespace

bool cli_parse_camera(const std::string& value, bool usb_names, cli_camera_option_t* camera,
                      std::string* error)
{
    camera->camera = value;
    camera->id.clear();
    size_t eq = value.rfind('=');
    if (eq != std::string::npos) {
        std::string id = value.substr(eq + 1);
        // An '=' whose right side is no valid id stays part of the camera when the whole text
        // names one: replay:a=b.raw is kept as a path, while sim=a.b is refused. An empty id is
        // refused even there, as in replay:x=.
        if (!id.empty() && publish_clean_id(id) == id) {
            camera->camera = value.substr(0, eq);
            camera->id = id;
        } else if (id.empty() || !known_camera(value, usb_names)) {
            *error = "--camera: the id after '=' must be of A-Z a-z 0-9 _ - only, not '" + id + "'";
            return false;
        }
    }
    if (!known_camera(camera->camera, usb_names)) {
        *error = std::string("--camera must be auto, auto:N, sim, sim:N, sim-fast, "
                             "v4l2:/dev/videoN, mf:LINK, ") +
                 (usb_names ? "usb:BUS-PORT, " : "") + "replay:FILE or replay-fast:FILE, not '" +
                 camera->camera + "'";
        return false;
    }
    return true;
}

int cli_check_cameras(const std::vector<cli_camera_option_t>& cameras, std::string* error)
{
    for (size_t a = 0; a < cameras.size(); ++a) {
        for (size_t b = a + 1; b < cameras.size(); ++b) {
            if (cameras[a].camera == cameras[b].camera) {
                *error = "--camera " + cameras[a].camera + " is given twice";
                return -1;
            }
            // Empty ids stand for the default and may repeat.
            if (!cameras[a].id.empty() && cameras[a].id == cameras[b].id) {
                *error = "two cameras with the id " + cameras[a].id;
                return -1;
            }
        }
    }
    return 0;
}
