// Builds for systems other than Windows: there is no Media Foundation camera.
#include "backend.h"

const uvc_backend_t* mf_backend(void)
{
    return nullptr;
}
