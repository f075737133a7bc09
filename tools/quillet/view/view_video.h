// The view's coloured video: the picture as shown, frame after frame, as MPEG-4 Part 2 video
// (libavcodec's own encoder) in an MP4 file, which ordinary players play. Written beside the
// raw recording while the view records.
#ifndef QUILLET_TOOLS_VIEW_VIDEO_H
#define QUILLET_TOOLS_VIEW_VIDEO_H

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

struct view_video_t;

// Starts an MP4 of width x height (both even; the pictures given later are scaled to it) at
// about fps frames a second in path, replacing what is there (the caller has created it for
// the video). 0 with *out set, or -1 with the reason in *error.
int view_video_begin(const std::string& path, int width, int height, int fps, view_video_t** out,
                     std::string* error);

// Adds a BGR picture taken at time_ms (any steady clock in milliseconds; the first picture is
// the video's zero; a picture not later than the one before is stored a millisecond after it).
// 0, or -1 with the reason in *error; after a failure every later call fails the same way.
int view_video_add(view_video_t* video, const cv::Mat& bgr, int64_t time_ms, std::string* error);

// Pictures added so far.
int64_t view_video_frames(const view_video_t* video);

// Ends the file and frees the video (null: nothing to do). 0, or -1 with the reason in *error.
int view_video_end(view_video_t* video, std::string* error);

#endif
