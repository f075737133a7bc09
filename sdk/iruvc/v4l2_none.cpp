// Builds without a V4L2 camera (Windows, or a tree without sdk/iruvc/v4l2/): only the
// simulated camera exists, and uvc_camera_init says so when QUILLET_CAMERA asks for a real one.
#include "backend.h"

const uvc_backend_t* v4l2_backend(void)
{
    return nullptr;
}
