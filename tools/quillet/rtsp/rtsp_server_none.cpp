// A build without GStreamer's RTSP server (Windows): rtsp_options_from refuses --rtsp, so
// nothing reaches these but a caller that skipped it, which is told so.
#include "rtsp/rtsp_server.h"

rtsp_server_t* rtsp_server_start(const rtsp_settings_t&, const std::vector<rtsp_camera_t>&,
                                 std::string* error)
{
    *error = "this build of quillet has no RTSP server";
    return nullptr;
}

int rtsp_server_port(const rtsp_server_t*)
{
    return 0;
}

void rtsp_server_feed(rtsp_server_t*, int, const quillet_frame_t&) {}

rtsp_feed_counts_t rtsp_server_counts(rtsp_server_t*, int)
{
    return rtsp_feed_counts_t{};
}

void rtsp_server_stop(rtsp_server_t*) {}
