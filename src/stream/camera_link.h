// The camera library as one capture sees it: the library's process-wide calls for the default
// camera (what they print and trace stays exactly as it always was), the calls of the capture's
// own handle for a camera of quillet_open. Every result is the library's, passed on unchanged.
#ifndef QUILLET_STREAM_CAMERA_LINK_H
#define QUILLET_STREAM_CAMERA_LINK_H

#include "sdk/iruvc.h"

struct capture_t;

// Initialises the library for camera (null: QUILLET_CAMERA's); a handle capture makes its handle.
int camera_link_init(capture_t* c, const char* camera);
int camera_link_list(capture_t* c, dev_cfg_t* devs_cfg);
int camera_link_info_get(capture_t* c, dev_cfg_t dev_cfg, camera_stream_info_t* modes);
int camera_link_open(capture_t* c, dev_cfg_t dev_cfg);
int camera_link_stream_start(capture_t* c, camera_param_t camera_param);
int camera_link_frame_get(capture_t* c, void* frame_buf);
int camera_link_stream_close(capture_t* c);
void camera_link_close(capture_t* c);
// A handle capture's device lost: looks for it and streams again (uvc_handle_reconnect); the
// default camera never reconnects.
int camera_link_reconnect(capture_t* c);
// Gives back everything init took; a handle capture's handle is freed and forgotten.
void camera_link_release(capture_t* c);

#endif
