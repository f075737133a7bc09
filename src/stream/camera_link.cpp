/*
 * Routes a capture's camera calls to one of two UVC interfaces, chosen on each call by
 * config.handle: the plain calls, which take no handle, or the uvc_handle_* calls on c->camera.
 * Init stores that handle, the calls in between use it, and release clears it, so config.handle
 * must not change from init to release. In handle mode without a handle, calls that return a
 * status give IRUVC_ERR_STATE, while close and release do nothing.
 */
#include "stream/camera_link.h"

#include "stream/capture_record.h"

int camera_link_init(capture_t* c, const char* camera)
{
    if (!c->config.handle) {
        return uvc_camera_init_camera(camera);
    }
    uvc_handle_t* handle = nullptr;
    int rc = uvc_handle_init(camera, &handle);
    // Stored only on success: after a failed first init c->camera stays null.
    if (rc >= 0) {
        c->camera = handle;
    }
    return rc;
}

int camera_link_list(capture_t* c, dev_cfg_t* devs_cfg)
{
    if (!c->config.handle) {
        return uvc_camera_list(devs_cfg);
    }
    return c->camera != nullptr ? uvc_handle_list(c->camera, devs_cfg) : IRUVC_ERR_STATE;
}

int camera_link_info_get(capture_t* c, dev_cfg_t dev_cfg, camera_stream_info_t* modes)
{
    if (!c->config.handle) {
        return uvc_camera_info_get(dev_cfg, modes);
    }
    return c->camera != nullptr ? uvc_handle_info_get(c->camera, dev_cfg, modes) : IRUVC_ERR_STATE;
}

int camera_link_open(capture_t* c, dev_cfg_t dev_cfg)
{
    if (!c->config.handle) {
        return uvc_camera_open(dev_cfg);
    }
    return c->camera != nullptr ? uvc_handle_open(c->camera, dev_cfg) : IRUVC_ERR_STATE;
}

namespace {

// A stop cuts short a fetch that waits out a recording's pause.
int stop_requested(void* arg)
{
    return static_cast<capture_t*>(arg)->stream_stop_requested.load() ? 1 : 0;
}

} // namespace

int camera_link_stream_start(capture_t* c, camera_param_t camera_param)
{
    if (!c->config.handle) {
        // Set before the start, so even the first fetch can be cut short; c must outlive its use
        // as the callback's argument.
        uvc_set_wait_cancel(stop_requested, c);
        return uvc_camera_stream_start(camera_param, nullptr);
    }
    if (c->camera != nullptr) {
        uvc_handle_set_wait_cancel(c->camera, stop_requested, c);
    }
    return c->camera != nullptr ? uvc_handle_stream_start(c->camera, camera_param, nullptr)
                                : IRUVC_ERR_STATE;
}

int camera_link_frame_get(capture_t* c, void* frame_buf)
{
    if (!c->config.handle) {
        return uvc_frame_get(frame_buf);
    }
    return c->camera != nullptr ? uvc_handle_frame_get(c->camera, frame_buf) : IRUVC_ERR_STATE;
}

int camera_link_stream_close(capture_t* c)
{
    if (!c->config.handle) {
        return uvc_camera_stream_close();
    }
    return c->camera != nullptr ? uvc_handle_stream_close(c->camera) : IRUVC_ERR_STATE;
}

// Leaves c->camera set, since release still needs it.
void camera_link_close(capture_t* c)
{
    if (!c->config.handle) {
        uvc_camera_close();
    } else if (c->camera != nullptr) {
        uvc_handle_close(c->camera);
    }
}

int camera_link_reconnect(capture_t* c)
{
    // The plain interface has no reconnect here, so it gets the same error as a missing handle.
    if (!c->config.handle || c->camera == nullptr) {
        return IRUVC_ERR_STATE;
    }
    return uvc_handle_reconnect(c->camera);
}

void camera_link_release(capture_t* c)
{
    if (!c->config.handle) {
        uvc_camera_release();
        return;
    }
    if (c->camera != nullptr) {
        uvc_handle_release(c->camera);
        // Makes a second release harmless.
        c->camera = nullptr;
    }
}
